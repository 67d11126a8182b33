// SPDX-License-Identifier: MIT
// The pure parts of --metrics and --warning/--critical: threshold ranges, the
// numbers they are written in, the metrics text and the check-plugin line.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/check_plugin.h"
#include "client/monitoring.h"
#include "tests/exposition.h"

namespace {

constexpr long long unset = LLONG_MIN;  // a bound the range leaves open

struct range_case {
    const char* text;
    const char* why;  // nullptr: read
    bool inside;
    long long start, end;  // thousandths; unset for '~' and an open end
};

const range_case range_cases[] = {
    {"10", nullptr, false, 0, 10000},
    {"10:", nullptr, false, 10000, unset},
    {"~:10", nullptr, false, unset, 10000},
    {"10:20", nullptr, false, 10000, 20000},
    {"@10:20", nullptr, true, 10000, 20000},
    {"0.5", nullptr, false, 0, 500},
    {".25:3.", nullptr, false, 250, 3000},
    {"-5:+5", nullptr, false, -5000, 5000},
    {":7", nullptr, false, 0, 7000},
    {"~:", nullptr, false, unset, unset},
    {"@~:", nullptr, true, unset, unset},
    {"5:5", nullptr, false, 5000, 5000},
    {"", "empty", false, 0, 0},
    {"@", "empty", false, 0, 0},
    {"20:10", "its start is above its end", false, 0, 0},
    {"1.2345", "more than three decimals", false, 0, 0},
    {"9999999999999", "too large", false, 0, 0},
    {"abc", "not a number", false, 0, 0},
    {"1e3", "not a number", false, 0, 0},
    {" 10", "not a number", false, 0, 0},
    {"10 ", "not a number", false, 0, 0},
    {"10,5", "not a number", false, 0, 0},
    {"10::20", "not a number", false, 0, 0},
    {"~10", "not a number", false, 0, 0},
    {"~", "not a number", false, 0, 0},
    {".", "not a number", false, 0, 0},
    {"10:@20", "not a number", false, 0, 0},
};

TEST(read_threshold_range, table)
{
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(c.text);
        threshold_range r;
        r.start = 42;  // a refused text leaves the range as it was
        const char* why = read_threshold_range(c.text, &r);
        if (c.why) {
            EXPECT_STREQ(c.why, why);
            EXPECT_FALSE(r.set);
            EXPECT_EQ(42, r.start);
            continue;
        }
        ASSERT_EQ(nullptr, why) << why;
        EXPECT_TRUE(r.set);
        EXPECT_EQ(c.inside, r.inside);
        EXPECT_EQ(c.start == unset, r.no_start);
        EXPECT_EQ(c.end == unset, r.no_end);
        if (c.start != unset) {
            EXPECT_EQ(c.start, r.start);
        }
        if (c.end != unset) {
            EXPECT_EQ(c.end, r.end);
        }
    }
}

TEST(threshold_alerts, table_of_the_convention)
{
    struct alert_case {
        const char* range;
        long long value;  // thousandths
        bool alerts;
    };
    const alert_case cases[] = {
        {"10", -1, true},       {"10", 0, false},        {"10", 10000, false},     {"10", 10001, true},
        {"10:", 9999, true},    {"10:", 10000, false},   {"10:", LLONG_MAX, false}, {"~:10", LLONG_MIN, false},
        {"~:10", 10000, false}, {"~:10", 10001, true},   {"10:20", 9999, true},    {"10:20", 15000, false},
        {"10:20", 20001, true}, {"@10:20", 9999, false}, {"@10:20", 10000, true},  {"@10:20", 20000, true},
        {"@10:20", 20001, false}, {"~:", LLONG_MIN, false}, {"@~:", 0, true},     {"-5:-1", 0, true},
    };
    for (const alert_case& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " at " + std::to_string(c.value));
        threshold_range r;
        ASSERT_EQ(nullptr, read_threshold_range(c.range, &r));
        EXPECT_EQ(c.alerts, threshold_alerts(r, c.value));
    }
}

