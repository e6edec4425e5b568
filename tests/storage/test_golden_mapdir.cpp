// The map directory as files on disk, checked against bytes written out by hand: the names of sector
// directories and block files, the block file (version byte, block data, object list), the sector
// metadata and the master heightmap's leading bytes, and an old block file read and upgraded.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "storage/filesys.h"
#include "storagetest.h"
#include "support/goldenbytes.h"
#include "support/testutil.h"

namespace {

Bytes fileBytes(const std::string &path) {
    std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}
std::vector<std::string> names(const std::string &dir) {
    std::vector<std::string> out;
    for (const fs::DirListNode &n : fs::GetDirListing(dir))
        out.push_back(n.name + (n.dir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// A server map that takes a hand-made sector.
class GoldenMap : public TestMap {
public:
    using TestMap::TestMap;
    void insert(ServerMapSector *sector) {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[sector->getPos()] = sector;
    }
};

} // namespace

TEST(GoldenMapDirectory, SavedFiles) {
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.path() + "/map";
    {
        GoldenMap map(dir);
        ServerMapSector *sector = new ServerMapSector(&map, v2s16(-1, 2), 2);
        for (s16 y = 0; y < 2; y++)
            for (s16 x = 0; x < 2; x++) {
                FixedHeightmap *hm = new FixedHeightmap(nullptr, v2s16(-2 + x, 4 + y), 8);
                for (s16 j = 0; j <= 8; j++)
                    for (s16 i = 0; i <= 8; i++)
                        hm->setGroundHeight(v2s16(i, j), 1.5f);
                sector->setHeightmap(v2s16(x, y), hm);
            }
        sector->m_objects = new std::map<v3s16, u8>{{v3s16(1, -40, 2), 3}};
        map.insert(sector);
        MapBlock *block = sector->createBlankBlock(-3);
        MapNode mese(CONTENT_MESE, 0x21, 9);
        block->setNode(v3s16(0, 0, 0), mese);
        block->setIsUnderground(true);
        ItemObject *item = new ItemObject(nullptr, -1, v3f(1, 2, 3));
        item->setItemString("MaterialItem 1 1");
        block->addObject(item);
        map.save(false);
    }

    EXPECT_EQ(names(dir), (std::vector<std::string>{"master_heightmap", "sectors/"}));
    EXPECT_EQ(fileBytes(dir + "/master_heightmap").at(0), 0x0b);
    EXPECT_EQ(names(dir + "/sectors"), (std::vector<std::string>{"00000000/", "ffff0002/"}));
    EXPECT_EQ(names(dir + "/sectors/ffff0002"), (std::vector<std::string>{"fffd", "heightmap"}));

    // Sector metadata: version 11, hm_split 2, four heightmaps of 9 x 9 heights (1500 each), the object.
    Bytes meta = Bytes{0x0b, 0x02} + repeat(4 * 81, {0x00, 0x00, 0x05, 0xdc}) +
                 Bytes{0x00, 0x01, 0x00, 0x01, 0xff, 0xd8, 0x00, 0x02, 0x03};
    EXPECT_EQ(fileBytes(dir + "/sectors/ffff0002/heightmap"), meta);

    // Block file: version 11, flags (underground), the zlib section of d, param and pressure, then the object
    // list: count 1 and the item's record.
    Bytes arrays(3 * 4096, 0);
    std::fill(arrays.begin(), arrays.begin() + 4096, 0xfe);
    arrays[0] = 0x07;
    arrays[4096] = 0x21;
    arrays[8192] = 0x09;
    const std::string itemstring = "MaterialItem 1 1";
    Bytes block = Bytes{0x0b, 0x01} + zlibOf(arrays) +
                  Bytes{0x00, 0x01,                                     // one object
                        0x00, 0x00, 0x00, 0x64, 0x00, 0xc8, 0x01, 0x2c, // id 0, (100, 200, 300)
                        0x00, 0x04, 0x00, 0x10} +                       // item, 16 bytes
                  Bytes(itemstring.begin(), itemstring.end());
    // The node data is a zlib stream: compared by what it inflates to.
    EXPECT_EQ(inflatedAt(fileBytes(dir + "/sectors/ffff0002/fffd"), 2), inflatedAt(block, 2));
}

TEST(GoldenMapDirectory, OldBlockFileIsReadAndUpgraded) {
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.path() + "/map";
    { TestMap map(dir); } // a new map: the master heightmap and sector (0,0)

    // A version 9 block file: the version, the underground byte, the run-length d and param sections, and an
    // empty object list. Node 0 is stone, all else air; every param 0.
    const Bytes d = Bytes{0x00, 0x00, 0x10, 0x00, 0x00, 0x00} + repeat(15, {0xff, 0xfe}) + Bytes{0xfe, 0xfe};
    const Bytes param = Bytes{0x00, 0x00, 0x10, 0x00} + repeat(16, {0xff, 0x00});
    const Bytes old = Bytes{0x09, 0x00} + d + param + Bytes{0x00, 0x00};
    const std::string path = dir + "/sectors/00000000/0001";
    std::ofstream(path, std::ios_base::binary).write((const char *)old.data(), (std::streamsize)old.size());

    {
        TestMap map(dir);
        MapBlock *block = map.getBlockNoCreateNoEx(v3s16(0, 1, 0));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->getNode(v3s16(0, 0, 0)).d, CONTENT_STONE);
        EXPECT_EQ(block->getNode(v3s16(1, 0, 0)).d, CONTENT_AIR);
        EXPECT_FALSE(block->getIsUnderground());
        EXPECT_EQ(block->m_objects.getCount(), 0u);
    }
    // Rewritten at once in version 11.
    Bytes arrays(3 * 4096, 0);
    std::fill(arrays.begin() + 1, arrays.begin() + 4096, 0xfe);
    EXPECT_EQ(inflatedAt(fileBytes(path), 2), inflatedAt(Bytes{0x0b, 0x00} + zlibOf(arrays) + Bytes{0x00, 0x00}, 2));
}
