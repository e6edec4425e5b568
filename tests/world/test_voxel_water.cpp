/*
 * Checks water pressure and flow in the voxel manipulator, first on small drawn scenes with
 * expected numbers, then on seeded random scenes against a recursive reference, and on big bodies
 * of water and at the ends of the coordinate range. A typical case builds a scene, settles its
 * pressures with updateAreaWaterPressure, which also fills the set of active positions, and then
 * lets flowWater fill one position or work through that set. The steps mark voxels with flags and
 * pass over marked ones, so several tests clear a flag before a call. The flow mirroring counter
 * is static and rand() is global, so the comparisons with the reference put back whichever of them
 * matter before the second side runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <random>

#include "common/utility.h"
#include "test_voxel_util.h"
#include "test_voxel_water_reference.h"

namespace {

// Indexed [z][row][x] as buildScene reads it, with row 0 the highest Y.
typedef std::vector<std::vector<std::string>> Scene;

// The box of a scene built at the origin, both corners included: one layer of three rows of one
// character gives (0,0,0) to (0,2,0). The sizes come from the first layer and its first row, so
// all layers and rows must be equally large and not empty.
VoxelArea sceneArea(const Scene &s) {
    return VoxelArea(v3s16(0, 0, 0), v3s16((s16)s[0][0].size() - 1, (s16)s[0].size() - 1, (s16)s.size() - 1));
}

} // namespace

// Water under a surface counts its depth from 1, and endless water counts as such a surface. In
// the u-tube the right arm gets its numbers from the common water level, and the joining row at
// the bottom has 3 throughout.
TEST(VoxelWater, PressureFromDepthAndEndlessWater) {
    const struct {
        const char *name;
        Scene scene;
        std::vector<std::pair<v3s16, int>> pressures;
    } cases[] = {
        {"column without endless water", {{"w", "w", "w"}}, {{{0, 2, 0}, 1}, {{0, 1, 0}, 2}, {{0, 0, 0}, 3}}},
        {"column under endless water", {{"E", "w", "w"}}, {{{0, 2, 0}, 1}, {{0, 1, 0}, 2}, {{0, 0, 0}, 3}}},
        {"beside and below endless water", {{"Ew", "#w"}}, {{{0, 1, 0}, 1}, {{1, 1, 0}, 1}, {{1, 0, 0}, 2}}},
        {"u-tube",
         {{"w#w", "w#w", "www"}},
         {{{0, 2, 0}, 1}, {{2, 2, 0}, 1}, {{2, 1, 0}, 2}, {{0, 0, 0}, 3}, {{1, 0, 0}, 3}}},
        // Air above water is no surface of endless water: depth counts from the top of the water.
        {"pool in the open", {{"   ", "www", "www"}}, {{{1, 1, 0}, 1}, {{1, 0, 0}, 2}}},
    };
    for (const auto &c : cases) {
        TestVoxelManipulator v;
        buildScene(v, c.scene);
        ActiveNodes active;
        // The box is the scene alone, without the margin of one node that buildScene emerges
        // around it.
        v.updateAreaWaterPressure(sceneArea(c.scene), active, false);
        for (const auto &p : c.pressures)
            EXPECT_EQ(v.pressureAt(p.first), p.second) << c.name << " at " << p.first;
    }
}

// The column has 300 nodes, so the bottom would have pressure 300, or 301 with endless water on
// top at y 300. Both must come out as 255, the largest value a u8 holds.
TEST(VoxelWater, PressureCapsAt255) {
    for (bool endless : {false, true}) {
        TestVoxelManipulator v;
        v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 301, 1)));
        for (s16 y = 0; y < 300; y++)
            v.setNode(v3s16(0, y, 0), MapNode(CONTENT_WATER));
        if (endless)
            v.setNode(v3s16(0, 300, 0), MapNode(CONTENT_ENDLESS_WATER, 0, 1));
        // Positions that were not set, those around the column included, are left to emerging,
        // like the dots of a drawn scene.
        v.emerge(v.m_area);
        ActiveNodes active;
        // Only the three lowest nodes are in the box, so the right pressure at the bottom depends
        // on the search climbing out of it to the top of the column.
        v.updateAreaWaterPressure(VoxelArea(v3s16(0, 0, 0), v3s16(0, 2, 0)), active, false);
        EXPECT_EQ(v.pressureAt(v3s16(0, 0, 0)), 255) << endless;
        s16 highest_y = -32768;
        // The update has left its marks on the column, and a search does not enter marked nodes.
        // Without the clearing it would not climb again.
        v.clearFlag(VOXEL_PRESSURE_CHECKED);
        // The search by itself returns -1 when it meets no endless water; turning the highest
        // visited Y into a depth is left to the area update.
        EXPECT_EQ(v.getWaterPressure(v3s16(0, 0, 0), highest_y, 0), endless ? 255 : -1);
        // 299 in both runs: the endless water at y 300 ends the search as a neighbour and is not
        // itself visited, so it does not raise the highest Y.
        EXPECT_EQ(highest_y, 299);
    }
}

// One water node in the middle of a 3 x 3 x 3 cube of air, with the pressure handed in directly.
// The position below becomes active at any pressure, those beside it from 2 on, and the one above
// from 3 on unless climbing is disabled.
TEST(VoxelWater, SpreadActivatesByPressure) {
    const v3s16 c(1, 1, 1);
    const v3s16 below = c + v3s16(0, -1, 0), above = c + v3s16(0, 1, 0);
    const std::vector<v3s16> beside = {c + v3s16(1, 0, 0), c + v3s16(-1, 0, 0), c + v3s16(0, 0, 1),
                                       c + v3s16(0, 0, -1)};
    const struct {
        int pr;
        bool no_climb;
        bool sides, up;
    } cases[] = {
        {0, false, false, false}, {1, false, false, false}, {2, false, true, false},
        {3, false, true, true},   {3, true, true, false},   {200, false, true, true},
    };
    for (const auto &k : cases) {
        TestVoxelManipulator v;
        buildScene(v, {{"   ", "   ", "   "}, {"   ", " w ", "   "}, {"   ", "   ", "   "}});
        v.m_disable_water_climb = k.no_climb;
        ActiveNodes active;
        // The box is the single node c, while the activated positions lie outside it: the box
        // limits where pressure is written, not which neighbours are activated.
        v.spreadWaterPressure(c, k.pr, VoxelArea(c), active, 0);
        ActiveNodes expected = {{below, 1}};
        if (k.sides)
            for (v3s16 p : beside)
                expected[p] = 1;
        if (k.up)
            expected[above] = 1;
        EXPECT_EQ(active, expected) << k.pr << " " << k.no_climb;
        EXPECT_EQ(v.pressureAt(c), k.pr);
        EXPECT_TRUE(v.flagsAt(c) & VOXEL_SPREAD_CHECKED);
    }
}

// The left column is three high and joined to the right through the bottom row, so the water at
// (2,0) has pressure 3, just enough to climb into the air above it.
TEST(VoxelWater, AreaUpdateActivatesClimbingOnlyWhenAllowed) {
    // The air at (2,1) is above water of pressure 3 and beside nothing but stone.
    const Scene scene = {{"w##", "w# ", "www"}};
    for (bool no_climb : {false, true}) {
        TestVoxelManipulator v;
        buildScene(v, scene);
        v.m_disable_water_climb = no_climb;
        ActiveNodes active;
        v.updateAreaWaterPressure(sceneArea(scene), active, false);
        EXPECT_EQ(v.pressureAt(v3s16(2, 0, 0)), 3);
        ActiveNodes expected;
        if (!no_climb)
            expected[v3s16(2, 1, 0)] = 1;
        EXPECT_EQ(active, expected) << no_climb;
    }
}

// Each case asks flowWater to fill one position and checks its answer, the nodes afterwards and
// the flowed mark. The sources are tried by rule: water above at any pressure, beside from
// pressure 2, below from pressure 3 and only if climbing is allowed.
TEST(VoxelWater, FlowIntoOnePosition) {
    const struct {
        const char *name;
        Scene scene;
        v3s16 removed;
        bool no_climb;
        bool moved;
        std::vector<std::pair<v3s16, u8>> contents;
    } cases[] = {
        {"falls",
         {{"w", " "}},
         {0, 0, 0},
         false,
         true,
         {{{0, 0, 0}, CONTENT_WATER}, {{0, 1, 0}, CONTENT_AIR}}},
        {"endless water is never used up",
         {{"E", " "}},
         {0, 0, 0},
         false,
         true,
         {{{0, 0, 0}, CONTENT_ENDLESS_WATER}, {{0, 1, 0}, CONTENT_ENDLESS_WATER}}},
        {"into a torch",
         {{"w", "t"}},
         {0, 0, 0},
         false,
         true,
         {{{0, 0, 0}, CONTENT_WATER}, {{0, 1, 0}, CONTENT_TORCH}}},
        {"not beside water of pressure 1", {{"w "}}, {1, 0, 0}, false, false, {{{0, 0, 0}, CONTENT_WATER}}},
        // The source at (0,1) is filled from above in turn.
        {"beside water of pressure 2",
         {{"w#", "w ", "w#"}},
         {1, 1, 0},
         false,
         true,
         {{{1, 1, 0}, CONTENT_WATER}, {{0, 1, 0}, CONTENT_WATER}, {{0, 2, 0}, CONTENT_AIR}}},
        // Below (2,2): pressure 3 in the first scene, 2 in the second.
        {"climbs from pressure 3",
         {{"w##", "w# ", "w#w", "www"}},
         {2, 2, 0},
         false,
         true,
         {{{2, 2, 0}, CONTENT_WATER}}},
        {"no climbing", {{"w##", "w# ", "w#w", "www"}}, {2, 2, 0}, true, false, {{{2, 2, 0}, CONTENT_AIR}}},
        {"no climbing from pressure 2",
         {{"w# ", "w#w", "www"}},
         {2, 2, 0},
         false,
         false,
         {{{2, 2, 0}, CONTENT_AIR}}},
        {"not from the top of water", {{" ", "w"}}, {0, 1, 0}, false, false, {{{0, 0, 0}, CONTENT_WATER}}},
        {"not into stone", {{"w", "#"}}, {0, 0, 0}, false, false, {{{0, 0, 0}, CONTENT_STONE}}},
        {"not into a wall", {{"w", "."}}, {0, 0, 0}, false, false, {}},
    };
    for (const auto &c : cases) {
        TestVoxelManipulator v;
        buildScene(v, c.scene);
        v.m_disable_water_climb = c.no_climb;
        ActiveNodes active;
        // The side and climbing rules read the stored pressures, and drawn water starts at 0, so
        // the pressures have to be settled before the flow.
        v.updateAreaWaterPressure(sceneArea(c.scene), active, false);
        // A position that carries this flag is refused as a target and passed over as a source, so
        // the flow must start with none set.
        v.clearFlag(VOXEL_FLOWED);
        // The last argument is the stop time, and 0 switches the time check off.
        EXPECT_EQ(v.flowWater(c.removed, active, 0, false, 0), c.moved) << c.name;
        for (const auto &p : c.contents)
            EXPECT_EQ(v.contentAt(p.first), p.second) << c.name << " at " << p.first;
        // The mark goes with success: a refused position must be left without it, or a later
        // attempt in the same flow would be turned away.
        EXPECT_EQ((v.flagsAt(c.removed) & VOXEL_FLOWED) != 0, c.moved) << c.name;
    }
}

// The water takes the light of the node it replaces, day in the low four bits and night in the
// high four. A torch gives at least 14 in each: stored 0x00 becomes 0xee, and 0xf3 becomes 0xfe,
// because the night value 15 is kept and the day value 3 is raised.
TEST(VoxelWater, FlowCarriesTheLightOfTheReplacedNode) {
    const struct {
        MapNode replaced;
        u8 param;
    } cases[] = {
        {MapNode(CONTENT_AIR, 0x5a), 0x5a},
        {MapNode(CONTENT_TORCH, 0x00), 0xee},
        {MapNode(CONTENT_TORCH, 0xf3), 0xfe},
    };
    for (const auto &c : cases) {
        TestVoxelManipulator v;
        buildScene(v, {{"w", " "}});
        // Replaces the drawn water by one with a light byte and pressure that can be told apart
        // afterwards. Pressure 4 is set by hand and plays no part in the fall, since water from
        // above flows at any pressure.
        v.setNode(v3s16(0, 1, 0), MapNode(CONTENT_WATER, 0x0c, 4));
        v.setNode(v3s16(0, 0, 0), c.replaced);
        ActiveNodes active;
        ASSERT_TRUE(v.flowWater(v3s16(0, 0, 0), active, 0, false, 0));
        EXPECT_EQ(v.nodeAt(v3s16(0, 0, 0)).param, c.param);
        // The emptied source keeps its own light byte and takes the replaced content.
        EXPECT_EQ(v.nodeAt(v3s16(0, 1, 0)), MapNode(c.replaced.d, 0x0c, 4));
    }
}

TEST(VoxelWater, MirroringChoosesTheSide) {
    // The hole at the centre has water of pressure 2 on two opposite sides; which side is taken goes
    // with the mirroring counter, in a cycle of four calls.
    const struct {
        bool along_x;
        v3s16 taken[4];
    } cases[] = {
        {true, {{-1, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {1, 0, 0}}},
        {false, {{0, 0, 1}, {0, 0, -1}, {0, 0, -1}, {0, 0, 1}}},
    };
    for (const auto &c : cases)
        for (u32 k = 0; k < 8; k++) {
            // A new manipulator for each k, since the flow empties one of the two sides.
            TestVoxelManipulator v;
            v3s16 hole(5, 5, 5);
            v.setNode(hole, MapNode(CONTENT_AIR));
            v3s16 d = c.along_x ? v3s16(1, 0, 0) : v3s16(0, 0, 1);
            // The pressure is written by hand and not settled by an update: single nodes with no
            // water above would get 1, and water flows sideways only from 2 on.
            v.setNode(hole + d, MapNode(CONTENT_WATER, 0, 2));
            v.setNode(hole - d, MapNode(CONTENT_WATER, 0, 2));
            v.emerge(VoxelArea(hole - v3s16(2, 2, 2), hole + v3s16(2, 2, 2)));
            ActiveNodes active;
            // Set right before the flow because the first call picks its directions by the
            // counter's value modulo 4. Values 4 to 7 show that the cycle repeats.
            TestVoxelManipulator::mirrorCounter() = k;
            ASSERT_TRUE(v.flowWater(hole, active, 0, false, 0));
            EXPECT_EQ(v.contentAt(hole + c.taken[k % 4]), CONTENT_AIR) << k << " " << c.along_x;
            // Just one side is used up. The opposite one must still be water.
            EXPECT_EQ(v.contentAt(hole - c.taken[k % 4]), CONTENT_WATER) << k << " " << c.along_x;
        }
}

// Both ways in which the time check fires: the stop time has been reached, or it lies more than
// 100000 ms ahead, as 200000 does.
TEST(VoxelWater, StopTimeEndsTheFlow) {
    for (u32 stop_offset : {0u, 200000u}) {
        // A column of three water over three air: the chain of sources moves the column one down, then
        // the time check stops before anything else.
        TestVoxelManipulator v;
        const Scene scene = {{"w", "w", "w", " ", " ", " "}};
        buildScene(v, scene);
        ActiveNodes active;
        v.updateAreaWaterPressure(sceneArea(scene), active, false);
        LogCapture log;
        u32 stoptime = getTimeMs() + stop_offset; // now, or so far ahead that the clock must have jumped
        try {
            // Filling y 2 empties y 3, which is filled from y 4, and that from y 5. Sources are
            // followed before the time is checked, so all three nodes have moved when the
            // exception comes.
            v.flowWater(v3s16(0, 2, 0), active, 0, false, stoptime);
            ADD_FAILURE() << "no exception";
        } catch (ProcessingLimitException &e) {
            EXPECT_STREQ(e.what(), "flowWater stoptime reached");
        }
        EXPECT_EQ(log.text(), "flowWater: stoptime reached\n");
        // Indexed by y from the bottom: water now at 2, 3 and 4, where it was at 3, 4 and 5.
        const u8 expected[6] = {CONTENT_AIR,   CONTENT_AIR,   CONTENT_WATER,
                                CONTENT_WATER, CONTENT_WATER, CONTENT_AIR};
        for (s16 y = 0; y < 6; y++)
            EXPECT_EQ(v.contentAt(v3s16(0, y, 0)), expected[y]) << y;
    }
}

// The overload without a position takes its targets from the active set, and its last argument is
// a duration in milliseconds, not a point in time.
TEST(VoxelWater, DriverTakesPositionsAndStopsAtTheLimit) {
    {
        TestVoxelManipulator v;
        ActiveNodes active;
        // Values other than 0, to show that the driver resets both timers even when it has nothing
        // to do.
        addarea_time = 5;
        flowwater_pre_time = 5;
        LogCapture log;
        v.flowWater(active, 0, false, 250);
        EXPECT_EQ(log.text(), "flowWater: no active nodes\n");
        EXPECT_EQ(addarea_time, 0u);
        EXPECT_EQ(flowwater_pre_time, 0u);
    }
    {
        // Endless water over a shaft: the whole shaft fills, the source stays.
        TestVoxelManipulator v;
        const Scene scene = {{"E", " ", " ", " ", " "}};
        buildScene(v, scene);
        ActiveNodes active;
        v.updateAreaWaterPressure(sceneArea(scene), active, false);
        // Only the air right under the endless water is active at first. The lower positions are
        // reached by the flow itself, going on from each node it fills.
        EXPECT_EQ(active, (ActiveNodes{{v3s16(0, 3, 0), 1}}));
        // 100000 is the longest limit that does not look like a clock jump to the time check,
        // which objects only to more than that.
        v.flowWater(active, 0, false, 100000);
        EXPECT_TRUE(active.empty());
        for (s16 y = 0; y < 5; y++)
            EXPECT_EQ(v.contentAt(v3s16(0, y, 0)), CONTENT_ENDLESS_WATER) << y;
    }
    {
        // No time at all: the first flow is stopped, the rest of the set stays for the next call.
        TestVoxelManipulator v;
        const Scene scene = {{"w", " ", "#", "w", " "}};
        buildScene(v, scene);
        ActiveNodes active;
        v.updateAreaWaterPressure(sceneArea(scene), active, false);
        // Two separate bodies of water divided by the stone at y 2, so that stopping after the
        // first flow leaves one position clearly untouched.
        ASSERT_EQ(active, (ActiveNodes{{v3s16(0, 0, 0), 1}, {v3s16(0, 3, 0), 1}}));
        // Draws the two numbers ahead and seeds again, so the driver sees the same first number
        // and the test can tell which position it takes.
        srand(11);
        int first = rand();
        int second = rand();
        srand(11);
        LogCapture log;
        v.flowWater(active, 0, false, 0);
        EXPECT_EQ(rand(), second); // one draw per round
        // With two active positions the draw modulo 2 is the index into the ordered set, where
        // (0,0,0) comes before (0,3,0).
        v3s16 taken = first % 2 == 0 ? v3s16(0, 0, 0) : v3s16(0, 3, 0);
        v3s16 kept = first % 2 == 0 ? v3s16(0, 3, 0) : v3s16(0, 0, 0);
        EXPECT_EQ(active.count(taken), 0u);
        EXPECT_EQ(active.count(kept), 1u);
        // The flow was stopped only after its water had moved, so the taken position is filled
        // although it ended in the exception.
        EXPECT_EQ(v.contentAt(taken), CONTENT_WATER);
        EXPECT_EQ(v.contentAt(kept), CONTENT_AIR);
    }
}

namespace {

// A random scene of every kind of node, walls included, and a copy of it in a second manipulator.
template <typename A, typename B> void randomScene(A &a, B &b, u32 seed, VoxelArea box) {
    // The standard fixes the output of mt19937 for a given seed, so a failing seed can be run
    // again with the same numbers.
    std::mt19937 rng(seed);
    // One node more than the box on each side, so nodes at its border have neighbours in storage.
    // The margin is never set and remains a wall.
    a.emerge(VoxelArea(box.MinEdge - v3s16(1, 1, 1), box.MaxEdge + v3s16(1, 1, 1)));
    b.emerge(VoxelArea(box.MinEdge - v3s16(1, 1, 1), box.MaxEdge + v3s16(1, 1, 1)));
    for (s16 z = box.MinEdge.Z; z <= box.MaxEdge.Z; z++)
        for (s16 y = box.MinEdge.Y; y <= box.MaxEdge.Y; y++)
            for (s16 x = box.MinEdge.X; x <= box.MaxEdge.X; x++) {
                // Out of 100: 6 walls, 16 stone, 36 water, 6 endless water, 4 torches and 32 air.
                // The node is drawn once and stored in both manipulators, which keeps them equal.
                u32 r = rng() % 100;
                MapNode n;
                // The position is left as emerging made it, which is how walls get inside the box.
                if (r < 6)
                    continue;
                else if (r < 22)
                    n = MapNode(CONTENT_STONE);
                else if (r < 58)
                    n = MapNode(CONTENT_WATER, 0, (u8)(rng() % 6));
                else if (r < 64)
                    n = MapNode(CONTENT_ENDLESS_WATER, 0, rng() % 3 == 0 ? 2 : 1);
                else if (r < 68)
                    n = MapNode(CONTENT_TORCH, (u8)rng());
                else
                    n = MapNode(CONTENT_AIR, (u8)rng());
                a.setNode(v3s16(x, y, z), n);
                b.setNode(v3s16(x, y, z), n);
            }
}

::testing::AssertionResult sameState(TestVoxelManipulator &a, TestVoxelManipulator &b) {
    // An index means the same position in both only if the areas are equal, so this comes before
    // the arrays are compared. It also catches a difference in how far the two have emerged.
    if (!(a.m_area == b.m_area))
        return ::testing::AssertionFailure() << "areas differ";
    s32 volume = a.m_area.getVolume();
    // Flags are compared as well as nodes. They show which voxels were visited, so a different
    // path is noticed even where the water ends up the same.
    for (s32 i = 0; i < volume; i++)
        if (a.m_data[i] != b.m_data[i] || a.m_flags[i] != b.m_flags[i])
            return ::testing::AssertionFailure() << "voxel " << i << " differs";
    return ::testing::AssertionSuccess();
}

// A random scene in work and ref, its pressures settled by each; the two must agree.
::testing::AssertionResult settledScene(TestVoxelManipulator &work, RecursiveWaterReference &ref, u32 seed,
                                        VoxelArea box, ActiveNodes &active_work, ActiveNodes &active_ref) {
    randomScene(work, ref, seed, box);
    // Climbing is disabled for every third seed, and in both manipulators alike.
    work.m_disable_water_climb = ref.m_disable_water_climb = seed % 3 == 0;
    work.updateAreaWaterPressure(box, active_work, false);
    ref.refUpdateAreaWaterPressure(box, active_ref, false);
    if (active_work != active_ref)
        return ::testing::AssertionFailure() << "active sets differ";
    return sameState(work, ref);
}

} // namespace

// Runs single flows and single pressure searches on both sides and compares everything after each,
// so a difference is reported at the step where it arises.
TEST(VoxelWater, WorkStacksVisitLikeTheRecursion) {
    const VoxelArea box(v3s16(0, 0, 0), v3s16(6, 5, 6));
    int flows = 0, stops = 0;
    LogCapture log;
    for (u32 seed = 1; seed <= 40; seed++) {
        TestVoxelManipulator work;
        RecursiveWaterReference ref;
        ActiveNodes active_work, active_ref;
        ASSERT_TRUE(settledScene(work, ref, seed, box, active_work, active_ref)) << seed;

        std::mt19937 rng(seed);
        for (int step = 0; step < 40 && !active_work.empty(); step++) {
            // The two sets were found equal before this step, so their first elements are the same
            // position and one p serves both sides.
            v3s16 p = active_work.begin()->first;
            active_work.erase(active_work.begin());
            active_ref.erase(active_ref.begin());
            work.clearFlag(VOXEL_FLOWED);
            ref.clearFlag(VOXEL_FLOWED);
            // Now and then a stop time already past: both stop at the same point.
            u32 stoptime = step % 4 == 3 ? 1 : 0;
            u32 counter = (u32)rng();
            TestVoxelManipulator::mirrorCounter() = counter;
            bool moved_work = false, moved_ref = false, stopped_work = false, stopped_ref = false;
            try {
                moved_work = work.flowWater(p, active_work, 0, false, stoptime);
            } catch (ProcessingLimitException &) {
                stopped_work = true;
            }
            u32 counter_work = TestVoxelManipulator::mirrorCounter();
            // The counter is static and shared by both classes, and the first flow has moved it
            // on. Without setting it back the reference would try the sides in another order.
            TestVoxelManipulator::mirrorCounter() = counter;
            try {
                moved_ref = ref.refFlowWater(p, active_ref, 0, false, stoptime);
            } catch (ProcessingLimitException &) {
                stopped_ref = true;
            }
            ASSERT_EQ(moved_work, moved_ref) << seed << " " << step;
            ASSERT_EQ(stopped_work, stopped_ref) << seed << " " << step;
            // Each flow call, refused ones included, adds one to the counter, so equal counters
            // mean equally many calls.
            ASSERT_EQ(counter_work, TestVoxelManipulator::mirrorCounter()) << seed << " " << step;
            ASSERT_TRUE(sameState(work, ref)) << seed << " " << step;
            ASSERT_EQ(active_work, active_ref) << seed << " " << step;
            // A stopped flow never assigns its result, so it counts under stops and not under
            // flows.
            flows += moved_work;
            stops += stopped_work;

            // The pressure search from some liquid of the scene.
            v3s16 q(rng() % 7, rng() % 6, rng() % 7);
            // Walls and dry nodes cannot start a search. The step is over then, its flow having
            // been compared already.
            if ((work.flagsAt(q) & VOXEL_INEXISTENT) || !content_liquid(work.contentAt(q)))
                continue;
            work.clearFlag(VOXEL_PRESSURE_CHECKED);
            ref.clearFlag(VOXEL_PRESSURE_CHECKED);
            s16 hy_work = -32768, hy_ref = -32768;
            // From 9998 the search goes on from three nested nodes, counted 9998, 9999 and 10000.
            // The fourth, at 10001, is only marked and returns -1.
            int recur = rng() % 2 == 0 ? 0 : 9998; // also right at the nesting limit
            EXPECT_EQ(work.getWaterPressure(q, hy_work, recur), ref.refGetWaterPressure(q, hy_ref, recur));
            EXPECT_EQ(hy_work, hy_ref);
            ASSERT_TRUE(sameState(work, ref)) << seed << " " << step;
        }
    }
    // The scenes did exercise the flows and the stops.
    EXPECT_GT(flows, 100);
    EXPECT_GT(stops, 10);
}

// The driver over random scenes, with the flow mirroring and rand() at random values: every flow it
// runs, and what it leaves, are those of the reference's driver.
TEST(VoxelWater, DriverFlowsLikeTheReference) {
    const VoxelArea box(v3s16(0, 0, 0), v3s16(11, 7, 11));
    size_t flowed = 0;
    LogCapture log;
    for (u32 seed = 1; seed <= 30; seed++) {
        TestVoxelManipulator work;
        RecursiveWaterReference ref;
        ActiveNodes active_work, active_ref;
        ASSERT_TRUE(settledScene(work, ref, seed, box, active_work, active_ref)) << seed;
        const size_t active_first = active_work.size();
        // Twice: the second round starts on the flags the first left.
        for (int round = 0; round < 2; round++) {
            // Twice the seed plus the round gives each round of each seed its own numbers: 2 and 3
            // for seed 1, 4 and 5 for seed 2.
            std::mt19937 rng(seed * 2 + round);
            const u32 counter = (u32)rng(), draws = (u32)rng();
            TestVoxelManipulator::mirrorCounter() = counter;
            srand(draws);
            // The limit has to be long enough for both drivers to finish: a stop by the clock
            // would fall at different points. It must also not exceed 100000, where the time check
            // would see a clock jump.
            work.flowWater(active_work, 0, false, 60000);
            const u32 counter_work = TestVoxelManipulator::mirrorCounter();
            // The next number after the run tells whether both drivers drew equally often.
            const int rand_work = rand();
            TestVoxelManipulator::mirrorCounter() = counter;
            srand(draws);
            ref.refFlowDriver(active_ref, 60000);
            EXPECT_EQ(counter_work, TestVoxelManipulator::mirrorCounter()) << seed << " " << round;
            EXPECT_EQ(rand_work, rand()) << seed << " " << round;
            ASSERT_TRUE(sameState(work, ref)) << seed << " " << round;
            ASSERT_EQ(active_work, active_ref) << seed << " " << round;
            // Water poured in from above: new active positions for the next round.
            for (s16 x = 0; x <= box.MaxEdge.X; x += 3) {
                v3s16 top(x, box.MaxEdge.Y, (s16)(rng() % 12));
                // Overwrites whatever is at the top layer, in the four columns x 0, 3, 6 and 9
                // with a random z, and does the same on both sides.
                work.setNode(top, MapNode(CONTENT_ENDLESS_WATER, 0, 1));
                ref.setNode(top, MapNode(CONTENT_ENDLESS_WATER, 0, 1));
            }
            work.updateAreaWaterPressure(box, active_work, false);
            ref.refUpdateAreaWaterPressure(box, active_ref, false);
            ASSERT_TRUE(sameState(work, ref)) << seed << " " << round;
        }
        // Adds the active positions the scene began with, once for each seed. It is a measure of
        // work offered, not a count of flows.
        flowed += active_first;
    }
    // The scenes did give the drivers work.
    EXPECT_GT(flowed, 300u);
}

namespace {

// Runs work on a thread whose stack is only 64 KiB.
void runOnSmallStack(const std::function<void()> &work) {
    struct Job {
        // Points to the caller's function object, which lives until the join below, as does job
        // itself.
        const std::function<void()> *work;
        std::string error;
    } job{&work, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The call fails for a size below the system's minimum, so the result is checked instead of
    // running on the default stack unnoticed.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        // An exception that left the thread's function would end the whole program, so its text is
        // carried back and checked after the join.
        try {
            (*j->work)();
        } catch (std::exception &e) {
            j->error = e.what();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.error, "");
}

} // namespace

// Three depths that would need a stack frame for each node if the search and the flow were
// recursive.
TEST(VoxelWater, BigWaterOnASmallStack) {
    // A pressure search that nests to its limit: a column of 12000 water without a surface.
    s16 highest_y = 0;
    int pressure = 0;
    {
        TestVoxelManipulator v;
        v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 12000, 1)));
        for (s16 y = 0; y < 12000; y++)
            v.setNode(v3s16(0, y, 0), MapNode(CONTENT_WATER));
        v.emerge(v.m_area);
        runOnSmallStack([&] {
            highest_y = -32768;
            pressure = v.getWaterPressure(v3s16(0, 0, 0), highest_y, 0);
        });
        EXPECT_EQ(pressure, -1);
        // The node at height y is visited with count y, starting from 0. The first count above
        // 10000 is at y 10001, which is still marked and recorded but not searched any further.
        EXPECT_EQ(highest_y, 10001);
        EXPECT_TRUE(v.flagsAt(v3s16(0, 10001, 0)) & VOXEL_PRESSURE_CHECKED);
        EXPECT_FALSE(v.flagsAt(v3s16(0, 10002, 0)) & VOXEL_PRESSURE_CHECKED);
    }

    // A falling column: every node moves one down, each filling the source below it in a chain of 1500.
    {
        const s16 height = 1500;
        TestVoxelManipulator v;
        v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, height + 1, 1)));
        v.setNode(v3s16(0, 0, 0), MapNode(CONTENT_AIR));
        for (s16 y = 1; y <= height; y++)
            v.setNode(v3s16(0, y, 0), MapNode(CONTENT_WATER));
        v.emerge(v.m_area);
        bool moved = false;
        ActiveNodes active;
        // No pressures are settled beforehand: the whole chain is made of falls, which do not ask
        // for a pressure.
        runOnSmallStack([&] { moved = v.flowWater(v3s16(0, 0, 0), active, 0, false, 0); });
        EXPECT_TRUE(moved);
        for (s16 y = 0; y < height; y++)
            ASSERT_EQ(v.contentAt(v3s16(0, y, 0)), CONTENT_WATER) << y;
        EXPECT_EQ(v.contentAt(v3s16(0, height, 0)), CONTENT_AIR);
    }

    // An ocean of endless water over a cave of 60 x 1 x 60: every cave node takes water from the ocean
    // above it and then fills its empty neighbours, in one chain across the whole cave.
    {
        TestVoxelManipulator v;
        const s16 w = 60;
        v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(w, 2, w)));
        for (s16 z = 0; z < w; z++)
            for (s16 x = 0; x < w; x++) {
                v.setNode(v3s16(x, 0, z), MapNode(CONTENT_AIR));
                v.setNode(v3s16(x, 1, z), MapNode(CONTENT_ENDLESS_WATER, 0, 1));
            }
        v.emerge(v.m_area);
        bool moved = false;
        ActiveNodes active;
        // Starts in the middle of the cave, so the flow has to spread to all four sides to reach
        // the 3600 nodes.
        runOnSmallStack([&] { moved = v.flowWater(v3s16(w / 2, 0, w / 2), active, 0, false, 0); });
        EXPECT_TRUE(moved);
        int flooded = 0, ocean = 0;
        for (s16 z = 0; z < w; z++)
            for (s16 x = 0; x < w; x++) {
                flooded += v.contentAt(v3s16(x, 0, z)) == CONTENT_ENDLESS_WATER;
                ocean += v.contentAt(v3s16(x, 1, z)) == CONTENT_ENDLESS_WATER;
            }
        EXPECT_EQ(flooded, w * w);
        // The ocean gave water to each cave node and must still be complete, as endless water is
        // not used up.
        EXPECT_EQ(ocean, w * w);
    }
}
// Water against the ends of the coordinate range, where the box cannot hold every neighbour of a node:
// its pressure is its depth, and nothing is read past the box.
TEST(VoxelWater, PressureAtTheEndsOfTheCoordinateRange) {
    const struct {
        const char *name;
        VoxelArea box; // filled with water up to its top layer
    } cases[] = {
        {"at the top", VoxelArea(v3s16(-1, 32763, -1), v3s16(1, 32767, 1))},
        {"in the highest corner", VoxelArea(v3s16(32762, 32763, 32762), v3s16(32767, 32767, 32767))},
        {"in the lowest corner", VoxelArea(v3s16(-32768, -32768, -32768), v3s16(-32763, -32764, -32763))},
    };
    for (const auto &c : cases) {
        TestVoxelManipulator v;
        v.addArea(c.box);
        // The loops count in int because an s16 can never exceed 32767: with that as the upper
        // edge the condition would stay true for ever.
        for (int z = c.box.MinEdge.Z; z <= c.box.MaxEdge.Z; z++)
            for (int y = c.box.MinEdge.Y; y <= c.box.MaxEdge.Y; y++)
                for (int x = c.box.MinEdge.X; x <= c.box.MaxEdge.X; x++)
                    v.setNode(v3s16(x, y, z), MapNode(CONTENT_WATER));
        v.emerge(v.m_area);
        ActiveNodes active;
        v.updateAreaWaterPressure(c.box, active, false);
        // Five layers in each box, so the pressure goes from 1 at the top to 5 at the bottom, for
        // instance 32767 - 32763 + 1 = 5. The column checked is the one at the highest X and Z.
        for (int y = c.box.MinEdge.Y; y <= c.box.MaxEdge.Y; y++)
            EXPECT_EQ(v.pressureAt(v3s16(c.box.MaxEdge.X, y, c.box.MaxEdge.Z)), c.box.MaxEdge.Y - y + 1)
                << c.name << " at y " << y;
    }
}