TEST(fixed_point_text, table)
{
    struct number_case {
        long long value;
        int places;
        bool trim;
        const char* text;
    };
    const number_case cases[] = {
        {0, 6, false, "0.000000"},      {910, 6, false, "0.000910"},     {-1250000, 6, false, "-1.250000"},
        {500000, 6, true, "0.5"},       {1000000, 6, true, "1"},         {-250, 3, true, "-0.25"},
        {25000, 5, true, "0.25"},       {33333, 5, true, "0.33333"},     {100000, 5, true, "1"},
        {0, 3, true, "0"},              {7, 0, false, "7"},              {612345, 3, false, "612.345"},
        {LLONG_MIN, 6, false, "-9223372036854.775808"}, {LLONG_MAX, 9, true, "9223372036.854775807"},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.text, fixed_point_text(c.value, c.places, c.trim).text);
    }
}

TEST(loss_thousandths, rounds_half_up_exactly)
{
    struct loss_case {
        long long failures, attempts, thousandths;
    };
    const loss_case cases[] = {
        {0, 5, 0},           {5, 5, 100000},         {1, 16, 6250},     {3, 16, 18750}, {1, 3, 33333},
        {2, 3, 66667},       {1, 200000, 1},         {1, 600000, 0},    {1, 8, 12500},  {7, 9, 77778},
        {LLONG_MAX / 2, LLONG_MAX, 50000},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " of " + std::to_string(c.attempts));
        EXPECT_EQ(c.thousandths, loss_thousandths(c.failures, c.attempts));
    }
}

// ---------------------------------------------------------------------------
// The records and the texts written from them.

std::string output_of(const client_settings& s, const monitor_record& r)
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print_metrics(out, s, r);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

exchange_details exchange(long long seq, long long connect, long long first_byte, long long total, bool ok = true,
                          cache_verdict verdict = cache_verdict::hit, const char* evidence = "Via")
{
    exchange_details d;
    d.seq = seq;
    d.ok = ok;
    d.error = ok ? nullptr : "Cannot connect to proxy:3128: Connection refused";
    d.status = ok ? 200 : no_status;
    d.verdict = verdict;
    d.evidence = evidence;
    d.connect_us = connect;
    d.first_byte_us = first_byte;
    d.total_us = total;
    d.bytes = ok ? 1024 : 0;
    return d;
}

struct record_holder {
    monitor_record record;
    ~record_holder() { free_monitor_record(&record); }
};

TEST(print_metrics, labels_are_escaped_as_the_format_wants)
{
    client_settings s;
    s.proxy_host = "::1";
    strcpy(s.target_url, "http://x/a\\b\"c\nd\xff");
    char site[] = "site=fra \"1\"\\";
    add_metrics_label(&s.monitoring, site);
    record_holder h;
    std::string text = output_of(s, h.record);
    exposition::text t = exposition::read(text);
    EXPECT_TRUE(t.faults.empty()) << t.faults.front() << "\n" << text;
    EXPECT_NE(std::string::npos,
              text.find("\nprobe_success{proxy=\"[::1]:3128\",url=\"http://x/a\\\\b\\\"c\\nd\xEF\xBF\xBD\","
                        "site=\"fra \\\"1\\\"\\\\\"} 0\n"))
        << text;
    ASSERT_EQ(1u, exposition::find(t, "probe_success").size());
    EXPECT_EQ("http://x/a\\b\"c\nd\xEF\xBF\xBD", exposition::find(t, "probe_success")[0].labels.at("url"));
}

TEST(print_metrics, a_run_without_exchanges_has_counts_and_nothing_to_measure)
{
    client_settings s;
    strcpy(s.target_url, "/x");
    record_holder h;
    exposition::text t = exposition::read(output_of(s, h.record));
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_EQ("0", exposition::value_of(t, "probe_success"));
    EXPECT_EQ("0", exposition::value_of(t, "probe_attempts_total"));
    EXPECT_TRUE(exposition::find(t, "probe_loss_ratio").empty()) << "no loss without attempts";
    EXPECT_TRUE(exposition::find(t, "probe_phase_seconds").empty()) << "no quantiles without values";
    EXPECT_EQ("0", exposition::value_of(t, "probe_phase_seconds_count", {{"phase", "total"}}));
    EXPECT_EQ("0.000000", exposition::value_of(t, "probe_phase_seconds_sum", {{"phase", "total"}}));
    EXPECT_EQ(0u, t.types.count("probe_http_status_code")) << "no last exchange";
    EXPECT_EQ("0", exposition::value_of(t, "probe_cache_verdicts_total", {{"verdict", "hit"}}));
}

