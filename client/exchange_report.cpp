// SPDX-License-Identifier: MIT
// The record of each exchange for --details and --json, and the end of a run.
#include "client/exchange_report.h"

#include <cstdio>

#include "client/json_line.h"
#include "client/output.h"
#include "client/tunnel.h"

namespace {

bool keeps_round_trips(const client_settings& s)
{
    return s.show_details || s.json_lines;
}

}  // namespace

exchange_details describe_exchange(const exchange_result& result, long long seq, struct timeval start_time,
                                   struct timeval end_time)
{
    exchange_details d;
    d.seq = seq;
    d.end_time = end_time;
    d.ok = !result.failure;
    d.error = result.failure;
    d.status = result.status;
    d.verdict = result.cache.verdict;
    d.evidence = result.cache.evidence;
    d.connect_us = result.connected ? elapsed_usec(start_time, result.connected_at) : not_measured;
    // The kernel's handshake sample is a round trip of its own, from the
    // SYN's departure; the first byte's receive stamp is on the start
    // stamp's clock and counts from it as the user-space stamp does.
    if (result.connected && result.handshake_us >= 0) {
        d.connect_us = result.handshake_us;
        d.connect_from_kernel = true;
    }
    d.first_byte_us = result.first_byte_read ? elapsed_usec(start_time, result.first_byte_at) : not_measured;
    d.first_byte_from_kernel = result.first_byte_read && result.first_byte_from_kernel;
    d.total_us = elapsed_usec(start_time, end_time);
    d.bytes = result.response_bytes;
    describe_tunnel(result, start_time, &d);
    d.cache = &result.cache;
    d.freshness = &result.freshness;
    return d;
}

void record_exchange(const client_settings& s, run_report* report, const exchange_details& d, bool timed)
{
    if (reports_at_end(s) || keeps_round_trips(s))
        note_exchange(&report->monitor, d, timed);
    if (s.json_lines) {
        print_exchange_json(stdout, d);
        // A program that reads the lines as the series goes sees each at once.
        check_standard_output();
    }
}

void record_abandoned_exchange(const client_settings& s, run_report* report, const exchange_result& result,
                               long long seq, struct timeval start_time, struct timeval end_time)
{
    // No timing line: its time is in no statistics.
    if (reports_at_end(s))
        note_exchange(&report->monitor, describe_exchange(result, seq, start_time, end_time), false);
}

void finish_report(const client_settings& s, run_report* report, bool summary_printed)
{
    const monitor_record& r = report->monitor;
    const round_trip_list& totals = r.phases[phase_total];
    if (s.show_details && summary_printed)
        print_round_trip_details(stderr, totals.values, totals.count);
    if (s.json_lines)
        print_summary_json(stdout, r.attempts, r.failures, statistics_of(totals.values, totals.count));
}
