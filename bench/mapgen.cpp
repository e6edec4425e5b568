// Block generation on one core, in blocks per second, for blocks at the surface and deep underground:
// emergeBlock followed by the relighting of what it invalidated, as the emerge thread does it (argument 1),
// and emergeBlock alone (argument 0). Sectors are generated beforehand, outside the timing, so the numbers
// are the cost of the blocks themselves; BM_EmergeSector measures sector generation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "storage/mapfiles.h"
#include "world/map.h"

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

// A new server map in a temporary directory; once created it keeps its files in memory, so that saving at
// the end writes nothing to the disk.
class BenchMap {
public:
    BenchMap() {
        set_default_settings(g_settings);
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/cubeyard-bench-XXXXXX";
        char *made = mkdtemp(&templ[0]);
        m_dir = made ? made : "";
        srand(1);
        m_map.reset(new ServerMap(m_dir + "/map", HMParams(), MapParams()));
        m_map->setFiles(new MemoryMapFiles());
    }
    ~BenchMap() {
        m_map.reset();
        if (!m_dir.empty())
            nftw(m_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ServerMap &map() { return *m_map; }

private:
    std::string m_dir;
    std::unique_ptr<ServerMap> m_map;
};

// The i-th block column of a square walk around the origin.
v2s16 columnAt(int i) {
    const int side = 64;
    return v2s16((s16)(i % side - side / 2), (s16)(i / side - side / 2));
}

const int BLOCK_COUNT = 500;

void generateBlocks(benchmark::State &state, s16 block_y) {
    const bool relight = state.range(0) != 0;
    state.SetLabel(relight ? "with relighting" : "generation only");
    BenchMap bench;
    ServerMap &map = bench.map();
    for (int i = 0; i < BLOCK_COUNT; i++)
        map.emergeSector(columnAt(i));
    int i = 0;
    for (auto _ : state) {
        v2s16 column = columnAt(i++);
        std::map<v3s16, MapBlock *> changed;
        std::map<v3s16, MapBlock *> lighting_invalidated;
        MapBlock *block =
            map.emergeBlock(v3s16(column.X, block_y, column.Y), false, changed, lighting_invalidated);
        if (relight) {
            std::map<v3s16, MapBlock *> modified;
            map.updateLighting(lighting_invalidated, modified);
        }
        benchmark::DoNotOptimize(block);
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// The default terrain lies around level 0: block -1 holds most surfaces.
void BM_EmergeSurfaceBlock(benchmark::State &state) {
    generateBlocks(state, -1);
}

// Far below every surface: stone, caves, minerals and a rat.
void BM_EmergeUndergroundBlock(benchmark::State &state) {
    generateBlocks(state, -8);
}

void BM_EmergeSector(benchmark::State &state) {
    BenchMap bench;
    ServerMap &map = bench.map();
    int i = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(map.emergeSector(columnAt(i++)));
    state.counters["sectors_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

// Bounded counts keep the generated world (and the memory it takes) the same from run to run.
BENCHMARK(BM_EmergeSurfaceBlock)->Arg(1)->Arg(0)->Iterations(BLOCK_COUNT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmergeUndergroundBlock)->Arg(1)->Arg(0)->Iterations(BLOCK_COUNT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmergeSector)->Iterations(BLOCK_COUNT)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