TEST(print_metrics, a_series_gives_its_quantiles_sums_and_last_exchange)
{
    client_settings s;
    s.proxy_host = "proxy";
    s.proxy_port = 8080;
    strcpy(s.target_url, "http://x/");
    record_holder h;
    // Four answered, one that failed before its connect, which enters the
    // counts and is the last exchange but not the times.
    note_exchange(&h.record, exchange(1, 100, 400, 900), true);
    note_exchange(&h.record, exchange(2, 200, not_measured, 1500, true, cache_verdict::miss, "X-Cache"), true);
    note_exchange(&h.record, exchange(3, 50, 300, 700), true);
    note_exchange(&h.record, exchange(4, 300, 600, 2500000), true);
    note_exchange(&h.record, exchange(5, not_measured, not_measured, 30, false, cache_verdict::unknown, ""), false);
    exposition::text t = exposition::read(output_of(s, h.record));
    ASSERT_TRUE(t.faults.empty()) << t.faults.front();
    const std::map<std::string, std::string> here = {{"proxy", "proxy:8080"}, {"url", "http://x/"}};
    EXPECT_EQ("1", exposition::value_of(t, "probe_success", here));
    EXPECT_EQ("5", exposition::value_of(t, "probe_attempts_total"));
    EXPECT_EQ("1", exposition::value_of(t, "probe_failures_total"));
    EXPECT_EQ("0.2", exposition::value_of(t, "probe_loss_ratio"));
    // Nearest rank of 700, 900, 1500, 2500000.
    const char* total[][2] = {{"0", "0.000700"},    {"0.5", "0.000900"}, {"0.9", "2.500000"},
                              {"0.99", "2.500000"}, {"1", "2.500000"}};
    for (const auto& q : total)
        EXPECT_EQ(q[1], exposition::value_of(t, "probe_phase_seconds", {{"phase", "total"}, {"quantile", q[0]}}))
            << q[0];
    EXPECT_EQ("2.503100", exposition::value_of(t, "probe_phase_seconds_sum", {{"phase", "total"}}));
    EXPECT_EQ("4", exposition::value_of(t, "probe_phase_seconds_count", {{"phase", "total"}}));
    EXPECT_EQ("3", exposition::value_of(t, "probe_phase_seconds_count", {{"phase", "first_byte"}}))
        << "only where measured";
    EXPECT_EQ("0.000300", exposition::value_of(t, "probe_phase_seconds", {{"phase", "first_byte"}, {"quantile", "0"}}));
    // The last exchange: its total only, no status line, no verdict.
    EXPECT_EQ("0.000030", exposition::value_of(t, "probe_last_phase_seconds", {{"phase", "total"}}));
    EXPECT_TRUE(exposition::find(t, "probe_last_phase_seconds", {{"phase", "connect"}}).empty());
    EXPECT_EQ("0", exposition::value_of(t, "probe_http_status_code"));
    EXPECT_EQ("1", exposition::value_of(t, "probe_cache_verdict", {{"verdict", "unknown"}, {"evidence", ""}}));
    EXPECT_EQ(1u, exposition::find(t, "probe_cache_verdict").size());
    EXPECT_EQ("3", exposition::value_of(t, "probe_cache_verdicts_total", {{"verdict", "hit"}}));
    EXPECT_EQ("1", exposition::value_of(t, "probe_cache_verdicts_total", {{"verdict", "miss"}}));
    EXPECT_EQ("0", exposition::value_of(t, "probe_cache_verdicts_total", {{"verdict", "stale"}}));
    EXPECT_EQ("1", exposition::value_of(t, "probe_cache_verdicts_total", {{"verdict", "unknown"}}));
}

// ---------------------------------------------------------------------------
// The check plugin's state and line.

check_threshold thresholds(const char* rtt, const char* loss)
{
    check_threshold t;
    if (rtt) {
        EXPECT_EQ(nullptr, read_threshold_range(rtt, &t.rtt));
    }
    if (loss) {
        EXPECT_EQ(nullptr, read_threshold_range(loss, &t.loss));
    }
    return t;
}

struct check_case {
    const char* name;
    std::vector<long long> totals;  // of the answered exchanges; each with connect 120 and first byte 480
    int failed;                     // failed exchanges behind them
    int status;                     // the run's own
    bool metrics_failed;
    const char *warning_rtt, *critical_rtt, *warning_loss, *critical_loss;
    check_state state;
    const char* line;
};

