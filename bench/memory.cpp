// Resident memory per loaded block: a client's view of a new world is emerged as the emerge thread does it
// (a large area around the spawn), and the growth of VmRSS is divided by the number of blocks in memory.
// Then the area is saved, unloaded and loaded again a few times: the resident size after each load must
// not grow from cycle to cycle. The files stay in memory (saved once, then replaced by same-sized ones).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/emergework.h"
#include "support/testutil.h"
#include "world/mapsector.h"

namespace {

const s16 GEN_DISTANCE = 8; // 17 x 17 x 9 blocks around the spawn
const int CYCLES = 4;
const double GOAL_KB_PER_BLOCK = 13.0;

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

size_t blocksInMemory(ServerMap &map, v3s16 center, s16 reach) {
    size_t n = 0;
    for (s16 z = center.Z - reach; z <= center.Z + reach; z++)
        for (s16 x = center.X - reach; x <= center.X + reach; x++) {
            MapSector *sector = map.getSectorNoGenerateNoEx(v2s16(x, z));
            if (sector == nullptr)
                continue;
            std::list<MapBlock *> blocks;
            sector->getBlocks(blocks);
            for (MapBlock *b : blocks)
                n += !b->isDummy();
        }
    return n;
}

void BM_ResidentPerBlock(benchmark::State &state) {
    for (auto _ : state) {
        TempDir dir;
        std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), 1);
        v3s16 center = spawnBlock(*map);
        std::vector<v3s16> order = requestOrder(center, GEN_DISTANCE);
        long before = rssKb();
        ActiveNodes active;
        for (v3s16 p : order) {
            std::map<v3s16, MapBlock *> modified;
            emergeLikeThread(*map, p, active, modified);
        }
        long after = rssKb();
        size_t blocks = blocksInMemory(*map, center, GEN_DISTANCE + 1);
        double per_block = (double)(after - before) / blocks;
        state.counters["blocks"] = (double)blocks;
        state.counters["kB_per_block"] = per_block;

        std::vector<long> cycle_rss;
        for (int c = 0; c < CYCLES; c++) {
            map->save(true);
            map->deleteUnusedSectors(-1.0f);
            for (v3s16 p : order) {
                std::map<v3s16, MapBlock *> changed, invalidated;
                try {
                    map->emergeBlock(p, true, changed, invalidated);
                } catch (InvalidPositionException &) {
                }
            }
            cycle_rss.push_back(rssKb());
        }
        printf("resident growth per loaded block: %.2f kB over %zu blocks (goal <= %.1f kB)\n", per_block, blocks,
               GOAL_KB_PER_BLOCK);
        printf("resident kB after generating: %ld; after each unload and load again:", after);
        for (long r : cycle_rss)
            printf(" %ld", r);
        printf(" (goal: no growth after the first)\n");
    }
}

} // namespace

BENCHMARK(BM_ResidentPerBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
