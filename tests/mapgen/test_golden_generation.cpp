// Digests of the terrain that a fixed seed generates: sector heights and pending sector objects, then
// the nodes and objects of the blocks. The world depends on the order of the rand() draws, so a draw
// moved or added anywhere in sector or block generation changes a digest.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <vector>

#include "genmap.h"
#include "support/digest.h"

namespace {

const int SEED = 1;

// Four sector columns around the origin, four blocks high.
std::vector<v2s16> sectorPositions() {
    return {v2s16(0, 0), v2s16(1, 0), v2s16(0, 1), v2s16(-1, -1)};
}

} // namespace

TEST(GoldenGeneration, SectorsAndBlocksFromAFixedSeed) {
    GenMap map;
    srand(SEED);
    Digest sectors;
    std::map<u8, size_t> object_types;
    for (v2s16 p : sectorPositions()) {
        ServerMapSector *sector = map.sector(p);
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
            for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                sectors.addValue(sector->getGroundHeight(v2s16(x, z)));
        for (const auto &o : *sector->m_objects) {
            sectors.addValue(o.first.X);
            sectors.addValue(o.first.Y);
            sectors.addValue(o.first.Z);
            sectors.addValue(o.second);
            object_types[o.second]++;
        }
    }

    Digest blocks;
    size_t rats = 0, mese = 0, coal = 0, caves = 0;
    std::vector<v3s16> positions;
    for (v2s16 p : sectorPositions())
        for (s16 y = -2; y <= 1; y++)
            positions.push_back(v3s16(p.X, y, p.Y));
    for (v3s16 p : positions)
        map.emerge(p);
    for (v3s16 p : positions) {
        MapBlock *block = map.getBlockNoCreate(p);
        for (u32 i = 0; i < MapBlock::nodecount; i++) {
            const MapNode &n = block->getData()[i];
            blocks.addValue(n.d);
            blocks.addValue(n.param);
            blocks.addValue(n.pressure);
            mese += n.d == CONTENT_MESE;
            coal += n.d == CONTENT_COALSTONE;
            caves += n.d == CONTENT_AIR && n.param == 0;
        }
        std::ostringstream os(std::ios_base::binary);
        block->m_objects.serialize(os, SER_FMT_VER_HIGHEST);
        blocks.add(os.str().data(), os.str().size());
        rats += block->m_objects.getCount();
    }
    // The seed gives every kind of draw something to do: trees, bushes and ravines, caves, mese, coal
    // and rats.
    EXPECT_EQ(object_types, (std::map<u8, size_t>{{1, 3}, {2, 19}, {3, 2}}));
    EXPECT_EQ(rats, 7u);
    EXPECT_GT(mese, 0u);
    EXPECT_GT(coal, 0u);
    EXPECT_GT(caves, 0u);
    EXPECT_EQ(sectors.value(), 0x01e79dc0d021d4bfull);
    EXPECT_EQ(blocks.value(), 0x59fbdc1b2e2ccb18ull);
}
