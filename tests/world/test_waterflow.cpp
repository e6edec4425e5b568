#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>

#include "common/exceptions.h"
#include "common/utility.h"
#include "support/blankmap.h"
#include "support/outofmemoryblock.h"
#include "test_voxel_util.h"
#include "world/mapblock.h"
#include "world/waterflow.h"

namespace {

void setNode(Map &map, v3s16 p, MapNode n) {
    map.setNode(p, n);
}

// Fills block b (already in the map) with stone around an air hole at its node (8,8,8) under a node of
// endless water; returns the hole.
v3s16 fillHoleBlock(BlankMap &map, v3s16 b) {
    v3s16 base = b * MAP_BLOCKSIZE;
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
        for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
            for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                setNode(map, base + v3s16(x, y, z), MapNode(CONTENT_STONE));
    v3s16 hole = base + v3s16(8, 8, 8);
    setNode(map, hole, MapNode(CONTENT_AIR));
    setNode(map, hole + v3s16(0, 1, 0), MapNode(CONTENT_ENDLESS_WATER, 0, 1));
    return hole;
}

// A hole under endless water in a new block b of the map; the hole is made active.
v3s16 makeHole(BlankMap &map, v3s16 b, ActiveNodes &active) {
    map.makeBlock(b);
    v3s16 hole = fillHoleBlock(map, b);
    active[hole] = 1;
    return hole;
}

std::set<v3s16> keys(const std::map<v3s16, MapBlock *> &blocks) {
    std::set<v3s16> s;
    for (const auto &i : blocks)
        s.insert(i.first);
    return s;
}

// The box of the clusters' blocks with the blocks around them, in blocks.
s64 clusterBoxBlocks(const ActiveNodes &cluster) {
    VoxelArea box;
    for (const auto &i : cluster)
        box.addArea(VoxelArea(getNodeBlockPos(i.first)));
    box.MinEdge -= v3s16(1, 1, 1);
    box.MaxEdge += v3s16(1, 1, 1);
    return box.getVolume();
}

const u32 NO_TIME_LIMIT = 60000;

} // namespace

TEST(WaterFlow, ActivePositionsAreGroupedByNearbyBlocks) {
    const s16 B = MAP_BLOCKSIZE;
    const struct {
        const char *name;
        std::vector<v3s16> positions;
        size_t clusters;
    } cases[] = {
        {"nothing", {}, 0},
        {"one block", {v3s16(1, 2, 3), v3s16(4, 5, 6), v3s16(15, 15, 15)}, 1},
        {"two blocks apart", {v3s16(0, 0, 0), v3s16(2 * B, 0, 0)}, 1},
        {"two blocks apart diagonally", {v3s16(0, 0, 0), v3s16(2 * B + 5, -2 * B, 2 * B)}, 1},
        {"three blocks apart", {v3s16(0, 0, 0), v3s16(3 * B, 0, 0)}, 2},
        {"linked through a middle block", {v3s16(0, 0, 0), v3s16(2 * B, 0, 0), v3s16(4 * B, 0, 0)}, 1},
        {"far apart", {v3s16(5, -3, 5), v3s16(16005, -3, 16005)}, 2},
        {"at the ends of the coordinate range", {v3s16(-32768, -32768, -32768), v3s16(32767, 32767, 32767)}, 2},
    };
    for (const auto &c : cases) {
        ActiveNodes active;
        for (v3s16 p : c.positions)
            active[p] = 1;
        std::vector<ActiveNodes> clusters = groupActiveNodes(active);
        EXPECT_EQ(clusters.size(), c.clusters) << c.name;
        ActiveNodes all;
        for (const ActiveNodes &cluster : clusters)
            all.insert(cluster.begin(), cluster.end());
        EXPECT_EQ(all, active) << c.name;
    }

    // A long line of linked blocks is cut into clusters within the bound, each position in one of them,
    // the clusters in the order of their first positions.
    ActiveNodes line;
    for (s16 x = 0; x < 200; x++)
        line[v3s16(x * B, 0, 0)] = 1;
    std::vector<ActiveNodes> clusters = groupActiveNodes(line);
    EXPECT_GT(clusters.size(), 1u);
    size_t total = 0;
    for (size_t i = 0; i < clusters.size(); i++) {
        EXPECT_LE(clusterBoxBlocks(clusters[i]), WATER_CLUSTER_MAX_BLOCKS);
        total += clusters[i].size();
        if (i > 0) {
            EXPECT_LT(clusters[i - 1].begin()->first, clusters[i].begin()->first);
        }
    }
    EXPECT_EQ(total, line.size());
}

