// Streaming the world under load: N clients (1, 10, 50) join a fresh world over loopback and receive
// blocks for a fixed time, acknowledging each as a game client does. Reported: the time from the end of
// the handshake to the first block (median and worst) and the blocks per second in total and per client,
// with the default send limits and with more blocks in flight per client (and in total).
//
// The server runs in this process on a free loopback port with a temporary map directory; its server and
// emerge threads do the work, a feeder thread stands in for the main loop's 30 ms steps, and each client
// runs on a thread of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "botclient/botclient.h"
#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "items/materials.h"
#include "server/server.h"
#include "support/loopback.h"
#include "support/testutil.h"

namespace {

// How long each client receives after joining.
const double RECEIVE_SECONDS = 2.0;
const int JOIN_TIMEOUT_MS = 30000;

struct ClientResult {
    bool joined = false;
    double first_block_ms = -1; // -1: no block came
    size_t blocks = 0;          // block messages, repeats of changed blocks included
};

void runClient(const Address &address, int index, ClientResult &result) {
    BotClient c;
    result.joined = c.join(address, "bot" + std::to_string(index), JOIN_TIMEOUT_MS);
    if (!result.joined)
        return;
    auto joined = std::chrono::steady_clock::now();
    int window_ms = (int)(RECEIVE_SECONDS * 1000);
    if (c.runUntil([&] { return !c.block_arrivals.empty(); }, window_ms))
        result.first_block_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - joined).count();
    int left_ms =
        window_ms -
        (int)std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - joined).count();
    if (left_ms > 0)
        c.runUntil([] { return false; }, left_ms);
    result.blocks = c.block_arrivals.size();
    c.disconnect();
    c.runUntil([] { return false; }, 20);
}

// Args: clients, max_simultaneous_block_sends_per_client, max_simultaneous_block_sends_server_total.
void BM_Streaming(benchmark::State &state) {
    const int clients = (int)state.range(0);
    g_settings = Settings();
    set_default_settings(g_settings);
    g_settings.set("max_simultaneous_block_sends_per_client", std::to_string(state.range(1)));
    g_settings.set("max_simultaneous_block_sends_server_total", std::to_string(state.range(2)));
    g_settings.set("server_map_save_interval", "3600");

    for (auto _ : state) {
        TempDir dir;
        u16 port = freeLoopbackPort();
        std::vector<ClientResult> results(clients);
        {
            Server server(dir.path() + "/map", HMParams(), MapParams());
            server.start(port);
            std::atomic<bool> feeding{true};
            std::thread feeder([&] {
                while (feeding) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    server.step(0.03f);
                }
            });
            std::vector<std::thread> threads;
            for (int i = 0; i < clients; i++)
                threads.emplace_back(runClient, Address(127, 0, 0, 1, port), i, std::ref(results[i]));
            for (std::thread &t : threads)
                t.join();
            feeding = false;
            feeder.join();
            server.stop();
        }

        std::vector<double> firsts;
        size_t blocks = 0;
        int joined = 0, without_block = 0;
        for (const ClientResult &r : results) {
            joined += r.joined;
            blocks += r.blocks;
            if (r.joined && r.first_block_ms < 0)
                without_block++;
            else if (r.joined)
                firsts.push_back(r.first_block_ms);
        }
        std::sort(firsts.begin(), firsts.end());
        state.counters["joined"] = joined;
        state.counters["no_block"] = without_block;
        state.counters["first_ms_median"] = firsts.empty() ? -1 : firsts[firsts.size() / 2];
        state.counters["first_ms_worst"] = firsts.empty() ? -1 : firsts.back();
        state.counters["blocks_per_s"] = blocks / RECEIVE_SECONDS;
        state.counters["blocks_per_s_client"] = joined > 0 ? blocks / RECEIVE_SECONDS / joined : 0;
    }
}

void streamingArgs(benchmark::internal::Benchmark *b) {
    for (int clients : {1, 10, 50}) {
        b->Args({clients, 1, 4});   // the defaults
        b->Args({clients, 8, 4});   // more per client, the default total
        b->Args({clients, 8, 400}); // more per client and in total
    }
}

} // namespace

BENCHMARK(BM_Streaming)
    ->Apply(streamingArgs)
    ->ArgNames({"clients", "per_client", "total"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // The server's log would drown the report.
    g_debugstreams[0] = nullptr;
    g_debugstreams[1] = nullptr;
    dout_server_ptr = &dummyout;
    derr_server_ptr = &dummyout;
    sockets_init();
    initializeMaterialProperties();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
