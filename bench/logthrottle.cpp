// The cost of a log line that the throttle lets through or leaves out, and of escaping network text; both
// lie on the path of every hostile datagram.
#include <benchmark/benchmark.h>
#include <sstream>

#include "common/logthrottle.h"
#include "common/utility.h"

namespace {

// A kind that is over its limit for the whole run: what a flood costs per datagram.
void BM_ThrottleSuppressed(benchmark::State &state) {
    LogThrottle throttle(10, 3600 * 1000);
    std::ostringstream out;
    for (auto _ : state)
        benchmark::DoNotOptimize(throttle.allow("Receive(): Peer not found", out));
}

// Many kinds in the table, as a running server has.
void BM_ThrottleManyKinds(benchmark::State &state) {
    static const char *kinds[] = {"Receive(): Invalid channel",
                                  "Receive(): Peer not found",
                                  "Got invalid type",
                                  "Dropping split chunk",
                                  "Server: Got TOSERVER_INIT",
                                  "CHAT",
                                  "RunTimeouts(): Peer has timed out",
                                  "TOSERVER_INVENTORY_ACTION: data"};
    LogThrottle throttle(10, 3600 * 1000);
    std::ostringstream out;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(throttle.allow(kinds[i++ % 8], out));
}

void BM_EscapeForLog(benchmark::State &state) {
    std::string text;
    for (int i = 0; i < state.range(0); i++)
        text += i % 10 == 9 ? '\n' : (char)('a' + i % 26);
    for (auto _ : state)
        benchmark::DoNotOptimize(escapeForLog(text));
    state.SetBytesProcessed((int64_t)state.iterations() * text.size());
}

} // namespace

BENCHMARK(BM_ThrottleSuppressed);
BENCHMARK(BM_ThrottleManyKinds);
BENCHMARK(BM_EscapeForLog)->Arg(60)->Arg(1024);

BENCHMARK_MAIN();
