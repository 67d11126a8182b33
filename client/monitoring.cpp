// SPDX-License-Identifier: MIT
// The run's record for --metrics and --warning/--critical, and the end of the run.
#include "client/monitoring.h"

#include <cstring>

#include "client/check_plugin.h"
#include "util/util.h"

// In the order of phase_index.
const phase_field phase_fields[phase_count] = {
    {"connect", &exchange_details::connect_us, false},
    {"tunnel", &exchange_details::tunnel_us, true},
    {"tls", &exchange_details::tls_us, true},
    {"first_byte", &exchange_details::first_byte_us, false},
    {"total", &exchange_details::total_us, false},
};

void note_exchange(monitor_record* record, const exchange_details& d, bool in_statistics)
{
    record->attempts++;
    if (!d.ok)
        record->failures++;
    int verdict = static_cast<int>(d.verdict);
    if (verdict >= 0 && verdict < verdict_count)
        record->verdicts[verdict]++;
    for (int i = 0; in_statistics && i < phase_count; i++) {
        long long us = d.*phase_fields[i].us;
        if (us != not_measured)
            add_round_trip(&record->phases[i], us);
    }
    record->last = d;
    record->has_last = true;
    // What the details point into (the failure's text, the answer's cache
    // layers, freshness and handshake) ends with the exchange: the text is
    // copied, the rest is not kept.
    if (d.error)
        bounded_copy(record->last_failure, d.error, sizeof record->last_failure);
    record->last.error = nullptr;
    record->last.cache = nullptr;
    record->last.freshness = nullptr;
    record->last.tls = nullptr;
}

void free_monitor_record(monitor_record* record)
{
    for (round_trip_list& list : record->phases)
        free_round_trips(&list);
    *record = {};
}

long long loss_thousandths(long long failures, long long attempts)
{
    return percent_of(failures, attempts, 1000);
}

fixed_point_text_result fixed_point_text(long long value, int places, bool trim)
{
    // Digits from the right, by hand: a metrics file has dozens of numbers,
    // and snprintf costs a run more than all the rest of the file.
    fixed_point_text_result t;
    char digits[32];
    int count = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 || count <= places);
    int kept = 0;  // the decimals to write, from the point on
    while (trim && kept < places && digits[kept] == '0')
        kept++;
    kept = places - kept;
    char* p = t.text;
    if (value < 0)
        *p++ = '-';
    for (int i = count - 1; i >= places; i--)
        *p++ = digits[i];
    if (kept > 0) {
        *p++ = '.';
        for (int i = places - 1; i >= places - kept; i--)
            *p++ = digits[i];
    }
    *p = '\0';
    return t;
}

int finish_monitoring(const client_settings& s, const monitor_record& record, int status)
{
    bool metrics_failed = s.monitoring.metrics_path && !write_metrics(s.monitoring.metrics_path, s, record);
    // The check plugin judges the run itself, and the file apart from it.
    if (s.monitoring.check_plugin)
        return finish_check_plugin(s.monitoring, record, status, metrics_failed);
    return metrics_failed ? 1 : status;
}
