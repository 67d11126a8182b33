// SPDX-License-Identifier: MIT
// The record of each exchange for --details and --json, and the end of a run.
#include "client/exchange_report.h"

#include <cstdio>
#include <cstring>

#include "client/json_line.h"

namespace {

// The error text of the exchange described last.
char error_text[message_size];

// 64 bits: the 32-bit helper of util wraps after about 35.8 minutes.
long long usec_from(struct timeval start, struct timeval end)
{
    return (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL
           + (static_cast<long long>(end.tv_usec) - start.tv_usec);
}

bool keeps_round_trips(const client_settings& s)
{
    return s.show_details || s.json_lines;
}

}  // namespace

bool failed_by_status(const client_settings& s, const exchange_result& result)
{
    return s.fail_on_error_status && result.status >= 400;
}

void report_status_failure(int status)
{
    fprintf(stderr, "client: ERROR: answer status %d.\n", status);
}

exchange_details describe_exchange(const exchange_result& result, long long seq, struct timeval start_time,
                                   struct timeval end_time, bool failed_status)
{
    exchange_details d;
    d.seq = seq;
    d.end_time = end_time;
    // The texts are those written on standard error when it happened.
    if (result.upload_failed)
        snprintf(error_text, sizeof error_text, "client: ERROR: Cannot send file.");
    else if (result.read_failed)
        snprintf(error_text, sizeof error_text, "client: ERROR: read: %s", strerror(result.read_error));
    else if (failed_status)
        snprintf(error_text, sizeof error_text, "client: ERROR: answer status %d.", result.status);
    d.ok = !(result.upload_failed || result.read_failed || failed_status);
    d.error = d.ok ? nullptr : error_text;
    d.status = result.status;
    d.verdict = result.cache.verdict;
    d.evidence = result.cache.evidence;
    d.connect_us = usec_from(start_time, result.connected_at);
    d.first_byte_us = result.first_byte_read ? usec_from(start_time, result.first_byte_at) : not_measured;
    d.total_us = usec_from(start_time, end_time);
    d.bytes = result.response_bytes;
    return d;
}

void record_exchange(const client_settings& s, run_report* report, const exchange_details& d)
{
    if (!keeps_round_trips(s))
        return;
    report->attempts++;
    if (d.ok)
        add_round_trip(&report->round_trips, d.total_us);
    else
        report->failures++;
    if (s.json_lines) {
        print_exchange_json(stdout, d);
        // A program that reads the lines as the series goes sees each at once.
        check_standard_output();
    }
}

void finish_report(const client_settings& s, run_report* report, bool summary_printed)
{
    if (s.show_details && summary_printed)
        print_round_trip_details(stderr, report->round_trips.values, report->round_trips.count);
    if (s.json_lines)
        print_summary_json(stdout, report->attempts, report->failures,
                           statistics_of(report->round_trips.values, report->round_trips.count));
    free_round_trips(&report->round_trips);
}
