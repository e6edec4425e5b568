/*
 * Checks block generation from small to large: the node chosen for one cell, then caves and veins,
 * then whole blocks emerged through GenMap with objects that may span several blocks. Much of it
 * rests on rand(): a test seeds, runs the code, then replays the seed to compare the result and
 * the position in the random stream, so a changed number or order of draws fails even if the nodes
 * look right. Tests that need known heights lay flat sectors first, because emergeSector returns a
 * registered sector instead of generating one.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

#include "common/utility.h"
#include "genmap.h"
#include "support/testutil.h"
#include "world/mapblockobject.h"

namespace {

// Accepts what generation may turn a stone cell into: ore, or cave air, which is dark (param 0).
// Sunlit air has param 15 and is refused.
bool isStoneLike(const MapNode &n) {
    return n.d == CONTENT_STONE || n.d == CONTENT_MESE || n.d == CONTENT_COALSTONE ||
           (n.d == CONTENT_AIR && n.param == 0);
}

// The tunnels of carveCaves cell by cell, every step of every segment: the cells (dx, dy, dz) around the
// step with dz in -(r / 2)..r - r / 2 - 1, dx in -w..w - 1 for w = r - |dz| and |dy| <= r - |dx| - 1, cut
// to the block.
void carveCavesCellByCell(v3f start, CaveMask &mask) {
    // This is the slow reference for carveCaves, so it must use up rand() in the same way: Z, Y,
    // X, then the radius, for each segment.
    v3f c = start;
    for (int segment = 0; segment < 3; segment++) {
        v3f e;
        e.Z = (f32)(rand() % 15) + 0.5f;
        e.Y = (f32)(rand() % 15) + 0.5f;
        e.X = (f32)(rand() % 15) + 0.5f;
        // The radius is 0 to 4. With 0 the dz loop runs from 0 to -1, so the segment carves
        // nothing but has still made its four draws.
        s32 r = rand() % 5;
        // t is an f32 that gathers rounding error with each step. Computing it as step * 0.04
        // could move a position across a whole number and so change which cells are cut.
        for (f32 t = 0; t < 1.0; t += 0.04) {
            const s32 kx = (s32)(c.X + t * (e.X - c.X)), ky = (s32)(c.Y + t * (e.Y - c.Y)),
                      kz = (s32)(c.Z + t * (e.Z - c.Z));
            // The range is lopsided for an even r: r = 4 gives dz -2..1 with w = 2, 3, 4, 3.
            for (s32 dz = -(r / 2); dz <= r - r / 2 - 1; dz++) {
                const s32 w = r - std::abs(dz);
                // At dz = 0 the first column is empty: for r = 4 and dx = -4, dy would run from 1
                // to -1.
                for (s32 dx = -w; dx <= w - 1; dx++)
                    for (s32 dy = -(r - std::abs(dx) - 1); dy <= r - std::abs(dx) - 1; dy++) {
                        const s32 x = kx + dx, y = ky + dy, z = kz + dz;
                        // Tunnels may start at coordinate 16 or pass close to a face, so cells
                        // outside the block are dropped before the index is computed.
                        if (x >= 0 && x < 16 && y >= 0 && y < 16 && z >= 0 && z < 16)
                            mask.set(caveMaskIndex(x, y, z));
                    }
            }
        }
        // The next segment starts where this one ended, which joins the three into one tunnel.
        c = e;
    }
}

} // namespace

TEST(BlockGen, GroundNodesOfAColumn) {
    // Surface 3, slope 0 (mud 5): stone to -2, mud -1..2, grass at 3, sunlit air above.
    // Surface -4: stone to -9, mud -8..-4, water -3..-1 lit 11, 12, 13, sunlit air from 0.
    const struct {
        s32 surface, y;
        MapNode node;
    } cases[] = {
        {3, -3, MapNode(CONTENT_STONE)},       {3, -2, MapNode(CONTENT_STONE)},
        {3, -1, MapNode(CONTENT_MUD)},         {3, 2, MapNode(CONTENT_MUD)},
        {3, 3, MapNode(CONTENT_GRASS)},        {3, 4, MapNode(CONTENT_AIR, 15)},
        {3, 100, MapNode(CONTENT_AIR, 15)},    {-4, -9, MapNode(CONTENT_STONE)},
        {-4, -8, MapNode(CONTENT_MUD)},        {-4, -4, MapNode(CONTENT_MUD)},
        {-4, -3, MapNode(CONTENT_WATER, 11)},  {-4, -2, MapNode(CONTENT_WATER, 12)},
        {-4, -1, MapNode(CONTENT_WATER, 13)},  {-4, 0, MapNode(CONTENT_AIR, 15)},
        {-40, -14, MapNode(CONTENT_WATER, 0)}, {-40, -13, MapNode(CONTENT_WATER, 1)},
        {0, 0, MapNode(CONTENT_GRASS)},        {-1, -1, MapNode(CONTENT_MUD)},
    };
    for (const auto &c : cases) {
        // The third argument is the highest stone level: surface 3 less mud 5 gives -2, so y = -2
        // is stone and y = -1 is mud. Water light is 14 + y, down to 0 at y = -14.
        MapNode n = getGroundNode(c.y, c.surface, c.surface - getMudDepth(0), false, CONTENT_WATER);
        EXPECT_EQ(n, c.node) << "surface " << c.surface << " y " << c.y << ": got " << (int)n.d << "/"
                             << (int)n.param;
    }
    // With the cave flag set, a cell at or below the stone level -2 becomes dark air.
    EXPECT_EQ(getGroundNode(-20, 3, -2, true, CONTENT_WATER), MapNode(CONTENT_AIR, 0));
    EXPECT_EQ(getGroundNode(1, 3, -2, true, CONTENT_WATER), MapNode(CONTENT_MUD)); // caves only in stone
    EXPECT_EQ(getGroundNode(-1, -4, -9, false, CONTENT_ENDLESS_WATER), MapNode(CONTENT_ENDLESS_WATER, 13));
}

TEST(BlockGen, MudDepthFallsWithSlope) {
    const struct {
        f32 slope;
        s16 mud;
    } cases[] = {{0, 5}, {0.59f, 5}, {0.9f, 3}, {1.19f, 2}, {1.21f, 0}, {10, 0}};
    // Between slopes 1.19 and 1.21 the depth drops from 2 straight to 0.
    for (const auto &c : cases)
        EXPECT_EQ(getMudDepth(c.slope), c.mud) << c.slope;
}

TEST(BlockGen, CoalValueClampsTheSetting) {
    const struct {
        f32 amount;
        u16 cv;
    } cases[] = {{1, 30}, {0.5f, 15}, {0.02f, 0}, {0, 0}, {-3, 0}, {1e9f, 65535}, {NAN, 0}};
    // The setting is scaled by 30 and cut to a whole number: 0.02 gives 0.6 and so 0. Negative
    // values and NAN give 0, and huge ones stop at the u16 maximum.
    for (const auto &c : cases)
        EXPECT_EQ(getCoalValue(c.amount), c.cv) << c.amount;
}

TEST(BlockGen, CaveStartIsNextToTheLastAirOnTheFaces) {
    GenMap map;
    map.addFlatSector(v2s16(0, 0), 100);
    map.addFlatSector(v2s16(-1, 0), 100);
    map.addFlatSector(v2s16(0, 1), 100);
    auto fillStone = [&](v3s16 bp) {
        MapBlock *b = map.sector(v2s16(bp.X, bp.Z))->createBlankBlock(bp.Y);
        for (u32 i = 0; i < MapBlock::nodecount; i++)
            b->getData()[i] = MapNode(CONTENT_STONE);
        return b;
    };
    // No neighbours at all: the origin.
    EXPECT_EQ(findCaveStart(&map, v3s16(0, 0, 0)), v3f(0, 0, 0));

    MapBlock *north = fillStone(v3s16(0, 0, 1)); // the face at z = 16
    MapNode air(CONTENT_AIR);
    north->setNode(v3s16(3, 4, 0), air);
    north->setNode(v3s16(2, 9, 0), air); // later in the scan (y outer): this one wins
    // The start is one past the air cell along the face, (2, 9) to (3, 10), and z = 15 is the
    // layer just inside the block.
    EXPECT_EQ(findCaveStart(&map, v3s16(0, 0, 0)), v3f(3, 10, 15));

    MapBlock *west = fillStone(v3s16(-1, 0, 0)); // the face at x = -1, scanned after z = 16
    west->setNode(v3s16(15, 1, 7), air);
    // Air at y = 1, z = 7 gives (2, 8) by the same step of one, now at x = 0. The west face is
    // scanned later, so it overrides the north one.
    EXPECT_EQ(findCaveStart(&map, v3s16(0, 0, 0)), v3f(0, 2, 8));

    // A dummy neighbour counts as missing.
    map.sector(v2s16(-1, 0))->removeBlock(west);
    delete west;
    // The old block had to be removed first so that its place in the sector is free for the dummy.
    map.sector(v2s16(-1, 0))->insertBlock(new MapBlock(&map, v3s16(-1, 0, 0), true));
    EXPECT_EQ(findCaveStart(&map, v3s16(0, 0, 0)), v3f(3, 10, 15));
}

TEST(BlockGen, CavesDrawFourTimesPerSegment) {
    // Three segments with four draws each, for Z, Y, X and the radius.
    EXPECT_EQ(countDraws([] {
                  CaveMask mask;
                  carveCaves(v3f(0, 0, 0), mask);
              }),
              12);
}

TEST(BlockGen, CavesClearTheCellsOfEveryTunnelStep) {
    // Starts where findCaveStart puts them (next to a face, or the origin) and anywhere in the block.
    std::vector<v3f> starts = {v3f(0, 0, 0), v3f(16, 16, 15), v3f(0, 1, 8), v3f(15, 16, 16), v3f(7, 3, 0)};
    // The factors share no divisor with 17, so each coordinate takes all the values 0 to 16,
    // including 16, which is just outside the block.
    for (int i = 0; i < 20; i++)
        starts.push_back(v3f((f32)(i * 7 % 17), (f32)(i * 11 % 17), (f32)(i * 5 % 17)));
    int carved = 0;
    for (unsigned seed = 1; seed <= 100; seed++)
        for (v3f start : starts) {
            CaveMask mask, reference;
            srand(seed);
            carveCaves(start, mask);
            const int next = rand();
            srand(seed);
            carveCavesCellByCell(start, reference);
            // Both runs began from the same seed, so equal next values show that they made the
            // same number of draws.
            ASSERT_EQ(next, rand()) << "seed " << seed;
            for (u32 row = 0; row < 256; row++)
                ASSERT_EQ(mask.rows[row], reference.rows[row]) << "seed " << seed << " row " << row;
            carved += mask.rows[100] != 0;
        }
    // Two empty masks would also compare equal. Requiring row 100 to be cut in more than 100 of
    // the 2500 runs shows that real tunnels were compared.
    EXPECT_GT(carved, 100);
}

TEST(BlockGen, VeinReplacesOneStoneInEightDrawingOncePerStone) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        block.getData()[i] = MapNode(CONTENT_STONE);
    // Far enough from the faces that all 26 neighbours lie inside the block.
    const v3s16 centre(5, 6, 7);
    MapNode mud(CONTENT_MUD);
    block.setNode(centre + g_26dirs[3], mud); // not stone: no draw, never replaced

    srand(99);
    // 26 values for the centre and its 25 stone neighbours, plus the one that rand() must return
    // next.
    std::vector<int> draws(27);
    for (int &d : draws)
        d = rand();
    srand(99);
    addVein(&block, centre, CONTENT_MESE);

    // The cells are listed in the order they are drawn for: the centre, then g_26dirs without the
    // mud cell. Cell i therefore belongs to draws[i].
    std::vector<v3s16> cells{centre};
    for (int i = 0; i < 26; i++)
        if (i != 3)
            cells.push_back(centre + g_26dirs[i]);
    for (size_t i = 0; i < cells.size(); i++)
        EXPECT_EQ(block.getNode(cells[i]).d, draws[i] % 8 == 0 ? CONTENT_MESE : CONTENT_STONE) << cells[i];
    EXPECT_EQ(block.getNode(centre + g_26dirs[3]).d, CONTENT_MUD);
    EXPECT_EQ(rand(), draws[26]) << "one draw per stone cell";
}

TEST(BlockGen, GeneratedColumnsFollowTheSurface) {
    const struct {
        f32 height;
        s16 block_y;
        bool endless;
    } cases[] = {
        {3.5f, 0, false}, {3.5f, -1, false}, {-4.2f, -1, false}, {-4.2f, -1, true}, {20.0f, 1, true}};
    for (const auto &c : cases) {
        GenMap map;
        map.m_block_params.endless_water = c.endless;
        map.addFlatSector(v2s16(0, 0), c.height);
        MapBlock *block = map.emerge(v3s16(0, c.block_y, 0));
        // The cast cuts towards zero, so -4.2 gives surface -4, not -5.
        const s32 surface = (s32)c.height;
        const u8 water = c.endless ? CONTENT_ENDLESS_WATER : CONTENT_WATER;
        for (s16 z = 0; z < 16; z++)
            for (s16 y = 0; y < 16; y++)
                for (s16 x = 0; x < 16; x++) {
                    s32 wy = c.block_y * 16 + y;
                    MapNode want = getGroundNode(wy, surface, surface - 5, false, water);
                    MapNode got = block->getNode(v3s16(x, y, z));
                    // Caves and veins change stone at random, so stone cells are checked loosely.
                    // Everything else must match exactly, light included.
                    if (want.d == CONTENT_STONE)
                        EXPECT_TRUE(isStoneLike(got)) << c.height << " " << v3s16(x, wy, z);
                    else
                        ASSERT_EQ(got, want) << c.height << " " << v3s16(x, wy, z);
                }
        EXPECT_TRUE(block->getChangedFlag());
        EXPECT_EQ(map.m_lighting_invalidated.count(block->getPos()), 1u) << c.height;
        EXPECT_EQ(map.getBlockNoCreate(block->getPos()), block);
    }
}

TEST(BlockGen, UndergroundBlockGetsExactlyOneRatAndSkyBlockNothing) {
    GenMap map;
    map.addFlatSector(v2s16(0, 0), 16.0f);
    MapBlock *below = map.emerge(v3s16(0, 0, 0)); // top 15 <= lowest surface 16
    EXPECT_TRUE(below->getIsUnderground());
    EXPECT_EQ(below->m_objects.getCount(), 1u);
    std::vector<DistanceSortedObject> objs;
    // The radius is far larger than a block, so distance leaves nothing out.
    below->m_objects.getObjects(v3f(0, 0, 0), 1000, objs);
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].obj->getTypeId(), MAPBLOCKOBJECT_TYPE_RAT);

    MapBlock *surface = map.emerge(v3s16(0, 1, 0)); // holds the surface at 16
    EXPECT_FALSE(surface->getIsUnderground());
    EXPECT_EQ(surface->m_objects.getCount(), 0u);

    MapBlock *sky = map.emerge(v3s16(0, 2, 0)); // bottom 32 is above every surface
    EXPECT_EQ(sky->m_objects.getCount(), 0u);
    // Open sky is already fully lit and is not queued for relighting.
    EXPECT_EQ(map.m_lighting_invalidated.count(v3s16(0, 2, 0)), 0u);
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        ASSERT_EQ(sky->getData()[i], MapNode(CONTENT_AIR, 15));
}

TEST(BlockGen, TreeWaitsUntilItsAreaExists) {
    GenMap map;
    ServerMapSector *sector = map.addFlatSector(v2s16(0, 0), 13.0f);
    (*sector->m_objects)[v3s16(5, 14, 6)] = SECTOR_OBJECT_TREE; // area y 14..18: blocks 0 and 1
    (*sector->m_objects)[v3s16(9, 14, 9)] = SECTOR_OBJECT_BUSH;

    map.emerge(v3s16(0, 0, 0));
    EXPECT_EQ(sector->m_objects->count(v3s16(5, 14, 6)), 1u) << "block 1 is missing";
    EXPECT_EQ(sector->m_objects->count(v3s16(9, 14, 9)), 0u) << "the bush fits in block 0";
    EXPECT_EQ(map.getNode(v3s16(9, 14, 9)).d, CONTENT_LEAVES);

    // A dummy (disk-only request) does not complete the area either.
    MapBlock *dummy = map.emerge(v3s16(0, 1, 0), true);
    EXPECT_TRUE(dummy->isDummy());
    // Emerging any block of the sector tries its pending objects again, so this shows that the
    // dummy in block 1 does not count as present.
    map.emerge(v3s16(0, -1, 0));
    EXPECT_EQ(sector->m_objects->count(v3s16(5, 14, 6)), 1u);

    // Cleared so that the checks below see just what the last emerge reports.
    map.m_changed.clear();
    map.m_lighting_invalidated.clear();
    MapBlock *top = map.emerge(v3s16(0, 1, 0));
    // The dummy itself is filled in, so pointers to it stay valid.
    EXPECT_EQ(top, dummy) << "generated in place";
    EXPECT_FALSE(top->isDummy());
    EXPECT_TRUE(sector->m_objects->empty());
    for (s16 y = 14; y <= 17; y++)
        EXPECT_EQ(map.getNode(v3s16(5, y, 6)).d, CONTENT_TREE) << y;
    for (s16 z = 5; z <= 7; z++)
        for (s16 x = 4; x <= 6; x++) {
            EXPECT_EQ(map.getNode(v3s16(x, 18, z)).d, CONTENT_LEAVES);
            // At y = 17 the middle of the crown is still trunk, checked above.
            if (x != 5 || z != 6) {
                EXPECT_EQ(map.getNode(v3s16(x, 17, z)).d, CONTENT_LEAVES);
            }
        }
    EXPECT_EQ(map.m_changed.size(), 2u);
    // The tree's lower trunk is written into block 0 although block 1 was requested, so block 0
    // has to be reported as well.
    EXPECT_EQ(map.m_changed.count(v3s16(0, 0, 0)), 1u);
    EXPECT_EQ(map.m_lighting_invalidated.count(v3s16(0, 0, 0)), 1u);
    EXPECT_EQ(map.m_lighting_invalidated.count(v3s16(0, 1, 0)), 1u);
}

TEST(BlockGen, DiskOnlyRequestGivesARegisteredDummy) {
    GenMap map;
    map.addFlatSector(v2s16(0, 0), 3.0f);
    MapBlock *dummy = map.emerge(v3s16(0, 5, 0), true);
    ASSERT_NE(dummy, nullptr);
    EXPECT_TRUE(dummy->isDummy());
    EXPECT_EQ(map.getBlockNoCreate(v3s16(0, 5, 0)), dummy);
    // The registered dummy is reused rather than replaced by a second one.
    EXPECT_EQ(map.emerge(v3s16(0, 5, 0), true), dummy);
    EXPECT_TRUE(map.m_changed.empty());
    EXPECT_TRUE(map.m_lighting_invalidated.empty());
    // A generated block is returned as it is.
    MapBlock *block = map.emerge(v3s16(0, 0, 0));
    EXPECT_EQ(map.emerge(v3s16(0, 0, 0), true), block);
}

TEST(BlockGen, BlocksBeyondTheLimitAreRefused) {
    GenMap map;
    map.addFlatSector(v2s16(0, 0), 3.0f);
    // Block 1937 spans y 30992 to 31007 and is the last one accepted; 1938 would start at 31008.
    EXPECT_FALSE(map.emerge(v3s16(0, 1937, 0))->isDummy());
    try {
        map.emerge(v3s16(0, 1938, 0));
        FAIL() << "no exception";
    } catch (InvalidPositionException &e) {
        EXPECT_STREQ(e.what(), "emergeBlock(): pos. over limit");
    }
    EXPECT_THROW(map.emerge(v3s16(0, -1938, 0)), InvalidPositionException);
    // The refusal comes without leaving a block registered at that position.
    EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 1938, 0)), nullptr);
}

TEST(BlockGen, StoredObjectsThatCanNeverFitStayPending) {
    LogCapture log;
    GenMap map;
    ServerMapSector *sector = map.addFlatSector(v2s16(0, 0), 3.0f);
    (*sector->m_objects)[v3s16(5, 32765, 5)] = SECTOR_OBJECT_TREE;    // its top would wrap to -32767
    (*sector->m_objects)[v3s16(7, -32760, 7)] = SECTOR_OBJECT_RAVINE; // its bottom would wrap
    (*sector->m_objects)[v3s16(0, 5, 5)] = SECTOR_OBJECT_TREE;        // reaches into the next sector
    (*sector->m_objects)[v3s16(3, 5, 3)] = 7;                         // unknown kind
    (*sector->m_objects)[v3s16(4, 4, 4)] = SECTOR_OBJECT_TORCH;
    map.emerge(v3s16(0, 0, 0));
    // Four of the five objects stay in the list, and the torch, which fits in block 0, is placed
    // and removed.
    EXPECT_EQ(sector->m_objects->size(), 4u);
    EXPECT_EQ(sector->m_objects->count(v3s16(4, 4, 4)), 0u);
    EXPECT_EQ(map.getNode(v3s16(4, 4, 4)), MapNode(CONTENT_TORCH));
    EXPECT_NE(log.text().find("ServerMap::emergeBlock(): Invalid heightmap object"), std::string::npos);
}

TEST(BlockGen, RavineCutsTheGroundWithStoneWalls) {
    GenMap map;
    ServerMapSector *sector = map.addFlatSector(v2s16(0, 0), 10.0f);
    (*sector->m_objects)[v3s16(7, 11, 7)] = SECTOR_OBJECT_RAVINE; // area y -9..17: blocks -1 to 1
    map.emerge(v3s16(0, -1, 0));
    map.emerge(v3s16(0, 1, 0));
    // Two of the three blocks exist, so the ravine has to wait for block 0.
    EXPECT_EQ(sector->m_objects->size(), 1u);
    map.emerge(v3s16(0, 0, 0));
    EXPECT_TRUE(sector->m_objects->empty());
    // At the ravine's centre column the ground (mud and grass up to 10) is cut away.
    int air_in_ground = 0;
    // Caves cut stone alone, which ends at y = 5 here (surface 10 less mud 5), so air at y 6 to 10
    // comes from the ravine.
    for (s16 z = 1; z <= 13; z++)
        for (s16 y = 6; y <= 10; y++)
            if (map.getNode(v3s16(7, y, z)).d == CONTENT_AIR)
                air_in_ground++;
    EXPECT_GE(air_in_ground, 10);
    // Block 1 lies wholly above the surface and would not be queued as plain sky; the ravine
    // reaching y 17 brings it in.
    EXPECT_EQ(map.m_lighting_invalidated.size(), 3u);
}

TEST(BlockGen, GenerationIsRepeatableFromTheSameSeed) {
    auto generate = [](std::vector<MapNode> &nodes) {
        GenMap map;
        // Seeded inside the lambda, so each run starts from the same point in the random stream.
        // The sector is generated here too and draws from it as well.
        srand(42);
        for (s16 y = -2; y <= 1; y++)
            map.emerge(v3s16(0, y, 0));
        // Copied in a second pass because a later emerge can still write pending objects into an
        // earlier block.
        for (s16 y = -2; y <= 1; y++) {
            MapBlock *b = map.getBlockNoCreate(v3s16(0, y, 0));
            nodes.insert(nodes.end(), b->getData(), b->getData() + MapBlock::nodecount);
        }
    };
    std::vector<MapNode> a, b;
    generate(a);
    generate(b);
    EXPECT_TRUE(a == b);
}
