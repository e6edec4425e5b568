/*
 * Checks the voxel boxes and the manipulators that store nodes in them, from box arithmetic up to
 * writing blocks back to a map. The VoxelArea tests pin down extents, volumes, indices and the
 * splitting of a box around a cut, on which the manipulators' storage rests. The plain manipulator
 * is grown with addArea and emerge, filled with setNode, and read back through getNode and
 * flagsAt. The map-backed one works on a BlankMap: emerge copies whole blocks in and blitBack
 * copies changed nodes out. Each test builds its own boxes, maps and manipulators, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <list>
#include <sstream>

#include "common/exceptions.h"
#include "test_voxel_util.h"
#include "world/map.h"
#include "support/blankmap.h"

namespace {

// A map manipulator with its box and flags open to the tests.
class TestMapVoxelManipulator : public MapVoxelManipulator {
public:
    using MapVoxelManipulator::flagsAt;
    using MapVoxelManipulator::m_area;
    using MapVoxelManipulator::MapVoxelManipulator;
};

} // namespace

TEST(VoxelArea, ExtentVolumeIndex) {
    VoxelArea empty;
    EXPECT_TRUE(empty.hasEmptyExtent());
    EXPECT_EQ(empty.getExtent(), v3s16(0, 0, 0));
    EXPECT_EQ(empty.getVolume(), 0);
    // An inverted box holds nothing, whatever the product of its extents.
    EXPECT_EQ(VoxelArea(v3s16(0, 0, 0), v3s16(-2, -2, 0)).getVolume(), 0);

    // Both edges are inclusive: -1 to 1, -2 to 2 and -3 to 3 give 3 x 5 x 7 = 105 positions.
    VoxelArea a(v3s16(-1, -2, -3), v3s16(1, 2, 3));
    EXPECT_EQ(a.getExtent(), v3s16(3, 5, 7));
    EXPECT_EQ(a.getVolume(), 105);
    // The index counts from MinEdge, X fastest, then Y, then Z. A step in Y skips a row of 3, a
    // step in Z a layer of 3 * 5 = 15, so the far corner is 2 + 4 * 3 + 6 * 15 = 104.
    EXPECT_EQ(a.index(v3s16(-1, -2, -3)), 0);
    EXPECT_EQ(a.index(v3s16(0, -2, -3)), 1);
    EXPECT_EQ(a.index(v3s16(-1, -1, -3)), 3);
    EXPECT_EQ(a.index(v3s16(-1, -2, -2)), 15);
    EXPECT_EQ(a.index(v3s16(1, 2, 3)), 104);
    // The whole coordinate range along one axis does not overflow.
    VoxelArea wide(v3s16(-32768, 0, 0), v3s16(32767, 1, 0));
    // 65536 * 2 * 1; the X extent alone no longer fits in an s16.
    EXPECT_EQ(wide.getVolume(), 131072);
    EXPECT_EQ(wide.index(v3s16(32767, 1, 0)), 131071);

    // Growing an empty box takes over the other box unchanged. Growing by a box that lies apart
    // gives the bounding box of both: X runs on to 6 across the gap at 2 to 4.
    VoxelArea grown = empty;
    grown.addArea(a);
    EXPECT_EQ(grown, a);
    grown.addArea(VoxelArea(v3s16(5, 0, 0), v3s16(6, 0, 0)));
    EXPECT_EQ(grown, VoxelArea(v3s16(-1, -2, -3), v3s16(6, 2, 3)));
    grown.addArea(empty);
    EXPECT_EQ(grown, VoxelArea(v3s16(-1, -2, -3), v3s16(6, 2, 3)));
    EXPECT_TRUE(grown.contains(a));
    EXPECT_TRUE(grown.contains(empty));
    EXPECT_FALSE(a.contains(grown));
    EXPECT_FALSE(a.contains(v3s16(2, 0, 0)));
}

// Boxes of more than 2^31 positions: their volumes and the indices of their far corners are exact.
TEST(VoxelArea, VolumeAndIndexOfHugeBoxesDoNotWrap) {
    const struct {
        VoxelArea area;
        s64 volume;
    } cases[] = {
        // Two places 1000 blocks apart on X and Z, one block high: 16016 x 16 x 16016 nodes.
        {VoxelArea(v3s16(0, -16, 0), v3s16(16015, -1, 16015)), (s64)16016 * 16 * 16016},
        {VoxelArea(v3s16(-2048, 0, -2048), v3s16(2047, 255, 2047)), (s64)4096 * 256 * 4096},
        // The whole coordinate range.
        {VoxelArea(v3s16(-32768, -32768, -32768), v3s16(32767, 32767, 32767)), (s64)1 << 48},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.area.getVolume(), c.volume);
        EXPECT_EQ(c.area.index(c.area.MinEdge), 0);
        EXPECT_EQ(c.area.index(c.area.MaxEdge), c.volume - 1);
        // For the whole coordinate range the extent of 65536 is 0 in an s16. Then e.X - 1 is -1,
        // and 32767 + 1 comes round to -32768, which is MinEdge.X again, so last_row is still the
        // start of the last row. The expected row length below is computed in s64 and stays 65536.
        v3s16 e = c.area.getExtent();
        v3s16 last_row = c.area.MaxEdge - v3s16(e.X - 1, 0, 0);
        EXPECT_EQ(c.area.index(last_row), c.volume - ((s64)c.area.MaxEdge.X - c.area.MinEdge.X + 1));
    }
}

// Growing beyond the most a manipulator holds is refused before anything is allocated, and what is held
// stays as it was; water in reach still works.
TEST(VoxelManipulator, GrowingBeyondTheVolumeLimitIsRefused) {
    const struct {
        const char *name;
        s64 max_volume;
        // The limit counts the bounding box of the held block and this one, so even a single far
        // position is refused. In the last case one layer of 16 x 16 would make 4096 + 256 = 4352
        // positions, one more than the limit of 4351.
        VoxelArea far_area;
    } cases[] = {
        {"two blocks 1000 blocks apart", VoxelManipulator::MAX_VOLUME,
         VoxelArea(v3s16(16000, 0, 16000), v3s16(16015, 15, 16015))},
        {"the far corner of the coordinate range", VoxelManipulator::MAX_VOLUME,
         VoxelArea(v3s16(32767, 32767, 32767))},
        {"just past a small limit", 4096 + 16 * 16 - 1, VoxelArea(v3s16(0, 0, 16), v3s16(15, 0, 16))},
    };
    for (const auto &c : cases) {
        TestVoxelManipulator v;
        v.m_max_volume = c.max_volume;
        const VoxelArea held(v3s16(0, 0, 0), v3s16(15, 15, 15));
        v.emerge(held);
        v.setNode(v3s16(1, 2, 3), MapNode(CONTENT_WATER, 0, 2));
        // Caught by hand instead of with EXPECT_THROW, so that the message can be compared too.
        try {
            v.addArea(c.far_area);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (ProcessingLimitException &e) {
            EXPECT_STREQ(e.what(), "VoxelManipulator: volume limit reached") << c.name;
        }
        EXPECT_EQ(v.m_area, held) << c.name;
        EXPECT_EQ(v.getNode(v3s16(1, 2, 3)), MapNode(CONTENT_WATER, 0, 2)) << c.name;
        // Reading outside the box tries to grow it first, so the read meets the same limit and
        // does not end in InvalidPositionException.
        EXPECT_THROW(v.getNode(c.far_area.MaxEdge), ProcessingLimitException) << c.name;
    }
    // Up to the limit is fine.
    TestVoxelManipulator v;
    // The limit is inclusive: the same layer that failed at 4351 fits at 4352.
    v.m_max_volume = 4096 + 16 * 16;
    v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)));
    v.addArea(VoxelArea(v3s16(0, 0, 16), v3s16(15, 0, 16)));
    EXPECT_EQ(v.m_area.getVolume(), 4096 + 16 * 16);
}

TEST(VoxelArea, Diff) {
    const VoxelArea cube(v3s16(-1, -1, -1), v3s16(1, 1, 1));
    const struct {
        VoxelArea whole, cut;
        // The number of pieces left around the cut, at most one for each side. A cut in the middle
        // of the cube leaves 6 pieces with 27 - 1 = 26 positions; a cut flush with five sides
        // leaves one slab of 3 x 3 x 1 = 9.
        size_t boxes;
        s32 volume;
    } cases[] = {
        {cube, VoxelArea(v3s16(0, 0, 0), v3s16(0, 0, 0)), 6, 26},
        {cube, VoxelArea(), 1, 27},
        {cube, cube, 0, 0},
        {cube, VoxelArea(v3s16(-1, -1, -1), v3s16(1, 1, 0)), 1, 9},
        {cube, VoxelArea(v3s16(1, -1, -1), v3s16(1, 1, 1)), 1, 18},
        {VoxelArea(), VoxelArea(), 0, 0},
        // At the end of the coordinate range nothing wraps around.
        {VoxelArea(v3s16(0, 0, 32765), v3s16(1, 1, 32767)), VoxelArea(v3s16(0, 0, 32767), v3s16(1, 1, 32767)),
         1, 8},
    };
    for (const auto &c : cases) {
        std::list<VoxelArea> list;
        c.whole.diff(c.cut, list);
        EXPECT_EQ(list.size(), c.boxes) << c.cut.MinEdge << c.cut.MaxEdge;
        // A position left out or covered twice shows in the summed volume; the checks inside the
        // loop keep the pieces within the whole and off the cut.
        s32 volume = 0;
        for (const VoxelArea &b : list) {
            volume += b.getVolume();
            EXPECT_TRUE(c.whole.contains(b));
            if (c.cut.hasEmptyExtent())
                continue;
            // These s16 counters end only for pieces whose MaxEdge is below 32767. The case at the
            // end of the range keeps to that: its cut takes Z 32767 and the piece is Z 32765 to
            // 32766.
            for (s16 z = b.MinEdge.Z; z <= b.MaxEdge.Z; z++)
                for (s16 y = b.MinEdge.Y; y <= b.MaxEdge.Y; y++)
                    for (s16 x = b.MinEdge.X; x <= b.MaxEdge.X; x++) {
                        EXPECT_FALSE(c.cut.contains(v3s16(x, y, z)));
                    }
        }
        EXPECT_EQ(volume, c.volume) << c.cut.MinEdge << c.cut.MaxEdge;
    }
}

TEST(VoxelAreaDeathTest, DiffOfAreaNotContained) {
    VoxelArea a(v3s16(0, 0, 0), v3s16(1, 1, 1));
    std::list<VoxelArea> list;
    // The cut has to lie within the box, and (2,2,2) sticks out. The pattern is a regular
    // expression matched against the error output of the dying process, hence the escaped
    // brackets.
    EXPECT_DEATH(a.diff(VoxelArea(v3s16(1, 1, 1), v3s16(2, 2, 2)), list), "contains\\(a\\)");
}

TEST(VoxelManipulator, ReadWriteAndGrow) {
    TestVoxelManipulator v;
    // Writing to an empty manipulator grows the box to hold just this position.
    v.setNode(v3s16(-1, 0, -1), MapNode(2));
    EXPECT_EQ(v.getNode(v3s16(-1, 0, -1)).d, 2);
    {
        LogCapture log;
        // The read grows the box to X -1 to 0, which is why the logged index is 1. A plain
        // manipulator has no source to load from, so the position is marked inexistent and the
        // read fails.
        EXPECT_THROW(v.getNode(v3s16(0, 0, -1)), InvalidPositionException);
        EXPECT_EQ(log.text(),
                  "EXCEPT: VoxelManipulator::getNode(): p=(0,0,-1), index=1, flags=2 is inexistent\n");
    }

    v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 1, 1)));
    EXPECT_EQ(v.m_area, VoxelArea(v3s16(-1, -1, -1), v3s16(1, 1, 1)));
    EXPECT_EQ(v.getNode(v3s16(-1, 0, -1)).d, 2);
    // addArea only makes room and leaves new positions not loaded. It is the getNode below that
    // tries to load this one and turns the mark into VOXEL_INEXISTENT.
    EXPECT_EQ(v.flagsAt(v3s16(0, 1, 1)), VOXEL_NOT_LOADED);
    try {
        v.getNode(v3s16(0, 1, 1));
        ADD_FAILURE() << "no exception";
    } catch (InvalidPositionException &e) {
        EXPECT_STREQ(e.what(), "VoxelManipulator: getNode: inexistent");
    }
    // The inexistent mark survives growing; a stored node clears it.
    v.addArea(VoxelArea(v3s16(-2, -1, -1), v3s16(1, 1, 1)));
    EXPECT_EQ(v.flagsAt(v3s16(0, 1, 1)), VOXEL_INEXISTENT);
    v.setNode(v3s16(0, 1, 1), MapNode(CONTENT_MUD, 1, 2));
    EXPECT_EQ(v.getNode(v3s16(0, 1, 1)), MapNode(CONTENT_MUD, 1, 2));
    EXPECT_EQ(v.flagsAt(v3s16(0, 1, 1)), 0);

    // An area already held changes nothing.
    MapNode *data = v.m_data;
    v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
    v.addArea(VoxelArea());
    // The same pointer shows that no new node array was made.
    EXPECT_EQ(v.m_data, data);
    EXPECT_EQ(v.m_area, VoxelArea(v3s16(-2, -1, -1), v3s16(1, 1, 1)));

    v.clearFlag(VOXEL_INEXISTENT | VOXEL_FLOWED);
    // The failed read near the top had marked this position inexistent. The next one was never
    // read or written, and its VOXEL_NOT_LOADED is not in the cleared mask.
    EXPECT_EQ(v.flagsAt(v3s16(0, 0, -1)), 0);
    EXPECT_EQ(v.flagsAt(v3s16(1, 1, 0)), VOXEL_NOT_LOADED);

    v.clear();
    EXPECT_TRUE(v.m_area.hasEmptyExtent());
    EXPECT_EQ(v.m_data, nullptr);
}

TEST(VoxelManipulator, Print) {
    TestVoxelManipulator v;
    v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(2, 2, 1)));
    const struct {
        v3s16 p;
        MapNode n;
    } nodes[] = {
        {{0, 0, 0}, MapNode(CONTENT_STONE)},        {{1, 0, 0}, MapNode(CONTENT_WATER, 0, 3)},
        {{2, 0, 0}, MapNode(CONTENT_AIR)},          {{0, 1, 0}, MapNode(CONTENT_TORCH)},
        {{1, 1, 0}, MapNode(CONTENT_WATER, 0, 12)}, {{2, 1, 0}, MapNode(CONTENT_ENDLESS_WATER, 0, 1)},
        {{0, 2, 0}, MapNode(CONTENT_GRASS)},        {{1, 2, 0}, MapNode(CONTENT_MESE)},
        {{2, 2, 0}, MapNode(CONTENT_WOOD)},         {{0, 2, 1}, MapNode(CONTENT_CLOUD)},
    };
    for (const auto &n : nodes)
        v.setNode(n.p, n.n);
    // Nothing can be loaded here, so this position becomes inexistent and prints as I, while the
    // untouched ones print as N.
    v.emerge(VoxelArea(v3s16(0, 1, 1)));

    const struct {
        int mode;
        // Rows go from high Y to low, with one group of columns for each Z. As material, wood, air
        // and cloud print as X and the others here as a digit. As water pressure, 3 prints as a
        // digit and 12 as w, air and torch are blank, and the remaining loaded nodes are #.
        const char *picture;
    } cases[] = {
        {PRINT_MATERIAL, "^     17X XNN \n|     329 INN \ny x-> 02X NNN \n"},
        {PRINT_WATER_PRESSURE, "^     ### #NN \n|      w# INN \ny x-> #3  NNN \n"},
        {0, "^     XXX XNN \n|     XXX INN \ny x-> XXX NNN \n"},
    };
    for (const auto &c : cases) {
        std::ostringstream os;
        v.print(os, (VoxelPrintMode)c.mode);
        EXPECT_EQ(os.str(), std::string("size: 3x3x2 offset: (0,0,0)\n") + c.picture) << c.mode;
    }

    // No margin when the picture is at most two wide or high.
    TestVoxelManipulator small;
    small.setNode(v3s16(-5, 7, 1), MapNode(CONTENT_MUD));
    std::ostringstream os;
    small.print(os, PRINT_MATERIAL);
    EXPECT_EQ(os.str(), "size: 1x1x1 offset: (-5,7,1)\n8 \n");
}

TEST(MapVoxelManipulator, EmergeLoadsWholeBlocksOnce) {
    BlankMap map;
    MapBlock *b0 = map.makeBlock(v3s16(0, 0, 0));
    MapBlock *b1 = map.makeBlock(v3s16(1, 0, 0));
    MapBlock *bneg = map.makeBlock(v3s16(-1, 0, 0));
    map.makeDummyBlock(v3s16(0, -1, 0));
    MapNode n(CONTENT_WATER, 0x12, 5);
    // Block positions are relative: (0,15,0) in b1 is (16,15,0) on the map, and (15,0,0) in bneg
    // is (-1,0,0).
    b0->setNode(v3s16(5, 5, 5), n);
    b1->setNode(v3s16(0, 15, 0), n);
    bneg->setNode(v3s16(15, 0, 0), n);

    TestMapVoxelManipulator v(&map);
    TestMapVoxelManipulator *tv = &v;
    v.emerge(VoxelArea(v3s16(5, 5, 5)));
    EXPECT_EQ(tv->m_area, VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)));
    EXPECT_EQ(v.getNode(v3s16(5, 5, 5)), n);
    EXPECT_EQ(v.getNode(v3s16(0, 0, 0)), MapNode());

    // Negative coordinates round down to whole blocks.
    v.emerge(VoxelArea(v3s16(-1, 0, 0)));
    EXPECT_EQ(tv->m_area, VoxelArea(v3s16(-16, 0, 0), v3s16(15, 15, 15)));
    EXPECT_EQ(v.getNode(v3s16(-1, 0, 0)), n);

    // A block already loaded is not loaded again.
    MapNode other(CONTENT_MESE);
    b0->setNode(v3s16(5, 5, 5), other);
    // The request touches blocks 0 to 1 on X and -1 to 1 on Y. Together with block -1 on X, held
    // already, the box becomes -16 to 31 on both axes.
    v.emerge(VoxelArea(v3s16(15, -1, 5), v3s16(16, 16, 5)));
    EXPECT_EQ(tv->m_area, VoxelArea(v3s16(-16, -16, 0), v3s16(31, 31, 15)));
    // Still the old node: the map was changed after b0 had been copied in.
    EXPECT_EQ(v.getNode(v3s16(5, 5, 5)), n);
    EXPECT_EQ(v.getNode(v3s16(16, 15, 0)), n);
    // Missing blocks and placeholders are inexistent; blocks outside the request stay unloaded.
    const struct {
        v3s16 p;
        u8 flags;
    } cases[] = {
        {{0, 16, 0}, VOXEL_INEXISTENT},
        {{31, 31, 15}, VOXEL_INEXISTENT},
        {{0, -1, 0}, VOXEL_INEXISTENT},
        {{16, -16, 0}, VOXEL_INEXISTENT},
        {{-16, -16, 0}, VOXEL_NOT_LOADED},
        {{-16, 16, 0}, VOXEL_NOT_LOADED},
        {{20, 3, 3}, 0},
        {{-3, 3, 3}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tv->flagsAt(c.p), c.flags) << c.p;
    EXPECT_THROW(v.getNode(v3s16(0, -1, 0)), InvalidPositionException);

    // Clearing also forgets which blocks were loaded, so the next emerge copies b0 afresh and
    // brings in the changed node.
    v.clear();
    EXPECT_TRUE(tv->m_area.hasEmptyExtent());
    v.emerge(VoxelArea(v3s16(5, 5, 5)));
    EXPECT_EQ(v.getNode(v3s16(5, 5, 5)), other);
}

TEST(MapVoxelManipulator, BlitBackReportsChangedBlocks) {
    BlankMap map;
    MapBlock *blocks[3] = {map.makeBlock(v3s16(0, 0, 0)), map.makeBlock(v3s16(1, 0, 0)),
                           map.makeBlock(v3s16(0, 0, 1))};
    MapVoxelManipulator v(&map);
    {
        std::map<v3s16, MapBlock *> modified;
        v.blitBack(modified);
        EXPECT_TRUE(modified.empty());
    }
    // Coordinate 16 reaches into the second block on each axis, so eight blocks are asked for, of
    // which three exist.
    v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(16, 16, 16)));
    for (MapBlock *b : blocks)
        b->resetChangedFlag();

    v.setNode(v3s16(3, 4, 5), MapNode(CONTENT_WATER, 0, 2)); // content changed
    v.setNode(v3s16(20, 1, 1), MapNode(CONTENT_AIR, 0, 7));  // pressure byte only
    v.setNode(v3s16(1, 1, 17), MapNode(CONTENT_AIR, 0, 0));  // written, but the same bytes
    v.setNode(v3s16(1, 17, 1), MapNode(CONTENT_STONE));      // in a missing block: skipped

    std::map<v3s16, MapBlock *> modified;
    modified[v3s16(5, 5, 5)] = nullptr; // earlier entries stay
    v.blitBack(modified);
    std::map<v3s16, MapBlock *> expected = {
        {v3s16(0, 0, 0), blocks[0]}, {v3s16(1, 0, 0), blocks[1]}, {v3s16(5, 5, 5), nullptr}};
    // blocks[2] is not listed although a node in it was written, because that node equals the one
    // in the map.
    EXPECT_EQ(modified, expected);
    EXPECT_EQ(map.getNode(v3s16(3, 4, 5)), MapNode(CONTENT_WATER, 0, 2));
    EXPECT_EQ(map.getNode(v3s16(20, 1, 1)), MapNode(CONTENT_AIR, 0, 7));
    EXPECT_TRUE(blocks[0]->getChangedFlag());
    EXPECT_TRUE(blocks[1]->getChangedFlag());
    EXPECT_FALSE(blocks[2]->getChangedFlag());
    // The write-back creates no blocks for nodes that have none.
    EXPECT_FALSE(map.isValidPosition(v3s16(1, 17, 1)));

    // A second write-back finds nothing left to change.
    modified.clear();
    // The manipulator still holds the nodes it wrote, but the map now has the same ones.
    v.blitBack(modified);
    EXPECT_TRUE(modified.empty());
}