// Water flowing in two places 1000 blocks apart at once: one manipulator over both would need 2^32 voxels.
TEST(WaterFlow, TwoFarPlacesBothFlow) {
    BlankMap map;
    ActiveNodes active;
    v3s16 near_hole = makeHole(map, v3s16(0, 0, 0), active);
    v3s16 far_hole = makeHole(map, v3s16(1000, -1, 1000), active);
    std::map<v3s16, MapBlock *> modified;
    v3s16 next(-32768, -32768, -32768);
    flowActiveWater(&map, active, true, NO_TIME_LIMIT, next, modified, dstream);
    EXPECT_EQ(map.getNode(near_hole).d, CONTENT_ENDLESS_WATER);
    EXPECT_EQ(map.getNode(far_hole).d, CONTENT_ENDLESS_WATER);
    EXPECT_EQ(keys(modified), (std::set<v3s16>{v3s16(0, 0, 0), v3s16(1000, -1, 1000)}));
}

// Water of one cluster flows exactly as on one manipulator over the whole active set: the same nodes,
// the same positions left active, the same draws of rand().
TEST(WaterFlow, OneClusterFlowsAsOneManipulator) {
    // A pool two deep walled off from a channel, as after a dig in the wall: the pool's water runs in.
    auto build = [](BlankMap &map) {
        for (s16 bx = 0; bx <= 1; bx++)
            map.makeBlock(v3s16(bx, 0, 0), CONTENT_STONE);
        for (s16 x = 6; x <= 20; x++)
            for (s16 y = 2; y <= 3; y++) {
                bool pool = x <= 13;
                bool channel = x >= 14 && y == 2;
                if (pool)
                    setNode(map, v3s16(x, y, 5), MapNode(CONTENT_WATER, 0, (u8)(4 - y)));
                else if (channel)
                    setNode(map, v3s16(x, y, 5), MapNode(CONTENT_AIR));
            }
    };
    BlankMap map_a, map_b;
    build(map_a);
    build(map_b);
    ActiveNodes active_a, active_b;
    {
        MapVoxelManipulator v(&map_a);
        v.m_disable_water_climb = true;
        v.updateAreaWaterPressure(VoxelArea(v3s16(5, 1, 4), v3s16(21, 4, 6)), active_a);
        std::map<v3s16, MapBlock *> modified;
        v.blitBack(modified);
    }
    {
        MapVoxelManipulator v(&map_b);
        v.m_disable_water_climb = true;
        v.updateAreaWaterPressure(VoxelArea(v3s16(5, 1, 4), v3s16(21, 4, 6)), active_b);
        std::map<v3s16, MapBlock *> modified;
        v.blitBack(modified);
    }
    ASSERT_FALSE(active_a.empty());
    ASSERT_EQ(groupActiveNodes(active_a).size(), 1u);

    u32 mirror = TestVoxelManipulator::mirrorCounter();
    srand(4242);
    std::map<v3s16, MapBlock *> modified_a;
    {
        MapVoxelManipulator v(&map_a);
        v.m_disable_water_climb = true;
        v.flowWater(active_a, 0, false, NO_TIME_LIMIT);
        v.blitBack(modified_a);
    }
    int next_draw_a = rand();
    u32 mirror_a = TestVoxelManipulator::mirrorCounter();

    TestVoxelManipulator::mirrorCounter() = mirror;
    srand(4242);
    std::map<v3s16, MapBlock *> modified_b;
    v3s16 next(-32768, -32768, -32768);
    flowActiveWater(&map_b, active_b, true, NO_TIME_LIMIT, next, modified_b, dstream);
    int next_draw_b = rand();

    EXPECT_EQ(next_draw_b, next_draw_a);
    EXPECT_EQ(TestVoxelManipulator::mirrorCounter(), mirror_a);
    EXPECT_EQ(active_b, active_a);
    EXPECT_EQ(keys(modified_b), keys(modified_a));
    int differing = 0, water_in_channel = 0;
    for (s16 x = 0; x < 32; x++)
        for (s16 y = 0; y < 16; y++)
            for (s16 z = 0; z < 16; z++) {
                v3s16 p(x, y, z);
                differing += map_a.getNode(p) != map_b.getNode(p);
                water_in_channel += x >= 14 && content_liquid(map_b.getNode(p).d);
            }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(water_in_channel, 0);
}

