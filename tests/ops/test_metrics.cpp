// The Prometheus exposition of the server's figures: the histogram buckets, the text itself, promtool's
// verdict on it, and the Grafana dashboard's queries against the names the server exports.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/version.h"
#include "ops/metrics.h"
#include "ops_support.h"

#if defined(__has_include)
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define HAVE_NLOHMANN_JSON 1
#endif
#endif

namespace {

// The names of the metrics in an exposition, from its TYPE lines.
std::set<std::string> exportedNames(const std::string &text) {
    std::set<std::string> names;
    std::istringstream is(text);
    std::string line;
    // Seven is the length of "# TYPE ", so the name starts at index 7 and ends before the next
    // space: "# TYPE cubeyard_step_interval_seconds histogram" yields
    // "cubeyard_step_interval_seconds". A histogram is thus known by its base name only, without
    // _bucket, _sum or _count.
    while (std::getline(is, line))
        if (line.compare(0, 7, "# TYPE ") == 0)
            names.insert(line.substr(7, line.find(' ', 7) - 7));
    return names;
}

} // namespace

// Bounds are inclusive at the top: 0.001 still lands in bucket 0 while 0.0011 moves on to bucket
// 1, and 10.0 stays in 14 while 10.5 goes to 15. Negative and NaN durations are expected in bucket
// 0 rather than being lost.
TEST(DurationHistogram, ObservationsFallIntoTheFirstBucketThatHoldsThem) {
    const struct {
        double seconds;
        int bucket;
    } cases[] = {
        {0.0, 0}, {0.001, 0}, {0.0011, 1}, {0.03, 4}, {0.031, 5}, {10.0, 14}, {10.5, 15}, {-1.0, 0}, {NAN, 0},
    };
    for (const auto &c : cases) {
        // A fresh histogram for each case keeps the expected counts at exactly 0 or 1.
        DurationHistogram h;
        h.observe(c.seconds);
        // bucketCount is not cumulative: after 0.03 only bucket 4 reads 1 and the higher ones stay
        // 0. The loop runs through BOUND_COUNT itself because the observations above the last
        // bound have a bucket of their own.
        for (int i = 0; i <= DurationHistogram::BOUND_COUNT; i++)
            EXPECT_EQ(h.bucketCount(i), i == c.bucket ? 1u : 0u) << c.seconds << " bucket " << i;
    }
}

