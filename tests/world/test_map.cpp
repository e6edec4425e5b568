/*
 * Tests the map through BlankMap, to which each test adds just the blocks and sectors it needs.
 * The tests cover the conversion of node positions, the answers for missing things, the day/night
 * and underground flags, unloading by age, and ground heights. The unloading tests depend on the
 * order of calls, because looking a sector up resets its age. The last test builds two equal
 * random maps, sends the same reads and writes to one through SectorHeights and to the other
 * directly, and compares each answer and then the final state. Its random numbers come from fixed
 * seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "world/map.h"
#include "support/blankmap.h"

TEST(Map, BasicIdentity) {
    BlankMap map;
    EXPECT_EQ(map.nodeContainerId(), 2);
    EXPECT_EQ(map.mapType(), 0);
    std::ostringstream os;
    map.PrintInfo(os);
    EXPECT_EQ(os.str(), "Map: ");
}

// EXPECT_DEATH runs the call in a child process, so the failing assertion ends only that one, and
// matches the text against its error output.
TEST(MapDeathTest, SaveOnBaseMapAsserts) {
    BlankMap map;
    EXPECT_DEATH(map.save(true), "Assertion '0' failed");
}

// Negative positions must round down, not towards zero: Y = -17 is in block -2, at -17 + 2 * 16 =
// 15. The last case takes both ends of the s16 range: -32768 / 16 = -2048, and 32767 = 2047 * 16 +
// 15.
TEST(Map, NodePositionsAcrossBlocks) {
    const struct {
        v3s16 node, block, inblock;
    } cases[] = {
        {{-1, 0, 0}, {-1, 0, 0}, {15, 0, 0}},
        {{-16, -17, 15}, {-1, -2, 0}, {0, 15, 15}},
        {{16, 31, -32}, {1, 1, -2}, {0, 15, 0}},
        {{-32768, 32767, 0}, {-2048, 2047, 0}, {0, 15, 0}},
    };
    BlankMap map;
    for (const auto &c : cases) {
        MapBlock *block = map.makeBlock(c.block);
        MapNode n(CONTENT_MESE, 0x12, 3);
        // Cleared first, so that the flag seen afterwards can only come from setNode.
        block->resetChangedFlag();
        map.setNode(c.node, n);
        EXPECT_TRUE(block->getChangedFlag()) << c.node;
        // Written through the map and read from the block, which shows that the node landed in the
        // right place and not merely that both map calls agree.
        EXPECT_EQ(block->getNode(c.inblock), n) << c.node;
        EXPECT_EQ(map.getNode(c.node), n) << c.node;
        EXPECT_TRUE(map.isValidPosition(c.node));
        EXPECT_EQ(map.getBlockNoCreate(c.block), block);
    }
}

TEST(Map, MissingThings) {
    BlankMap map;
    map.makeBlock(v3s16(0, 0, 0));
    MapNode n;
    // The first two positions are in the existing sector, above and below its only block; the
    // third is in a sector that does not exist.
    for (v3s16 p : {v3s16(0, 16, 0), v3s16(0, -1, 0), v3s16(16, 0, 0)}) {
        EXPECT_THROW(map.getNode(p), InvalidPositionException) << p;
        EXPECT_THROW(map.setNode(p, n), InvalidPositionException) << p;
        EXPECT_FALSE(map.isValidPosition(p)) << p;
        // Unlike getNode, this answers false for a missing block instead of throwing.
        EXPECT_FALSE(map.isNodeUnderground(p));
    }
    EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 1, 0)), nullptr);
    EXPECT_THROW(map.getSectorNoGenerate(v2s16(1, 0)), InvalidPositionException);
    // Reading a height from a missing sector gives the unset value, while writing one throws.
    EXPECT_EQ(map.getGroundHeight(v2s16(100, 100)), GROUND_HEIGHT_UNSET);
    EXPECT_THROW(map.setGroundHeight(v2s16(100, 100), 1), InvalidPositionException);

    // A dummy block is a valid position, but has no nodes.
    map.emergeSector(v2s16(0, 0))->insertBlock(new MapBlock(&map, v3s16(0, 2, 0), true));
    // Y = 32 is the lowest node row of block Y = 2.
    EXPECT_TRUE(map.isValidPosition(v3s16(0, 32, 0)));
    EXPECT_THROW(map.getNode(v3s16(0, 32, 0)), InvalidPositionException);
}

TEST(Map, UndergroundAndDayNightDiff) {
    BlankMap map;
    MapBlock *center = map.makeBlock(v3s16(0, 0, 0));
    center->setIsUnderground(true);
    EXPECT_TRUE(map.isNodeUnderground(v3s16(5, 5, 5)));
    EXPECT_FALSE(map.dayNightDiffed(v3s16(0, 0, 0)));

    // dayNightDiffed must answer for a block and for its six face neighbours, so each of these
    // gets a map of its own in which it is the only block.
    const v3s16 neighbours[] = {{0, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1},
                                {1, 0, 0}, {0, 1, 0},  {0, 0, 1}};
    MapNode differing(CONTENT_AIR, 0x0f), stone(CONTENT_STONE);
    for (v3s16 d : neighbours) {
        BlankMap m;
        MapBlock *b = m.makeBlock(d);
        b->setNode(v3s16(0, 0, 0), differing);
        b->setNode(v3s16(1, 0, 0), stone);
        // Called after the nodes are set, as the flag has to be computed from them.
        b->updateDayNightDiff();
        EXPECT_TRUE(m.dayNightDiffed(v3s16(0, 0, 0))) << d;
        if (d != v3s16(0, 0, 0)) {
            // This block is three steps from b, so b is not among its neighbours. With d = (1,0,0)
            // it is (-2,0,0), whose neighbours along X are -3 and -1.
            EXPECT_FALSE(m.dayNightDiffed(v3s16(0, 0, 0) - d * 2)) << d;
        }
    }
}

TEST(Map, UnloadingByUsageTimer) {
    BlankMap map;
    map.makeBlock(v3s16(0, 0, 0));
    map.makeBlock(v3s16(0, 1, 0));
    map.makeBlock(v3s16(-1, 0, 3));
    map.timerUpdate(5);
    // Resets the age of sector (-1,3) at time 5. It is then 5 at the next look-up and 15 at the
    // end, while (0,0), reset at time 10, ends at 10. Both are over the timeout of 9.
    map.getSectorNoGenerate(v2s16(-1, 3));
    map.timerUpdate(5);
    EXPECT_EQ(map.getSectorNoGenerate(v2s16(0, 0)) != nullptr, true);
    // The look-up above reset (0,0); age it again.
    map.timerUpdate(10);

    std::list<v3s16> deleted;
    // The return value counts sectors, here two, while the list names the three blocks that were
    // in them.
    EXPECT_EQ(map.deleteUnusedSectors(9, false, &deleted), 2u);
    EXPECT_EQ(deleted, (std::list<v3s16>{v3s16(-1, 0, 3), v3s16(0, 0, 0), v3s16(0, 1, 0)}));
    EXPECT_EQ(map.sectorCount(), 0u);
    EXPECT_THROW(map.getSectorNoGenerate(v2s16(0, 0)), InvalidPositionException)
        << "the cached sector is gone too";
}

// Looking up a block counts as use of its sector: after the second update sector (1,0) has age 5
// and (0,0) has 10, so a timeout of 9 removes only the latter.
TEST(Map, UnloadingKeepsLookedUpSector) {
    BlankMap map;
    map.makeBlock(v3s16(0, 0, 0));
    map.makeBlock(v3s16(1, 0, 0));
    map.timerUpdate(5);
    map.getBlockNoCreate(v3s16(1, 0, 0));
    map.timerUpdate(5);
    EXPECT_EQ(map.deleteUnusedSectors(9), 1u);
    EXPECT_NO_THROW(map.getSectorNoGenerate(v2s16(1, 0)));
    EXPECT_THROW(map.getSectorNoGenerate(v2s16(0, 0)), InvalidPositionException);
    EXPECT_EQ(map.deleteUnusedSectors(10), 0u) << "strictly greater than the timeout";
}

TEST(Map, UnloadingOnlyBlocks) {
    BlankMap map;
    map.makeBlock(v3s16(0, 0, 0));
    map.timerUpdate(20);
    // With true as the second argument the blocks go but the sector stays, so a sector look-up
    // still works while block and node look-ups throw.
    EXPECT_EQ(map.deleteUnusedSectors(9, true), 1u);
    EXPECT_NO_THROW(map.getSectorNoGenerate(v2s16(0, 0)));
    EXPECT_THROW(map.getBlockNoCreate(v3s16(0, 0, 0)), InvalidPositionException);
    EXPECT_THROW(map.getNode(v3s16(0, 0, 0)), InvalidPositionException);
}

TEST(Map, GroundHeightsThroughSectors) {
    BlankMap map;
    // Set before the sector is made, since the test needs one that has heightmaps.
    map.heightmaps = true;
    map.emergeSector(v2s16(-1, -1));
    map.setGroundHeight(v2s16(-1, -1), 7.5f);
    auto *sector = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(-1, -1)));
    // Column -1 is column 15 of sector -1. With heightmaps 8 wide that is heightmap 1, column 15 -
    // 8 = 7, along both axes.
    EXPECT_EQ(sector->getHeightmap(v2s16(1, 1))->getGroundHeight(v2s16(7, 7)), 7.5f);
    EXPECT_EQ(map.getGroundHeight(v2s16(-1, -1)), 7.5f);
    EXPECT_EQ(map.wrapper()->getGroundHeight(v2s16(-1, -1)), 7.5f);
}

TEST(Map, HeightmapWritesThroughToNeighbouringSector) {
    BlankMap map;
    map.heightmaps = true;
    map.emergeSector(v2s16(0, 0));
    map.emergeSector(v2s16(1, 0));
    auto *left = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(0, 0)));
    auto *right = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(1, 0)));
    // The right edge of sector (0,0)'s heightmap (1,0) is node column X = 16, the first column of (1,0).
    const f32 corners[4] = {1, 2, 3, 4};
    // The generation runs in the left sector only; what the right one holds afterwards was written
    // through.
    left->getHeightmap(v2s16(1, 0))->generateContinued(0, 0, corners);
    FixedHeightmap *edge = left->getHeightmap(v2s16(1, 0));
    // Only diamond-square writes through; the corners are local seeds.
    EXPECT_EQ(right->getGroundHeight(v2s16(0, 0)), GROUND_HEIGHT_UNSET);
    // Leaves out the corners 0 and 8, which are seeds.
    for (s16 j = 1; j < 8; j++) {
        f32 h = edge->getGroundHeight(v2s16(8, j));
        // Without this the test could pass with nothing generated, as two unset heights would be
        // equal.
        ASSERT_GT(h, GROUND_HEIGHT_VALID_MIN) << j;
        EXPECT_EQ(right->getGroundHeight(v2s16(0, j)), h) << j;
        EXPECT_EQ(map.getGroundHeight(v2s16(16, j)), h) << j;
    }
}

namespace {

// A blank map holding the sectors a test makes.
class LayoutMap : public BlankMap {
public:
    // Puts a ready-made sector in directly, so the test decides its heightmaps. An entry already
    // at that position would be replaced, so each position is to be added once.
    void addSector(ServerMapSector *sector) {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[sector->getPos()] = sector;
    }
};

// Sectors -2..2 around the origin in every layout a sector can have (missing, no heightmaps, one of 16,
// four of 8, four with one missing, four with one smaller than its place), with random heights (some
// unset), all marked as saved.
void addLayouts(LayoutMap &map, u32 seed) {
    // All choices are drawn from this one generator in a fixed order, so the same seed gives two
    // equal maps. A draw added for one map only would break the comparison.
    std::mt19937 rng(seed);
    for (s16 z = -2; z <= 2; z++)
        for (s16 x = -2; x <= 2; x++) {
            const u32 layout = rng() % 6;
            if (layout == 0)
                continue;
            const v2s16 p(x, z);
            // Split 0 means no heightmaps: the loop below does not run, and so 16 / split is not
            // reached with a zero.
            const u16 split = layout == 1 ? 0 : layout == 2 ? 1 : 2;
            ServerMapSector *sector = new ServerMapSector(&map, p, split);
            for (s16 i = 0; i < split * split; i++) {
                if (layout == 4 && i == 2)
                    continue;
                // Layout 5 makes the second heightmap 4 wide in a place of 8, so some columns of
                // the sector have no height behind them.
                const int size = layout == 5 && i == 1 ? 4 : 16 / split;
                // The position counts in heightmaps, not nodes: for sector (-1,0) with split 2, i
                // = 1 gives (-2,0) + (1,0) = (-1,0).
                auto *hm = new FixedHeightmap(map.wrapper(), p * (s16)split + v2s16(i % split, i / split), size);
                // Runs up to and including size, because a heightmap also stores the edge it
                // shares with the next one. Those copies get different random heights here, so
                // reading the wrong one shows up.
                for (s16 hz = 0; hz <= size; hz++)
                    for (s16 hx = 0; hx <= size; hx++)
                        hm->setGroundHeight(v2s16(hx, hz),
                                            rng() % 8 == 0 ? GROUND_HEIGHT_UNSET : (f32)(rng() % 1000) / 8);
                sector->setHeightmap(v2s16(i % split, i / split), hm);
            }
            // Cleared last, so that a flag set later comes from the test's own writes.
            sector->m_differs_from_disk = false;
            map.addSector(sector);
        }
}

// Every height of every heightmap of the sectors -2..2 and whether each sector changed.
std::vector<f32> layoutState(LayoutMap &map) {
    std::vector<f32> state;
    for (s16 z = -2; z <= 2; z++)
        for (s16 x = -2; x <= 2; x++) {
            auto *sector = static_cast<ServerMapSector *>(map.getSectorNoGenerateNoEx(v2s16(x, z)));
            if (sector == nullptr)
                continue;
            state.push_back(sector->m_differs_from_disk ? 1 : 0);
            const s16 split = sector->getHeightmapSplit();
            for (s16 i = 0; i < split * split; i++)
                if (FixedHeightmap *hm = sector->getHeightmap(v2s16(i % split, i / split)))
                    for (s16 hz = 0; hz <= hm->getBlockSize(); hz++)
                        for (s16 hx = 0; hx <= hm->getBlockSize(); hx++)
                            state.push_back(hm->getGroundHeight(v2s16(hx, hz)));
        }
    return state;
}

} // namespace

TEST(SectorHeights, GiveAndTakeTheHeightsAsTheMapDoes) {
    for (u32 seed = 1; seed <= 30; seed++) {
        LayoutMap through, direct;
        addLayouts(through, seed);
        addLayouts(direct, seed);
        // Made only after the layouts are in place.
        SectorHeights heights(through);
        std::mt19937 rng(seed * 7);
        for (int i = 0; i < 3000; i++) {
            // Columns of the sectors -3..2: some lie beyond every sector made.
            const v2s16 p((s16)(rng() % 96) - 48, (s16)(rng() % 96) - 48);
            // About a third of the steps write, so later reads also check what earlier writes left
            // in shared edges.
            if (rng() % 3 == 0) {
                const f32 y = (f32)(rng() % 1000) / 4;
                // The return values must agree as well, including for columns where no height can
                // be set.
                ASSERT_EQ(heights.setGroundHeightNoEx(p, y), direct.setGroundHeightNoEx(p, y))
                    << "seed " << seed << " at " << p.X << "," << p.Y;
            } else {
                ASSERT_EQ(heights.getGroundHeight(p), direct.getGroundHeight(p))
                    << "seed " << seed << " at " << p.X << "," << p.Y;
            }
        }
        // Catches what the reads may have missed: heights in edge copies, and sectors marked as
        // changed in one map only.
        EXPECT_EQ(layoutState(through), layoutState(direct)) << "seed " << seed;
    }
}
