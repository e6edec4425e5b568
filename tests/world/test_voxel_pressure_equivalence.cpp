// The pressure rules clear their marks only where they set them; the frozen first version cleared the
// whole manipulator every time. Over random scenes of several blocks (water, endless water, stone, air,
// torches, missing and placeholder blocks) both must give the same pressures, the same marks after every
// area update, the same active water and the same modified blocks; and the write-back, which now visits
// the loaded blocks row by row instead of every voxel, must write the same nodes. Besides mixed scenes,
// seas as generation makes them: endless water of pressure 0 below the sea level over several blocks,
// settled block by block, which gives the searches their long walks and the spreads their deep reach.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "world/mapblock.h"
#include "support/blankmap.h"
#include "support/testutil.h"
#include "test_voxel_pressure_reference.h"

namespace {

class OpenManipulator : public MapVoxelManipulator {
public:
    explicit OpenManipulator(Map *map) : MapVoxelManipulator(map) {}
    using VoxelManipulator::m_area;
    using VoxelManipulator::m_data;
    using VoxelManipulator::m_flags;
};

const s16 SCENE_BLOCKS_XZ = 2;
const s16 SCENE_BLOCKS_Y = 2;
// Scenes, block updates per scene and small-area updates per scene; the sanitizers are many times slower.
const u32 SCENES = SANITIZED_BUILD ? 1 : 6;
const int BLOCK_UPDATES = SANITIZED_BUILD ? 4 : 6;
const int AREA_UPDATES = SANITIZED_BUILD ? 10 : 30;

enum SceneKind {
    // Water of random pressure, endless water of pressure 1 at the surface in some scenes.
    MIXED,
    // Endless water of pressure 0 everywhere below the sea level, as generated.
    SEA,
};

// A random scene: a sea level, a rough floor, pockets of stone and air, some torches, endless water at
// the surface in some scenes; a missing block and a placeholder now and then.
void buildScene(BlankMap &map, u32 seed, SceneKind kind_of_scene = MIXED) {
    std::mt19937 rng(seed);
    const s16 sea = (s16)(rng() % 28 + 2);
    const bool endless = rng() % 2 == 0;
    const u32 holes = rng() % 12;
    const bool generated = kind_of_scene == SEA;
    for (s16 bz = 0; bz < SCENE_BLOCKS_XZ; bz++)
        for (s16 by = 0; by < SCENE_BLOCKS_Y; by++)
            for (s16 bx = 0; bx < SCENE_BLOCKS_XZ; bx++) {
                v3s16 bp(bx, by, bz);
                u32 kind = rng() % 16;
                if (kind == 0 && (bx != 0 || bz != 0))
                    continue; // missing
                if (kind == 1 && (bx != 0 || bz != 0)) {
                    map.makeDummyBlock(bp);
                    continue;
                }
                MapBlock *block = map.makeBlock(bp);
                for (s16 z = 0; z < 16; z++)
                    for (s16 y = 0; y < 16; y++)
                        for (s16 x = 0; x < 16; x++) {
                            v3s16 w = bp * MAP_BLOCKSIZE + v3s16(x, y, z);
                            s16 floor = (s16)((w.X * 7 + w.Z * 13 + seed) % 5 + 1);
                            MapNode n(CONTENT_AIR, 0x0f);
                            u32 r = rng() % 100;
                            if (w.Y < floor || r < holes)
                                n = MapNode(CONTENT_STONE);
                            else if (w.Y <= sea) {
                                if (generated)
                                    n = r < 98 ? MapNode(CONTENT_ENDLESS_WATER, 0, 0) : MapNode(CONTENT_TORCH);
                                else if (endless && w.Y == sea && r < 40)
                                    n = MapNode(CONTENT_ENDLESS_WATER, 0, 1);
                                else if (r < 97)
                                    n = MapNode(CONTENT_WATER, 0, (u8)(rng() % 4));
                                else
                                    n = MapNode(CONTENT_TORCH);
                            }
                            block->setNode(v3s16(x, y, z), n);
                        }
            }
}

// The same voxels where both have loaded them. The new box may be larger and hold more loaded blocks (a
// block's update emerges its neighbour blocks at once); what only it holds carries no marks.
::testing::AssertionResult sameVoxels(OpenManipulator &a, FrozenPressureManipulator &b) {
    if (!a.m_area.contains(b.m_area))
        return ::testing::AssertionFailure() << "the box does not hold the frozen version's box";
    const VoxelArea &area = a.m_area;
    for (s32 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
        for (s32 y = area.MinEdge.Y; y <= area.MaxEdge.Y; y++)
            for (s32 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
                v3s16 p(x, y, z);
                auto i = area.index(p);
                if (!b.m_area.contains(p)) {
                    if (a.m_flags[i] & (VOXEL_PRESSURE_CHECKED | VOXEL_SPREAD_CHECKED | VOXEL_FLOWED))
                        return ::testing::AssertionFailure() << "marks outside the frozen box at " << p;
                    continue;
                }
                auto j = b.m_area.index(p);
                // A voxel one version has not loaded yet is read by neither (every visit emerges first).
                if ((a.m_flags[i] | b.m_flags[j]) & VOXEL_NOT_LOADED) {
                    if ((a.m_flags[i] | b.m_flags[j]) & (VOXEL_PRESSURE_CHECKED | VOXEL_SPREAD_CHECKED))
                        return ::testing::AssertionFailure() << "marks on an unloaded voxel at " << p;
                    continue;
                }
                if (a.m_flags[i] != b.m_flags[j])
                    return ::testing::AssertionFailure() << "flags at " << p << " differ";
                if (a.m_data[i] != b.m_data[j])
                    return ::testing::AssertionFailure() << "node at " << p << " differs";
            }
    return ::testing::AssertionSuccess();
}

std::vector<v3s16> keys(const std::map<v3s16, MapBlock *> &m) {
    std::vector<v3s16> k;
    for (const auto &i : m)
        k.push_back(i.first);
    return k;
}

::testing::AssertionResult sameMaps(BlankMap &a, BlankMap &b) {
    for (s16 bz = 0; bz < SCENE_BLOCKS_XZ; bz++)
        for (s16 by = 0; by < SCENE_BLOCKS_Y; by++)
            for (s16 bx = 0; bx < SCENE_BLOCKS_XZ; bx++) {
                MapBlock *ba = a.getBlockNoCreateNoEx(v3s16(bx, by, bz));
                MapBlock *bb = b.getBlockNoCreateNoEx(v3s16(bx, by, bz));
                if ((ba == nullptr) != (bb == nullptr))
                    return ::testing::AssertionFailure() << "blocks differ";
                if (ba == nullptr || ba->isDummy())
                    continue;
                if (memcmp(ba->getData(), bb->getData(), sizeof(MapNode) * MapBlock::nodecount) != 0)
                    return ::testing::AssertionFailure() << "nodes of block " << v3s16(bx, by, bz) << " differ";
            }
    return ::testing::AssertionSuccess();
}

// Block by block as the emerge thread settles them (each written back; a sea's blocks each once first, as
// they are generated, then at random), and repeated updates of small areas on one manipulator as digging
// and flowing make them.
void checkScenes(SceneKind kind_of_scene) {
    int liquid_blocks = 0, active_total = 0;
    for (u32 seed = 1; seed <= SCENES; seed++) {
        BlankMap map_new, map_old;
        buildScene(map_new, seed, kind_of_scene);
        buildScene(map_old, seed, kind_of_scene);
        std::mt19937 rng(seed * 7919);
        bool climb_disabled = seed % 3 != 0;

        // One manipulator per block.
        std::vector<v3s16> updates;
        if (kind_of_scene == SEA)
            for (s16 by = SCENE_BLOCKS_Y - 1; by >= 0; by--)
                for (s16 bz = 0; bz < SCENE_BLOCKS_XZ; bz++)
                    for (s16 bx = 0; bx < SCENE_BLOCKS_XZ; bx++)
                        updates.push_back(v3s16(bx, by, bz));
        for (int k = 0; k < BLOCK_UPDATES; k++)
            updates.push_back(v3s16(rng() % SCENE_BLOCKS_XZ, rng() % SCENE_BLOCKS_Y, rng() % SCENE_BLOCKS_XZ));
        ActiveNodes active_new, active_old;
        std::map<v3s16, MapBlock *> modified_new, modified_old;
        for (v3s16 bp : updates) {
            VoxelArea area(bp * MAP_BLOCKSIZE, bp * MAP_BLOCKSIZE + v3s16(15, 15, 15));
            OpenManipulator vn(&map_new);
            FrozenPressureManipulator vo(&map_old);
            vn.m_disable_water_climb = vo.m_disable_water_climb = climb_disabled;
            vn.updateAreaWaterPressure(area, active_new, false);
            vo.frozenUpdateAreaWaterPressure(area, active_old, false);
            ASSERT_TRUE(sameVoxels(vn, vo)) << "seed " << seed << " block " << bp;
            ASSERT_EQ(active_new, active_old) << "seed " << seed << " block " << bp;
            vn.blitBack(modified_new);
            vo.frozenBlitBack(modified_old);
            ASSERT_EQ(keys(modified_new), keys(modified_old)) << "seed " << seed;
            liquid_blocks += !modified_new.empty();
        }
        ASSERT_TRUE(sameMaps(map_new, map_old)) << "seed " << seed;
        active_total += (int)active_new.size();

        // Many small updates on one manipulator, the marks of each left for the next.
        OpenManipulator vn(&map_new);
        FrozenPressureManipulator vo(&map_old);
        vn.m_disable_water_climb = vo.m_disable_water_climb = climb_disabled;
        for (int k = 0; k < AREA_UPDATES; k++) {
            v3s16 p(rng() % (16 * SCENE_BLOCKS_XZ), rng() % (16 * SCENE_BLOCKS_Y), rng() % (16 * SCENE_BLOCKS_XZ));
            v3s16 r(rng() % 3, rng() % 3, rng() % 3);
            VoxelArea area(p - r, p + r);
            vn.updateAreaWaterPressure(area, active_new, false);
            vo.frozenUpdateAreaWaterPressure(area, active_old, false);
            ASSERT_TRUE(sameVoxels(vn, vo)) << "seed " << seed << " step " << k;
            ASSERT_EQ(active_new, active_old) << "seed " << seed << " step " << k;
        }
        std::map<v3s16, MapBlock *> m_new, m_old;
        vn.blitBack(m_new);
        vo.frozenBlitBack(m_old);
        ASSERT_EQ(keys(m_new), keys(m_old));
        ASSERT_TRUE(sameMaps(map_new, map_old)) << "seed " << seed;
    }
    // The scenes did hold water that needed settling and water that may flow.
    EXPECT_GT(liquid_blocks, (int)SCENES);
    EXPECT_GT(active_total, 10 * (int)SCENES);
}

} // namespace

TEST(VoxelPressureEquivalence, SameAsClearingEverything) {
    checkScenes(MIXED);
}

TEST(VoxelPressureEquivalence, GeneratedSeasSameAsClearingEverything) {
    checkScenes(SEA);
}

// A sea with no surface yet: a column of endless water of pressure 0 standing on a long tunnel of it. The
// first search walks it all and finds no surface; its spread makes the column's top a surface but does
// not reach the far end of the tunnel, where the next search must find that surface (the same pressure as
// if it had found none, but it walks less).
TEST(VoxelPressureEquivalence, ASurfaceMadeBySpreadingIsFoundByTheNextSearch) {
    BlankMap map_new, map_old;
    MapNode sea(CONTENT_ENDLESS_WATER, 0, 0);
    for (BlankMap *map : {&map_new, &map_old}) {
        for (s16 bx = 0; bx < 2; bx++)
            map->makeBlock(v3s16(bx, 0, 0), CONTENT_STONE);
        for (s16 y = 1; y <= 10; y++)
            map->setNode(v3s16(1, y, 1), sea);
        for (s16 x = 1; x <= 30; x++)
            map->setNode(v3s16(x, 1, 1), sea);
    }
    OpenManipulator vn(&map_new);
    FrozenPressureManipulator vo(&map_old);
    ActiveNodes active_new, active_old;
    const VoxelArea area(v3s16(0, 0, 0), v3s16(15, 15, 15));
    vn.updateAreaWaterPressure(area, active_new, false);
    vo.frozenUpdateAreaWaterPressure(area, active_old, false);
    EXPECT_TRUE(sameVoxels(vn, vo));
    EXPECT_EQ(active_new, active_old);
    // The top became a surface and the tunnel lies ten below it.
    EXPECT_EQ(vn.m_data[vn.m_area.index(v3s16(1, 10, 1))].pressure, 1);
    EXPECT_EQ(vn.m_data[vn.m_area.index(v3s16(14, 1, 1))].pressure, 10);
}