// When there is no time for every cluster, each pass begins where the last one stopped: every place gets
// its turn.
TEST(WaterFlow, PlacesTakeTurnsWhenTimeRunsOut) {
    BlankMap map;
    ActiveNodes active;
    const std::vector<v3s16> blocks = {v3s16(-500, 0, 0), v3s16(0, 0, 0), v3s16(500, 0, 0)};
    std::vector<v3s16> holes;
    for (v3s16 b : blocks)
        holes.push_back(makeHole(map, b, active));
    v3s16 next(-32768, -32768, -32768);
    // A time limit of 0: the first cluster of a pass always runs, and nothing after it.
    for (size_t pass = 0; pass < blocks.size(); pass++) {
        std::map<v3s16, MapBlock *> modified;
        flowActiveWater(&map, active, true, 0, next, modified, dstream);
        EXPECT_EQ(keys(modified), std::set<v3s16>{blocks[pass]}) << pass;
        for (size_t i = 0; i < holes.size(); i++)
            EXPECT_EQ(content_liquid(map.getNode(holes[i]).d), i <= pass) << pass << " " << i;
    }
}

// Running out of memory in one place loses no active water: what has not been written back stays active
// and flows in a later pass, and what was written back is reported.
TEST(WaterFlow, OutOfMemoryKeepsTheActiveWater) {
    BlankMap map;
    ActiveNodes active;
    v3s16 first_hole = makeHole(map, v3s16(-100, 0, 0), active);
    OutOfMemoryBlock *block = new OutOfMemoryBlock(&map, v3s16(100, 0, 0));
    map.emergeSector(v2s16(100, 0))->insertBlock(block);
    v3s16 second_hole = fillHoleBlock(map, v3s16(100, 0, 0));
    active[second_hole] = 1;
    block->writes_fail = true;

    std::map<v3s16, MapBlock *> modified;
    v3s16 next(-32768, -32768, -32768);
    EXPECT_THROW(flowActiveWater(&map, active, true, NO_TIME_LIMIT, next, modified, dstream), std::bad_alloc);
    EXPECT_EQ(map.getNode(first_hole).d, CONTENT_ENDLESS_WATER);
    EXPECT_EQ(keys(modified), std::set<v3s16>{v3s16(-100, 0, 0)});
    EXPECT_EQ(active.count(second_hole), 1u);
    EXPECT_EQ(next, second_hole);

    block->writes_fail = false;
    modified.clear();
    flowActiveWater(&map, active, true, NO_TIME_LIMIT, next, modified, dstream);
    EXPECT_EQ(map.getNode(second_hole).d, CONTENT_ENDLESS_WATER);
    EXPECT_EQ(keys(modified), std::set<v3s16>{v3s16(100, 0, 0)});
}

// A flow that would grow its manipulator past the limit stops there, as at its time limit: what it did
// so far stays, and the positions it did not reach stay active.
TEST(WaterFlow, FlowStopsAtTheVolumeLimit) {
    TestVoxelManipulator v;
    // Endless water over a dry channel, and two holes far along it.
    buildScene(v, {{"EEEEEEEEEEEEEEEE", "                "}});
    v.m_max_volume = v.m_area.getVolume();
    ActiveNodes active;
    active[v3s16(0, 0, 0)] = 1;
    active[v3s16(2000, 0, 0)] = 1;
    active[v3s16(2001, 0, 0)] = 1;
    v.flowWater(active, 0, false, NO_TIME_LIMIT);
    EXPECT_LE(v.m_area.getVolume(), v.m_max_volume);
    EXPECT_FALSE(active.empty());
}
