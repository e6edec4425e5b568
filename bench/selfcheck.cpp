// The start-up self-check of --enable-unittests, check by check and all together (without the log lines
// run_tests writes): it runs before the server starts, so it must stay far below a second.
#include <benchmark/benchmark.h>

#include "common/selfcheck.h"
#include "net/selfchecks.h"
#include "net/socket.h"
#include "terrain/selfchecks.h"
#include "world/selfchecks.h"

namespace {

const struct {
    const char *name;
    SelfCheckFunction function;
} CHECKS[] = {
    {"utility", selfcheck_utility},
    {"settings", selfcheck_settings},
    {"compression", selfcheck_compression},
    {"mapnode", selfcheck_mapnode},
    {"voxel", selfcheck_voxel},
    {"mapblock", selfcheck_mapblock},
    {"mapsector", selfcheck_mapsector},
    {"heightmap", selfcheck_heightmap},
    {"socket", selfcheck_socket},
    {"connection", selfcheck_connection},
};

void BM_SelfCheck(benchmark::State &state) {
    sockets_init();
    SelfCheckFunction function = CHECKS[state.range(0)].function;
    state.SetLabel(CHECKS[state.range(0)].name);
    for (auto _ : state)
        function();
}

void BM_AllSelfChecks(benchmark::State &state) {
    sockets_init();
    for (auto _ : state)
        for (const auto &check : CHECKS)
            check.function();
}

} // namespace

BENCHMARK(BM_SelfCheck)->DenseRange(0, sizeof(CHECKS) / sizeof(CHECKS[0]) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllSelfChecks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
