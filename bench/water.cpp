// One round of water flow over a lake, as the server runs it after a node at the shore is dug: pressures
// recomputed around the dug node, then one flow round over the active positions and the write-back.
// Counters: the blocks written back, the nodes that changed, and whether the round hit its time limit.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "common/utility.h"
#include "world/map.h"
#include "world/voxel.h"
#include "world/waterflow.h"
#include "support/blankmap.h"

namespace {

const s16 LAKE_BLOCKS = 3; // 48 x 16 x 48 nodes
const s16 WATER_TOP = 9;
const s16 SHORE = 40; // the lake covers x and z below it

// A basin of stone holding a lake (water, or endless water), with a dry channel dug through its shore at
// the depth of the lake bottom; the node between lake and channel is dug by the benchmark. The lake's
// first block is (at, 0, at).
void buildLake(BlankMap &map, u8 water, s16 at = 0) {
    for (s16 bz = 0; bz < LAKE_BLOCKS; bz++)
        for (s16 bx = 0; bx < LAKE_BLOCKS; bx++) {
            MapSector *sector = map.emergeSector(v2s16(at + bx, at + bz));
            MapBlock *block = sector->createBlankBlock(0);
            for (s16 z = 0; z < 16; z++)
                for (s16 y = 0; y < 16; y++)
                    for (s16 x = 0; x < 16; x++) {
                        s16 wx = bx * 16 + x, wz = bz * 16 + z;
                        bool in_lake = wx > 0 && wz > 0 && wx < SHORE && wz < SHORE;
                        s16 bottom = 3 + (wx * 7 + wz * 3) % 3;
                        MapNode n(CONTENT_AIR, 0x0f);
                        if (y < bottom || (!in_lake && y <= WATER_TOP))
                            n = MapNode(CONTENT_STONE);
                        else if (in_lake && y <= WATER_TOP)
                            n = MapNode(water, 0x0c, (u8)(WATER_TOP - y + 1));
                        // The channel: from the shore outward along x at z = 20, 3 nodes deep.
                        if (wz == 20 && wx > SHORE && wx < 47 && y >= 5 && y <= 7)
                            n = MapNode(CONTENT_AIR, 0x00);
                        block->setNode(v3s16(x, y, z), n);
                    }
        }
}

void flowRound(benchmark::State &state, u8 water, u32 timelimit) {
    u64 blocks = 0, nodes = 0, limited = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BlankMap map;
        buildLake(map, water);
        v3s16 dug(SHORE, 5, 20);
        MapNode air(CONTENT_AIR);
        map.setNode(dug, air);
        MapVoxelManipulator v(&map);
        ActiveNodes active;
        v.updateAreaWaterPressure(VoxelArea(dug - v3s16(1, 1, 1), dug + v3s16(1, 1, 1)), active, false);
        std::map<v3s16, MapBlock *> prepared;
        v.blitBack(prepared);
        // Counts nodes that change in the round.
        std::map<v3s16, MapNode> before;
        for (s16 z = 0; z < LAKE_BLOCKS * 16; z++)
            for (s16 y = 0; y < 16; y++)
                for (s16 x = 0; x < LAKE_BLOCKS * 16; x++)
                    before[v3s16(x, y, z)] = map.getNode(v3s16(x, y, z));
        state.ResumeTiming();

        u32 start = getTimeMs();
        v.flowWater(active, 0, false, timelimit);
        std::map<v3s16, MapBlock *> modified;
        v.blitBack(modified);
        u32 took = getTimeMs() - start;

        state.PauseTiming();
        blocks += modified.size();
        limited += took >= timelimit;
        for (auto &b : before)
            nodes += map.getNode(b.first) != b.second;
        state.ResumeTiming();
    }
    state.counters["blocks"] = benchmark::Counter((double)blocks, benchmark::Counter::kAvgIterations);
    state.counters["nodes_changed"] = benchmark::Counter((double)nodes, benchmark::Counter::kAvgIterations);
    state.counters["hit_limit"] = benchmark::Counter((double)limited, benchmark::Counter::kAvgIterations);
}

