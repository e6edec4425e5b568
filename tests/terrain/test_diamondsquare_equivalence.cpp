// Diamond-square on sorted point lists, with refused master writes answered without exceptions, against
// the frozen first version: sector heightmaps continued on a map of random neighbours (present, missing,
// with heights or unset), as sector generation makes them. Every height of every sector and the rand()
// draws must come out the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/blankmap.h"
#include "test_diamondsquare_reference.h"

namespace {

const s16 REACH = 2; // sectors -2..2 around the one generated

// Random neighbours around sector (0, 0): some missing, the others with their four heightmaps all unset,
// or filled with random heights (some unset points among them).
void buildNeighbours(BlankMap &map, u32 seed) {
    map.heightmaps = true;
    std::mt19937 rng(seed);
    for (s16 z = -REACH; z <= REACH; z++)
        for (s16 x = -REACH; x <= REACH; x++) {
            u32 kind = rng() % 4;
            if (kind == 0 || (x == 0 && z == 0))
                continue;
            MapSector *sector = map.emergeSector(v2s16(x, z));
            if (kind == 1)
                continue;
            for (s16 nz = 0; nz < 16; nz++)
                for (s16 nx = 0; nx < 16; nx++) {
                    f32 h = rng() % 10 == 0 ? GROUND_HEIGHT_UNSET : (f32)((int)(rng() % 4000) - 2000) / 100.0f;
                    sector->setGroundHeight(v2s16(nx, nz), h);
                }
        }
}

std::vector<f32> allHeights(BlankMap &map) {
    std::vector<f32> h;
    for (s16 z = -REACH * 16 - 1; z <= REACH * 16 + 16; z++)
        for (s16 x = -REACH * 16 - 1; x <= REACH * 16 + 16; x++)
            h.push_back(map.getGroundHeight(v2s16(x, z)));
    return h;
}

} // namespace

TEST(DiamondSquareEquivalence, SameHeightsAndDrawsAsTheFirstVersion) {
    int compared = 0;
    for (u32 seed = 1; seed <= 60; seed++) {
        BlankMap map_new, map_old;
        buildNeighbours(map_new, seed);
        buildNeighbours(map_old, seed);
        map_new.emergeSector(v2s16(0, 0));
        map_old.emergeSector(v2s16(0, 0));
        std::mt19937 rng(seed * 31);
        f32 randmax = (f32)(rng() % 100) / 10.0f, randfactor = (f32)(rng() % 100) / 100.0f;
        for (s16 y = 0; y < 2; y++)
            for (s16 x = 0; x < 2; x++) {
                f32 corners[4];
                for (f32 &c : corners)
                    c = (f32)((int)(rng() % 2000) - 1000) / 100.0f;
                auto *sn = static_cast<ServerMapSector *>(map_new.getSectorNoGenerate(v2s16(0, 0)));
                auto *so = static_cast<ServerMapSector *>(map_old.getSectorNoGenerate(v2s16(0, 0)));
                unsigned draw_seed = (unsigned)rng();
                srand(draw_seed);
                sn->getHeightmap(v2s16(x, y))->generateContinued(randmax, randfactor, corners);
                int next_new = rand();
                srand(draw_seed);
                frozen_ds::generateContinued(*so->getHeightmap(v2s16(x, y)), map_old.wrapper(), randmax,
                                             randfactor, corners);
                int next_old = rand();
                ASSERT_EQ(next_new, next_old) << "seed " << seed;
                std::vector<f32> hn = allHeights(map_new), ho = allHeights(map_old);
                ASSERT_EQ(hn.size(), ho.size());
                ASSERT_EQ(memcmp(hn.data(), ho.data(), hn.size() * sizeof(f32)), 0) << "seed " << seed;
                compared++;
            }
    }
    EXPECT_EQ(compared, 240);
}
