// Master heightmap generation and its file format, in windows per second.
#include <cstdlib>
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>

#include "terrain/heightmap.h"

namespace {

UnlimitedHeightmap *makeDefault(s16 blocksize) {
    HMParams p;
    return new UnlimitedHeightmap(blocksize, ValueGenerator::deSerialize(p.randmax),
                                  ValueGenerator::deSerialize(p.randfactor),
                                  ValueGenerator::deSerialize(p.base));
}

// Nine windows around the origin of a fresh master heightmap, as at the start of a new world.
void BM_GenerateNineWindows(benchmark::State &state) {
    s16 blocksize = (s16)state.range(0);
    srand(1);
    for (auto _ : state) {
        std::unique_ptr<UnlimitedHeightmap> hm(makeDefault(blocksize));
        benchmark::DoNotOptimize(hm->getGroundHeight(v2s16(0, 0), true));
    }
    state.SetItemsProcessed(state.iterations() * 9);
}
// Up to the largest accepted blocksize: every doubling costs about four times as much.
BENCHMARK(BM_GenerateNineWindows)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Arg(UnlimitedHeightmap::MAX_BLOCKSIZE)
    ->Unit(benchmark::kMillisecond);

// Windows that continue existing neighbours: walking along X adds a column of three per step.
void BM_ContinueWindows(benchmark::State &state) {
    const s16 blocksize = 32;
    srand(1);
    std::unique_ptr<UnlimitedHeightmap> hm(makeDefault(blocksize));
    s16 x = 0;
    for (auto _ : state) {
        if (x > 1000) {
            state.PauseTiming();
            hm.reset(makeDefault(blocksize));
            x = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(hm->getGroundHeight(v2s16(x * blocksize, 0), true));
        x++;
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ContinueWindows);

void BM_MasterFileRoundTrip(benchmark::State &state) {
    srand(1);
    std::unique_ptr<UnlimitedHeightmap> hm(makeDefault(32));
    for (s16 x = -3; x <= 3; x++)
        hm->getHeightmap(v2s16(x * 3, 0), true);
    size_t windows = hm->getHeightmaps().size();
    for (auto _ : state) {
        std::ostringstream os;
        hm->serialize(os, 11);
        std::istringstream is(os.str());
        std::unique_ptr<UnlimitedHeightmap> back(UnlimitedHeightmap::deSerialize(is));
        benchmark::DoNotOptimize(back.get());
    }
    state.SetItemsProcessed(state.iterations() * windows);
}
BENCHMARK(BM_MasterFileRoundTrip);

} // namespace

BENCHMARK_MAIN();
