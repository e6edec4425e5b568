// The emerge thread's whole work per block on one core: a client joins a new world at the spawn and the
// blocks it asks for are generated, their water pressure settled and lit, in the block search's order
// (shells nearest first, within the default generate rule), over several seeds. Measured in the thread's
// own CPU time, so other load on the machine counts little. Water-rich seeds are slower: the water count
// of each seed is shown. Also shown: serializing each got block as it is sent (not the emerge thread's
// work, but paid once per block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

#include "support/emergework.h"
#include "support/testutil.h"

namespace {

const s16 GEN_DISTANCE = 4; // the default max_block_generate_distance
const f64 GOAL_BLOCKS_PER_S = 5000;

f64 threadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct SeedResult {
    unsigned seed;
    f64 blocks_per_s;
    f64 serialize_us;
    u64 water;
};
std::vector<SeedResult> g_results;

void BM_EmergeThreadWork(benchmark::State &state) {
    const unsigned seed = (unsigned)state.range(0);
    f64 best = 0, serialize_us = 0;
    u64 water = 0;
    for (auto _ : state) {
        TempDir dir;
        std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), seed);
        std::vector<v3s16> order = requestOrder(spawnBlock(*map), GEN_DISTANCE);
        ActiveNodes active;
        std::vector<MapBlock *> got;
        EmergePhases phases;
        f64 start = threadSeconds();
        for (v3s16 p : order) {
            std::map<v3s16, MapBlock *> modified;
            MapBlock *b = emergeLikeThread(*map, p, active, modified, &phases);
            if (b != nullptr)
                got.push_back(b);
        }
        f64 took = threadSeconds() - start;
        best = std::max(best, got.size() / took);
        state.counters["gen_us"] = phases.generate * 1e6 / got.size();
        state.counters["water_us"] = phases.water * 1e6 / got.size();
        state.counters["light_us"] = phases.light * 1e6 / got.size();

        start = threadSeconds();
        for (MapBlock *b : got) {
            std::ostringstream os(std::ios_base::binary);
            b->serialize(os, SER_FMT_VER_HIGHEST);
            benchmark::DoNotOptimize(os.str().size());
        }
        serialize_us = (threadSeconds() - start) * 1e6 / got.size();
        water = 0;
        for (MapBlock *b : got)
            for (u32 i = 0; i < MapBlock::nodecount; i++)
                water += content_liquid(b->getData()[i].d);
    }
    state.counters["blocks_per_s"] = best;
    state.counters["serialize_us"] = serialize_us;
    state.counters["water_nodes"] = (double)water;
    g_results.push_back(SeedResult{seed, best, serialize_us, water});
}

} // namespace

BENCHMARK(BM_EmergeThreadWork)->DenseRange(1, 8)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_results.empty())
        return 0;
    std::vector<f64> rates;
    f64 ser = 0;
    for (const SeedResult &r : g_results) {
        rates.push_back(r.blocks_per_s);
        ser += r.serialize_us;
    }
    std::sort(rates.begin(), rates.end());
    printf("emerge thread blocks/s per core: min %.0f median %.0f over %zu seeds (goal >= %.0f)\n", rates.front(),
           rates[rates.size() / 2], rates.size(), GOAL_BLOCKS_PER_S);
    printf("serializing a got block for sending: %.1f us on average\n", ser / g_results.size());
    benchmark::Shutdown();
    return 0;
}