TEST(Metrics, ExpositionCarriesTheFiguresUnderTheirNames) {
    // Neighbouring figures get different values, so a line that printed the wrong field would not
    // match.
    ServerStats s;
    con::TransportStats t;
    s.players = 3;
    s.peers = 5;
    s.sectors_loaded = 7;
    s.blocks_loaded = 11;
    s.emerge_queue_length = 2;
    s.time_of_day = 8000;
    // Milliseconds here, seconds in the exposition: 12500 becomes 12.5.
    s.uptime_ms = 12500;
    s.blocks_generated = 13;
    s.blocks_sent = 17;
    s.messages_dropped = 19;
    t.datagrams_invalid = 43;
    s.peers_timed_out = 23;
    s.save_passes = 29;
    s.save_failures = 31;
    s.joins_refused = 37;
    // Each call counts one datagram and adds its size: two sends make 120 bytes in 2 datagrams,
    // the one receive 50 bytes in 1.
    t.noteSent(100);
    t.noteSent(20);
    t.noteReceived(50);
    t.resends = 41;
    // Exposed buckets are cumulative, unlike bucketCount. 0.03 equals a bound and counts under
    // le="0.03", 0.2 joins it by le="0.25", and 20 exceeds the last bound of 10, so it shows only
    // in +Inf. That gives 1, 2, 2 and 3, with a sum of 20.23.
    s.step_interval.observe(0.03);
    s.step_interval.observe(0.2);
    s.step_interval.observe(20);
    std::string text = formatMetrics(s, t);

    // The histograms that saw no observation are expected too, with a count of 0, so a metric does
    // not appear only after its first event.
    const char *lines[] = {
        "cubeyard_players 3",
        "cubeyard_peers 5",
        "cubeyard_sectors_loaded 7",
        "cubeyard_blocks_loaded 11",
        "cubeyard_emerge_queue_length 2",
        "cubeyard_time_of_day 8000",
        "cubeyard_uptime_seconds 12.5",
        "cubeyard_blocks_generated_total 13",
        "cubeyard_blocks_sent_total 17",
        "cubeyard_dropped_messages_total 19",
        "cubeyard_network_invalid_datagrams_total 43",
        "cubeyard_peers_timed_out_total 23",
        "cubeyard_save_passes_total 29",
        "cubeyard_save_failures_total 31",
        "cubeyard_joins_refused_total 37",
        "cubeyard_network_sent_bytes_total 120",
        "cubeyard_network_sent_datagrams_total 2",
        "cubeyard_network_received_bytes_total 50",
        "cubeyard_network_received_datagrams_total 1",
        "cubeyard_network_resends_total 41",
        "# TYPE cubeyard_step_interval_seconds histogram",
        "cubeyard_step_interval_seconds_bucket{le=\"0.03\"} 1",
        "cubeyard_step_interval_seconds_bucket{le=\"0.25\"} 2",
        "cubeyard_step_interval_seconds_bucket{le=\"10\"} 2",
        "cubeyard_step_interval_seconds_bucket{le=\"+Inf\"} 3",
        "cubeyard_step_interval_seconds_count 3",
        "cubeyard_step_interval_seconds_sum 20.23",
        "cubeyard_save_duration_seconds_count 0",
        "cubeyard_async_run_step_duration_seconds_count 0",
        "cubeyard_build_info{version=\"" CUBEYARD_VERSION "\",ser_fmt_ver_highest=\"11\"} 1",
    };
    for (const char *line : lines)
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

TEST(Metrics, PromtoolAcceptsTheExposition) {
    std::string promtool = findProgram("promtool");
    ASSERT_FALSE(promtool.empty()) << "promtool not found on the PATH: install the Debian package prometheus";
    ServerStats s;
    con::TransportStats t;
    // Two histograms get an observation so that promtool also sees buckets that are not all zero.
    s.save_duration.observe(0.7);
    s.step_duration.observe(0.002);
    TempDir dir;
    std::string file = dir.write("scrape.txt", formatMetrics(s, t));
    // Folding stderr into the output lets the empty-output check below catch complaints that come
    // with exit status 0.
    CommandRun run = runCommand(promtool + " check metrics < " + file + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "") << "promtool complained";
}

TEST(Dashboard, IsJsonAndQueriesOnlyExportedMetrics) {
#ifndef HAVE_NLOHMANN_JSON
    // A missing header fails the test instead of skipping it, so the dashboard cannot go unchecked
    // unnoticed.
    FAIL() << "nlohmann/json.hpp not found: install the Debian package nlohmann-json3-dev";
#else
    std::ifstream is(std::string(CUBEYARD_SOURCE_DIR) + "/packaging/grafana/cubeyard.json");
    ASSERT_TRUE(is.good()) << "packaging/grafana/cubeyard.json is missing";
    nlohmann::json dashboard;
    ASSERT_NO_THROW(dashboard = nlohmann::json::parse(is)) << "the dashboard is not valid JSON";

    ServerStats s;
    con::TransportStats t;
    // Default figures are enough here, since only the names from the TYPE lines are used.
    std::set<std::string> exported = exportedNames(formatMetrics(s, t));
    std::set<std::string> titles;
    std::vector<std::string> exprs;
    // at() throws on a missing key, so a panel without a title or targets fails the test. Panels
    // nested inside another panel are not visited.
    for (const auto &panel : dashboard.at("panels")) {
        titles.insert(panel.at("title").get<std::string>());
        for (const auto &target : panel.at("targets"))
            exprs.push_back(target.at("expr").get<std::string>());
    }
    // Template variables can query metrics as well. Those without a definition are passed over.
    for (const auto &var : dashboard.at("templating").at("list"))
        if (var.contains("definition"))
            exprs.push_back(var.at("definition").get<std::string>());

    // The match ends at the first character that is not a lower-case letter or underscore, such as
    // the "{" of a label selector or the "[" of a range.
    const std::regex name("cubeyard_[a-z_]+");
    const std::regex suffix("_(bucket|sum|count)$");
    size_t used = 0;
    for (const std::string &expr : exprs)
        for (auto m = std::sregex_iterator(expr.begin(), expr.end(), name); m != std::sregex_iterator();
             ++m) {
            std::string n = m->str();
            // The name is tried as it stands before a suffix is cut, so a metric whose own name
            // ends in _count would still be found. cubeyard_step_interval_seconds_bucket is not in
            // the set and becomes cubeyard_step_interval_seconds, which is.
            if (!exported.count(n))
                n = std::regex_replace(n, suffix, "");
            EXPECT_TRUE(exported.count(n)) << m->str() << " in " << expr;
            used++;
        }
    // Without this the test would pass on a dashboard whose expressions name no cubeyard metric at
    // all.
    EXPECT_GT(used, 0u);
    for (const char *title : {"Players", "Step interval p99", "Blocks sent per second", "Save pass duration"})
        EXPECT_TRUE(titles.count(title)) << title;
#endif
}
