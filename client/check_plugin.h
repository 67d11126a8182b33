// SPDX-License-Identifier: MIT
// --warning and --critical: the run ends as a check plugin does, with one
// status line on standard output and the status 0 (OK), 1 (WARNING),
// 2 (CRITICAL) or 3 (UNKNOWN).
#pragma once

#include <cstddef>

#include "client/monitoring.h"

enum check_state { check_ok = 0, check_warning = 1, check_critical = 2, check_unknown = 3 };

// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const char* check_state_text(check_state state);

// Run first in main. When the command line gives --warning or --critical,
// every later end of the process with a status other than 0 that does not
// come through finish_check_plugin (a bad command line, a run that could not
// start, an output that failed) becomes "CLIENT UNKNOWN - reason" on standard
// output and status 3.
void prepare_check_plugin(int argc, char* argv[]);

// Leaves every exit status as it is again (the command line turned out not to
// ask for a check plugin).
void drop_check_plugin();

// The reason the UNKNOWN line gives, copied; without one it points to
// standard error. Cut at its first line end.
void note_unknown_reason(const char* reason);

// Writes "client: ERROR: " and the formatted message, whole, with a line feed
// on standard error and ends the process with status 1; once the run is a
// check plugin the message is also the reason of its UNKNOWN line (cut to
// fit there).
[[noreturn]] __attribute__((format(printf, 1, 2))) void exit_with_error(const char* format, ...);

// The state of a finished run and, when not OK, why, into reason (size
// bytes). status is the run's own exit status; metrics_failed that --metrics
// could not write its file.
check_state judge_run(const monitoring_settings& m, const monitor_record& record, int status, bool metrics_failed,
                      char* reason, std::size_t size);

// The status line, "CLIENT STATE - summary[; reason] | perfdata" with its line
// feed, into line (size bytes, always terminated; the summary is cut to fit
// and the perfdata kept).
void format_check_line(char* line, std::size_t size, const monitoring_settings& m, const monitor_record& record,
                       check_state state, const char* reason);

// Writes the status line of the run and returns the status to end with; a
// line that cannot be written ends the process with status 3.
int finish_check_plugin(const monitoring_settings& m, const monitor_record& record, int status, bool metrics_failed);
