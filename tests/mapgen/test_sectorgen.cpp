/*
 * Checks how heights become node coordinates, how many objects a sector may hold, and what
 * generated sectors then contain. The table tests call the conversion and limit functions
 * directly, so they need no map or seed. The later tests build a GenMap: one reads terrain
 * statistics from its master heightmap, the others ask it for sectors. Those sectors depend on the
 * shared rand() sequence, which is why it is seeded in one test and its draws are counted in
 * another.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

#include "genmap.h"

// Fractions are cut off towards zero, so -3.9 gives -3 and not -4. Heights outside the s16 range
// stop at its ends, and an unset or NaN height gives the lowest value.
TEST(SectorGen, HeightsBecomeNodeCoordinates) {
    const struct {
        f32 h;
        s16 y;
    } cases[] = {{3.9f, 3},      {-3.9f, -3},      {0, 0},
                 {40000, 32767}, {-40000, -32768}, {GROUND_HEIGHT_UNSET, -32768},
                 {NAN, -32768}};
    for (const auto &c : cases)
        EXPECT_EQ(heightToS16(c.h), c.y) << c.h;
}

// Amounts that are negative or NaN give no trees, and huge ones stop at 65535.
TEST(SectorGen, ObjectCountLimits) {
    const struct {
        f32 plants, pitness;
        u32 tree_max;
    } trees[] = {{1, 0, 16}, {2, 0.1f, 32}, {1, 0.5f, 1},     {0, 0, 0},
                 {-1, 0, 0}, {NAN, 0, 0},   {1e12f, 0, 65535}};
    for (const auto &c : trees)
        EXPECT_EQ(getTreeMax(c.plants, c.pitness), c.tree_max) << c.plants << " " << c.pitness;

    const struct {
        f32 plants, curvature;
        u32 bush_max;
    } bushes[] = {{1, 0, 0}, {1, -1, 0}, {1, 0.1f, 19}, {1, 10, 48}, {-1, 10, 0}, {1e12f, 1e12f, 65535}};
    for (const auto &c : bushes)
        EXPECT_EQ(getBushMax(c.plants, c.curvature), c.bush_max) << c.plants << " " << c.curvature;

    // The divisor is 20 / ravines without its fraction: 0.5 gives 40, while 25 gives 0.8 and so 0.
    // A tiny amount stops at INT_MAX instead of overflowing.
    const struct {
        f32 ravines;
        s32 d;
    } ravines[] = {{1, 20}, {0.5f, 40}, {20, 1}, {25, 0}, {-1, -20}, {NAN, 0}, {1e-30f, INT_MAX}};
    for (const auto &c : ravines)
        EXPECT_EQ(getRavineDivisor(c.ravines), c.d) << c.ravines;
}

TEST(SectorGen, FlatMasterHasNoPitsAndNoCurvature) {
    GenMap map(0.0f);
    SectorTerrainStats stats = getSectorTerrainStats(&map.m_master, v2s16(3, -2));
    EXPECT_EQ(stats.pitness, 0.0f);
    EXPECT_EQ(stats.curvature, 0.0f);
}

TEST(SectorGen, ObjectKeysLieWhereTheirKindAllows) {
    MapParams mp;
    mp.plants_amount = 4;
    mp.ravines_amount = 20; // every sector draws a ravine
    GenMap map(45.0f, mp);
    // Seeded after the map is built, so the sectors' draws start from here whatever the
    // constructor drew.
    srand(5);
    int trees = 0, bushes = 0, ravines = 0;
    for (s16 sx = -3; sx <= 3; sx++) {
        for (s16 sz = -3; sz <= 3; sz++) {
            ServerMapSector *sector = map.sector(v2s16(sx, sz));
            EXPECT_TRUE(sector->m_differs_from_disk);
            ASSERT_EQ(sector->getHeightmapSplit(), 2);
            for (s16 z = 0; z < 16; z++)
                for (s16 x = 0; x < 16; x++)
                    ASSERT_GT(sector->getGroundHeight(v2s16(x, z)), GROUND_HEIGHT_VALID_MIN);
            ASSERT_NE(sector->m_objects, nullptr);
            int sector_ravines = 0;
            for (const auto &o : *sector->m_objects) {
                v3s16 k = o.first;
                // The 1 is added before the fraction is cut off. Ground at -0.5 gives 0.5 and so
                // 0; converting first would give 1.
                s16 ground = heightToS16(sector->getGroundHeight(v2s16(k.X, k.Z)) + 1);
                EXPECT_EQ(k.Y, ground) << k;
                switch (o.second) {
                case SECTOR_OBJECT_TREE:
                    trees++;
                    EXPECT_TRUE(k.X >= 1 && k.X <= 14 && k.Z >= 1 && k.Z <= 14 && k.Y >= 0) << k;
                    break;
                case SECTOR_OBJECT_BUSH:
                    bushes++;
                    EXPECT_TRUE(k.X >= 0 && k.X <= 15 && k.Z >= 0 && k.Z <= 15 && k.Y >= 0) << k;
                    break;
                case SECTOR_OBJECT_RAVINE:
                    sector_ravines++;
                    EXPECT_TRUE(k.X >= 6 && k.X <= 8 && k.Z >= 6 && k.Z <= 8) << k;
                    break;
                default:
                    ADD_FAILURE() << "kind " << (int)o.second;
                }
            }
            // A tree or bush drawn at the same key keeps it.
            EXPECT_LE(sector_ravines, 1);
            ravines += sector_ravines;
        }
    }
    EXPECT_GT(trees, 0);
    EXPECT_GT(bushes, 0);
    // 49 sectors are generated, so this leaves room for ravines whose key a tree or bush has
    // taken.
    EXPECT_GT(ravines, 30);
}

TEST(SectorGen, NoRavinesMeansNoDrawForThem) {
    auto draws = [](f32 ravines) {
        // The map is built inside the counted function, so both counts include the same setup and
        // differ only by the ravine draw.
        return countDraws([ravines] {
            MapParams mp;
            mp.ravines_amount = ravines;
            GenMap map(45.0f, mp);
            map.sector(v2s16(0, 0));
        });
    };
    int with_none = draws(0);
    ASSERT_GT(with_none, 0);
    EXPECT_EQ(draws(1e-30f), with_none + 1); // one draw, no ravine
}
