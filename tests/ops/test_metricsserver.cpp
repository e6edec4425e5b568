// The real server's /metrics with bot clients joined: scraped directly, checked by promtool, and scraped by
// a real Prometheus on loopback whose query API then reports the players.
#include <gtest/gtest.h>

#include <regex>

#include "ops_support.h"

namespace {

// Generous under the sanitizers, whose servers generate and answer far more slowly.
const int TIMEOUT_MS = SANITIZED ? 90000 : 30000;

class MetricsServer : public testing::Test {
protected:
    // gtest constructs a new fixture for each test, so this runs before the body opens its first
    // socket.
    MetricsServer() { sockets_init(); }
};

} // namespace

TEST_F(MetricsServer, PrometheusScrapesThePlayersThatBotsMade) {
#ifndef CUBEYARD_HAVE_HTTPLIB
    FAIL() << "cpp-httplib not found: install the Debian package libcpp-httplib-dev";
#endif
    // Both programs are looked up before any process is started, so a machine without them fails
    // at once.
    std::string promtool = findProgram("promtool");
    std::string prometheus = findProgram("prometheus");
    ASSERT_FALSE(promtool.empty()) << "promtool not found on the PATH: install the Debian package prometheus";
    ASSERT_FALSE(prometheus.empty())
        << "prometheus not found on the PATH: install the Debian package prometheus";

    // The test picks the port and writes it into the server's configuration, so it knows where to
    // scrape without reading the port back.
    u16 metrics_port = freeLoopbackPort(SOCK_STREAM);
    ServerProcess server("metrics_address = 127.0.0.1:" + std::to_string(metrics_port) + "\n");
    ASSERT_TRUE(server.start()) << server.output();
    // A started process need not be listening yet. The log line, awaited with a limit of 10000,
    // shows that the endpoint is up on the chosen port.
    ASSERT_TRUE(
        server.waitForOutput("Metrics served at http://127.0.0.1:" + std::to_string(metrics_port), 10000))
        << server.output();

    BotClient alice, bob;
    ASSERT_TRUE(alice.join(serverAddress(server), "alice", TIMEOUT_MS)) << alice.join_error;
    ASSERT_TRUE(bob.join(serverAddress(server), "bob", TIMEOUT_MS)) << bob.join_error;

    // A datagram too short for a header is dropped as invalid.
    UDPSocket stranger;
    // Port 0 leaves the choice of a local port to the system.
    stranger.Bind(0);
    stranger.Send(serverAddress(server), "junk", 4);

    // The gauges are sampled about once a second, and the first blocks may still be on their way.
    std::string scrape;
    // scrape is captured by reference, so each call judges the latest text. The players line must
    // be present, which keeps an empty scrape from passing merely because the two zero lines are
    // absent from it.
    auto settled = [&] {
        return hasLine(scrape, "cubeyard_players 2") && !hasLine(scrape, "cubeyard_blocks_generated_total 0") &&
               !hasLine(scrape, "cubeyard_blocks_sent_total 0");
    };
    // The scrape starts empty, so at least one request is made, and 60 rounds bound the wait. The
    // bots are pumped before each scrape so that they keep playing while the figures settle.
    for (int i = 0; i < 60 && !settled(); i++) {
        pump({&alice, &bob}, 200);
        scrape = httpGet(metrics_port, "/metrics");
    }
    // The loop may also end by running out of rounds, so its condition is checked again: the
    // players here, the block counters by the loop below.
    ASSERT_TRUE(hasLine(scrape, "cubeyard_players 2")) << scrape;
    EXPECT_TRUE(hasLine(scrape, "cubeyard_peers 2")) << scrape;
    // Counters that the bots' play and the stranger's datagram must have moved.
    for (const char *name : {"cubeyard_network_received_datagrams_total", "cubeyard_network_sent_bytes_total",
                             "cubeyard_network_invalid_datagrams_total", "cubeyard_blocks_sent_total",
                             "cubeyard_blocks_generated_total", "cubeyard_step_interval_seconds_count",
                             "cubeyard_async_run_step_duration_seconds_count"}) {
        std::smatch m;
        // The newlines on both sides tie the match to a whole sample line, which keeps HELP and
        // TYPE lines out. Only digits are accepted as the value, so it can go straight to stoull.
        // m points into scrape, which must not change while m is in use.
        ASSERT_TRUE(std::regex_search(scrape, m, std::regex(std::string("\n") + name + " ([0-9]+)\n")))
            << name;
        EXPECT_GT(std::stoull(m[1]), 0u) << name;
    }

    // Declared before prom and therefore destroyed after it, so the data directory and the log
    // outlast the process object that uses them.
    TempDir dir;
    std::string file = dir.write("scrape.txt", scrape);
    CommandRun check = runCommand(promtool + " check metrics < " + file + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;

    u16 prom_port = freeLoopbackPort(SOCK_STREAM);
    // A one-second interval replaces Prometheus's default of a minute, which would outlast the
    // polling below.
    std::string config = dir.write("prometheus.yml", "global:\n"
                                                     "  scrape_interval: 1s\n"
                                                     "  evaluation_interval: 1s\n"
                                                     "scrape_configs:\n"
                                                     "  - job_name: cubeyard\n"
                                                     "    static_configs:\n"
                                                     "      - targets: ['127.0.0.1:" +
                                                         std::to_string(metrics_port) + "']\n");
    ChildProcess prom;
    ASSERT_TRUE(
        prom.start({prometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
                   dir.path() + "/prometheus.log"));
    // The query API gives a sample as a pair of timestamp and value, with the value as a string:
    // "value":[1700000000.5,"2"] matches.
    const std::regex two_players("\"value\":\\[[0-9.]+,\"2\"\\]");
    std::string answer;
    // The bots must stay joined until Prometheus has scraped, since the answer has to say 2
    // players, so they are pumped here as well.
    for (int i = 0; i < 100 && !std::regex_search(answer, two_players); i++) {
        pump({&alice, &bob}, 200);
        answer = httpGet(prom_port, "/api/v1/query?query=cubeyard_players");
    }
    EXPECT_TRUE(std::regex_search(answer, two_players)) << answer << "\n"
                                                        << readFile(dir.path() + "/prometheus.log");
    // Prometheus goes first, so it is no longer scraping when the server is asked to stop and its
    // exit status is checked.
    prom.stop();
    EXPECT_EQ(server.stop(), 0);
}