const check_case check_cases[] = {
    {"the issue's example", {910}, 0, 0, false, "500", "1000", "20", "60", check_ok,
     "CLIENT OK - 1 request, 0% loss, rtt median 0.910 ms, cache hit (Via) | 'rtt'=0.000910s;0.5;1;0 "
     "'loss'=0%;20;60;0;100 'connect'=0.000120s;;;0 'first_byte'=0.000480s;;;0 'requests'=1;;;0\n"},
    {"no thresholds on a kind leave its fields empty", {700, 900, 2000}, 0, 0, false, nullptr, "1", nullptr, nullptr,
     check_ok,
     "CLIENT OK - 3 requests, 0% loss, rtt median 0.900 ms, cache hit (Via) | 'rtt'=0.000900s;;0.001;0 "
     "'loss'=0%;;;0;100 'connect'=0.000120s;;;0 'first_byte'=0.000480s;;;0 'requests'=3;;;0\n"},
    {"the median past the warning range", {612345}, 0, 0, false, "500", "1000", nullptr, nullptr, check_warning,
     "CLIENT WARNING - 1 request, 0% loss, rtt median 612.345 ms, cache hit (Via); rtt median 612.345 ms is outside "
     "the warning range 0:500 | 'rtt'=0.612345s;0.5;1;0 'loss'=0%;;;0;100 'connect'=0.000120s;;;0 "
     "'first_byte'=0.000480s;;;0 'requests'=1;;;0\n"},
    {"critical wins over warning", {1500000}, 0, 0, false, "500", "1000", nullptr, nullptr, check_critical,
     "CLIENT CRITICAL - 1 request, 0% loss, rtt median 1500.000 ms, cache hit (Via); rtt median 1500.000 ms is "
     "outside the critical range 0:1000 | 'rtt'=1.500000s;0.5;1;0 'loss'=0%;;;0;100 'connect'=0.000120s;;;0 "
     "'first_byte'=0.000480s;;;0 'requests'=1;;;0\n"},
    {"an inside range and an open one", {15000}, 0, 0, false, "@10:20", "~:60000", nullptr, nullptr, check_warning,
     "CLIENT WARNING - 1 request, 0% loss, rtt median 15.000 ms, cache hit (Via); rtt median 15.000 ms is inside "
     "the warning range @10:20 | 'rtt'=0.015000s;@0.01:0.02;~:60;0 'loss'=0%;;;0;100 'connect'=0.000120s;;;0 "
     "'first_byte'=0.000480s;;;0 'requests'=1;;;0\n"},
    {"loss of a series that went on", {1000, 1000, 1000}, 1, 0, false, nullptr, nullptr, "20", "50", check_warning,
     "CLIENT WARNING - 4 requests, 25% loss, rtt median 1.000 ms, cache unknown; loss 25% is outside the warning "
     "range 0:20 | 'rtt'=0.001000s;;;0 'loss'=25%;20;50;0;100 'connect'=0.000120s;;;0 'first_byte'=0.000480s;;;0 "
     "'requests'=4;;;0\n"},
    {"both kinds alert", {2000000, 2000000}, 1, 0, false, "500", nullptr, nullptr, "~:10", check_critical,
     "CLIENT CRITICAL - 3 requests, 33.333% loss, rtt median 2000.000 ms, cache unknown; rtt median 2000.000 ms is "
     "outside the warning range 0:500; loss 33.333% is outside the critical range ~:10 | 'rtt'=2.000000s;0.5;;0 "
     "'loss'=33.333%;;~:10;0;100 'connect'=0.000120s;;;0 'first_byte'=0.000480s;;;0 'requests'=3;;;0\n"},
    {"a failed run is critical whatever the times", {}, 1, 1, false, "60000", "120000", nullptr, nullptr,
     check_critical,
     "CLIENT CRITICAL - 1 request, 100% loss, no round trip, cache unknown; Cannot connect to proxy:3128: "
     "Connection refused | 'loss'=100%;;;0;100 'requests'=1;;;0\n"},
    {"no exchange at all", {}, 0, 0, false, "500", nullptr, nullptr, nullptr, check_unknown,
     "CLIENT UNKNOWN - 0 requests, no round trip, cache unknown; no exchange was made | 'requests'=0;;;0\n"},
    {"a metrics file that failed", {910}, 0, 0, true, "500", nullptr, nullptr, nullptr, check_unknown,
     "CLIENT UNKNOWN - 1 request, 0% loss, rtt median 0.910 ms, cache hit (Via); the metrics file could not be "
     "written | 'rtt'=0.000910s;0.5;;0 'loss'=0%;;;0;100 'connect'=0.000120s;;;0 'first_byte'=0.000480s;;;0 "
     "'requests'=1;;;0\n"},
    {"a metrics file that failed leaves critical critical", {}, 1, 1, true, nullptr, nullptr, nullptr, nullptr,
     check_critical,
     "CLIENT CRITICAL - 1 request, 100% loss, no round trip, cache unknown; Cannot connect to proxy:3128: "
     "Connection refused | 'loss'=100%;;;0;100 'requests'=1;;;0\n"},
};

