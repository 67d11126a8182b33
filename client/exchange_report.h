// SPDX-License-Identifier: MIT
// What --details, --json and --fail add to the driver's report of a run: the
// record of each exchange, its JSON line, and the lines at the end.
#pragma once

#include <sys/time.h>

#include "client/client.h"
#include "client/details.h"
#include "client/monitoring.h"
#include "client/statistics.h"

// Kept across one run: with --details, --json, --metrics, --warning or
// --critical, the counts and the times that every figure at the end comes
// from, so that they cannot disagree.
struct run_report {
    monitor_record monitor;
};

// The record of exchange seq (counted from 1) from its result and the stamps
// taken right before connecting and right after the close. Its error text is
// the result's failure: valid until the next exchange; its cache layers are
// the result's: valid while it is.
exchange_details describe_exchange(const exchange_result& result, long long seq, struct timeval start_time,
                                   struct timeval end_time);

// With --json, writes the exchange's line to standard output at once (a
// failed write ends the process with status 1); with --details or --json,
// keeps its round trip for the end when `timed`. The round-trip figures all
// cover one set of exchanges, the one the ping summary's minimum, average and
// maximum cover: those that got a timing line, so every one but a failed
// attempt of --keep-going, whatever its `ok`.
void record_exchange(const client_settings& s, run_report* report, const exchange_details& details, bool timed);

// An exchange that ended at a failure which, without a report at the end of
// the run, would have ended the process: it gets no line, no JSON object and
// no summary, as before, and enters only the report for monitoring, in no
// round-trip statistics. The arguments as for describe_exchange.
void record_abandoned_exchange(const client_settings& s, run_report* report, const exchange_result& result,
                               long long seq, struct timeval start_time, struct timeval end_time);

// The end of a run: with --details and after the ping summary line
// (summary_printed), the round-trip statistics and the histogram on standard
// error; with --json, the summary object on standard output.
void finish_report(const client_settings& s, run_report* report, bool summary_printed);