void BM_WaterFlowRoundLake(benchmark::State &state) {
    flowRound(state, CONTENT_WATER, 250);
}
BENCHMARK(BM_WaterFlowRoundLake)->Unit(benchmark::kMillisecond);

void BM_WaterFlowRoundEndlessLake(benchmark::State &state) {
    flowRound(state, CONTENT_ENDLESS_WATER, 50);
}
BENCHMARK(BM_WaterFlowRoundEndlessLake)->Unit(benchmark::kMillisecond);

// The pressure update around one dug node at the shore of the lake, alone.
void BM_WaterPressureAroundDugNode(benchmark::State &state) {
    BlankMap map;
    buildLake(map, CONTENT_WATER);
    v3s16 dug(SHORE, 5, 20);
    MapNode air(CONTENT_AIR);
    map.setNode(dug, air);
    for (auto _ : state) {
        MapVoxelManipulator v(&map);
        ActiveNodes active;
        v.updateAreaWaterPressure(VoxelArea(dug - v3s16(1, 1, 1), dug + v3s16(1, 1, 1)), active, false);
        benchmark::DoNotOptimize(active.size());
    }
}
BENCHMARK(BM_WaterPressureAroundDugNode)->Unit(benchmark::kMicrosecond);

// One server flow pass over places far apart (each a lake like the one above, 200 blocks from the next
// along x and z), every lake just dug at its shore: the places flow one after the other, each on its own
// manipulator. Counters: the blocks written back and the places that got water into their channel.
void BM_WaterFlowPassFarPlaces(benchmark::State &state) {
    const s16 places = (s16)state.range(0);
    u64 blocks = 0, flowed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BlankMap map;
        ActiveNodes active;
        std::vector<v3s16> dugs;
        for (s16 i = 0; i < places; i++) {
            buildLake(map, CONTENT_ENDLESS_WATER, i * 200);
            v3s16 offset(i * 200 * 16, 0, i * 200 * 16);
            v3s16 dug = offset + v3s16(SHORE, 5, 20);
            MapNode air(CONTENT_AIR);
            map.setNode(dug, air);
            MapVoxelManipulator v(&map);
            v.updateAreaWaterPressure(VoxelArea(dug - v3s16(1, 1, 1), dug + v3s16(1, 1, 1)), active, false);
            std::map<v3s16, MapBlock *> prepared;
            v.blitBack(prepared);
            dugs.push_back(dug);
        }
        state.ResumeTiming();

        std::map<v3s16, MapBlock *> modified;
        v3s16 next(-32768, -32768, -32768);
        flowActiveWater(&map, active, true, 50, next, modified, dstream);

        state.PauseTiming();
        blocks += modified.size();
        for (v3s16 dug : dugs)
            flowed += content_liquid(map.getNode(dug + v3s16(1, 0, 0)).d);
        state.ResumeTiming();
    }
    state.counters["blocks"] = benchmark::Counter((double)blocks, benchmark::Counter::kAvgIterations);
    state.counters["places_flowed"] = benchmark::Counter((double)flowed, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WaterFlowPassFarPlaces)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

// Grouping the active positions of a pass: positions spread over many blocks, some near each other.
void BM_GroupActiveNodes(benchmark::State &state) {
    ActiveNodes active;
    u32 seed = 1;
    for (s64 i = 0; i < state.range(0); i++) {
        seed = seed * 1103515245 + 12345;
        active[v3s16((s16)(seed % 2000) - 1000, (s16)((seed >> 11) % 64) - 32, (s16)((seed >> 17) % 2000) - 1000)] = 1;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(groupActiveNodes(active).size());
    state.counters["positions"] = (double)active.size();
}
BENCHMARK(BM_GroupActiveNodes)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