TEST(check_plugin, states_and_lines)
{
    for (const check_case& c : check_cases) {
        SCOPED_TRACE(c.name);
        monitoring_settings m;
        m.check_plugin = true;
        m.warning = thresholds(c.warning_rtt, c.warning_loss);
        m.critical = thresholds(c.critical_rtt, c.critical_loss);
        record_holder h;
        long long seq = 1;
        bool mixed = c.failed > 0;  // a run with failures: the answers say nothing of a cache
        for (long long total : c.totals)
            note_exchange(&h.record,
                          exchange(seq++, 120, 480, total, true, mixed ? cache_verdict::unknown : cache_verdict::hit,
                                   mixed ? "" : "Via"),
                          true);
        for (int i = 0; i < c.failed; i++)
            note_exchange(&h.record, exchange(seq++, not_measured, not_measured, 10, false, cache_verdict::unknown, ""),
                          false);
        char reason[512];
        check_state state = judge_run(m, h.record, c.status, c.metrics_failed, reason, sizeof reason);
        EXPECT_EQ(c.state, state);
        char line[2048];
        format_check_line(line, sizeof line, m, h.record, state, reason);
        EXPECT_STREQ(c.line, line);
    }
}

// Through a tunnel the check line carries its two phases too, in the order
// of an exchange, between the connect and the first byte.
TEST(check_plugin, a_tunnels_phases_are_in_the_perfdata_in_order)
{
    monitoring_settings m;
    record_holder h;
    exchange_details d = exchange(1, 120, 480, 910);
    d.tunnel_us = 200;
    d.tls_us = 350;
    note_exchange(&h.record, d, true);
    char line[2048];
    format_check_line(line, sizeof line, m, h.record, check_ok, "");
    EXPECT_STREQ("CLIENT OK - 1 request, 0% loss, rtt median 0.910 ms, cache hit (Via) | 'rtt'=0.000910s;;;0 "
                 "'loss'=0%;;;0;100 'connect'=0.000120s;;;0 'tunnel'=0.000200s;;;0 'tls'=0.000350s;;;0 "
                 "'first_byte'=0.000480s;;;0 'requests'=1;;;0\n",
                 line);
}

TEST(check_plugin, a_long_or_odd_reason_is_cut_and_cleaned_and_the_perfdata_kept)
{
    monitoring_settings m;
    record_holder h;
    note_exchange(&h.record, exchange(1, 120, 480, 910), true);
    std::string reason = "a | b " + std::string(3000, 'x');
    char line[300];
    format_check_line(line, sizeof line, m, h.record, check_critical, reason.c_str());
    std::string text = line;
    EXPECT_EQ(0u, text.find("CLIENT CRITICAL - 1 request, 0% loss, rtt median 0.910 ms, cache hit (Via); a / b xxx"))
        << text;
    const std::string perfdata = " | 'rtt'=0.000910s;;;0 'loss'=0%;;;0;100 'connect'=0.000120s;;;0 "
                                 "'first_byte'=0.000480s;;;0 'requests'=1;;;0\n";
    ASSERT_GE(text.size(), perfdata.size());
    EXPECT_EQ(perfdata, text.substr(text.size() - perfdata.size())) << text;
    EXPECT_EQ(text.find('|'), text.rfind(" | ") + 1) << "one '|', the one before the performance data";
    EXPECT_LT(text.size(), sizeof line);
}

}  // namespace
