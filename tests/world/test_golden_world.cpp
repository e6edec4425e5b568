// The stored and sent bytes of the world model, written out by hand from the format tables: a block in
// every serialization version (its flags byte and the compression each version takes), and the sector
// metadata with its embedded heightmaps and objects.
#include <gtest/gtest.h>

#include <sstream>

#include "common/compression.h"
#include "support/goldenbytes.h"
#include "world/mapblock.h"
#include "world/mapsector.h"

namespace {

Bytes bytesOf(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The block of every case: air everywhere with light 0, except node 1 (x = 1) mese with param 0x21 and
// pressure 9, and node 2 (x = 2) air with day light 15 and night light 0. Underground.
MapBlock *makeGoldenBlock() {
    MapBlock *b = new MapBlock(nullptr, v3s16(0, 0, 0));
    MapNode mese(CONTENT_MESE, 0x21, 9), lit(CONTENT_AIR, 0x0f, 0);
    b->setNode(v3s16(1, 0, 0), mese);
    b->setNode(v3s16(2, 0, 0), lit);
    b->setIsUnderground(true);
    b->updateDayNightDiff(); // not all air and node 2 differs: set
    return b;
}

// Its three node arrays, as the formats lay them out (index z * 256 + y * 16 + x).
Bytes goldenArray(u8 node0, u8 node1, u8 node2, u8 rest) {
    Bytes a(4096, rest);
    a[0] = node0;
    a[1] = node1;
    a[2] = node2;
    return a;
}
const Bytes D = goldenArray(0xfe, 0x07, 0xfe, 0xfe);
const Bytes PARAM = goldenArray(0x00, 0x21, 0x0f, 0x00);
const Bytes PRESSURE = goldenArray(0x00, 0x09, 0x00, 0x00);

// The run-length sections of the three arrays: 4-byte length 4096, then (count, value) runs of count + 1.
const Bytes RLE_D =
    Bytes{0, 0, 0x10, 0, 0x00, 0xfe, 0x00, 0x07} + repeat(15, {0xff, 0xfe}) + Bytes{0xfd, 0xfe};
const Bytes RLE_PARAM =
    Bytes{0, 0, 0x10, 0, 0x00, 0x00, 0x00, 0x21, 0x00, 0x0f} + repeat(15, {0xff, 0x00}) + Bytes{0xfc, 0x00};
const Bytes RLE_PRESSURE =
    Bytes{0, 0, 0x10, 0, 0x00, 0x00, 0x00, 0x09} + repeat(15, {0xff, 0x00}) + Bytes{0xfd, 0x00};

// The uncompressed layout: the underground byte, then (d, param) per node.
Bytes uncompressedBlock() {
    Bytes out{0x01};
    for (u32 i = 0; i < 4096; i++)
        out = out + Bytes{D[i], PARAM[i]};
    return out;
}

Bytes serialized(MapBlock &b, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    b.serialize(os, version);
    return bytesOf(os.str());
}

} // namespace

TEST(GoldenBlock, EveryVersion) {
    const Bytes uncompressed = uncompressedBlock();
    const Bytes two_sections = Bytes{0x01} + RLE_D + RLE_PARAM;
    const Bytes three_sections = two_sections + RLE_PRESSURE;
    const Bytes v11 = Bytes{0x03} + zlibOf(D + PARAM + PRESSURE);
    const struct {
        u8 version;
        const Bytes &bytes;
        bool pressure, day_night_flag;
    } cases[] = {
        {2, uncompressed, false, false}, {3, uncompressed, false, false}, {4, two_sections, false, false},
        {5, uncompressed, false, false}, {6, uncompressed, false, false}, {7, two_sections, false, false},
        {8, two_sections, false, false}, {9, two_sections, false, false}, {10, three_sections, true, false},
        {11, v11, true, true},
    };
    std::unique_ptr<MapBlock> block(makeGoldenBlock());
    ASSERT_TRUE(block->getDayNightDiff());
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.version));
        ASSERT_EQ(uncompressed.size(), 8193u);
        if (c.version >= 11) // the node data is a zlib stream: compared by what it inflates to
            EXPECT_EQ(inflatedAt(serialized(*block, c.version), 1), inflatedAt(c.bytes, 1));
        else
            EXPECT_EQ(serialized(*block, c.version), c.bytes);

        // Reading the hand-made bytes gives the block back, and reads nothing after them.
        MapBlock back(nullptr, v3s16(0, 0, 0));
        std::string stream(c.bytes.begin(), c.bytes.end());
        std::istringstream is(stream + "after", std::ios_base::binary);
        back.deSerialize(is, c.version);
        std::string rest;
        is >> rest;
        EXPECT_EQ(rest, "after");
        EXPECT_TRUE(back.getIsUnderground());
        EXPECT_EQ(back.getDayNightDiff(), c.day_night_flag);
        for (u32 i = 0; i < 4096; i++) {
            const MapNode &n = back.getData()[i];
            ASSERT_EQ(n.d, D[i]) << i;
            ASSERT_EQ(n.param, PARAM[i]) << i;
            ASSERT_EQ(n.pressure, c.pressure ? PRESSURE[i] : 0) << i;
        }
    }
}

TEST(GoldenBlock, Version11FlagsByte) {
    const struct {
        bool underground, day_night_differs;
        u8 flags;
    } cases[] = {{false, false, 0x00}, {true, false, 0x01}, {false, true, 0x02}, {true, true, 0x03}};
    for (const auto &c : cases) {
        MapBlock b(nullptr, v3s16(0, 0, 0));
        MapNode stone(CONTENT_STONE), lit(CONTENT_AIR, c.day_night_differs ? 0x0f : 0x00);
        b.setNode(v3s16(0, 0, 0), stone);
        b.setNode(v3s16(1, 0, 0), lit);
        b.setIsUnderground(c.underground);
        b.updateDayNightDiff();
        Bytes data = serialized(b, 11);
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data[0], c.flags);
        // Versions before 11 keep only the underground byte.
        EXPECT_EQ(serialized(b, 10)[0], c.underground ? 1 : 0);

        std::istringstream is(std::string(data.begin(), data.end()), std::ios_base::binary);
        MapBlock back(nullptr, v3s16(0, 0, 0));
        back.deSerialize(is, 11);
        EXPECT_EQ(back.getIsUnderground(), c.underground);
        EXPECT_EQ(back.getDayNightDiff(), c.day_night_differs);
    }
}

namespace {

// Heights of a heightmap of the given blocksize: (x + 1) * 0.5 + y * 10 + base, so every point differs.
f32 goldenHeight(s16 x, s16 y, s16 base) {
    return (x + 1) * 0.5f + y * 10 + base;
}
FixedHeightmap *goldenHeightmap(s16 blocksize, s16 base) {
    FixedHeightmap *hm = new FixedHeightmap(nullptr, v2s16(0, 0), blocksize);
    for (s16 y = 0; y <= blocksize; y++)
        for (s16 x = 0; x <= blocksize; x++)
            hm->setGroundHeight(v2s16(x, y), goldenHeight(x, y, base));
    return hm;
}
// The same heights as the byte format holds them: x 1000, row y = 0 first, x increasing.
Bytes goldenHeightmapBytes(s16 blocksize, s16 base) {
    Bytes out;
    for (s16 y = 0; y <= blocksize; y++)
        for (s16 x = 0; x <= blocksize; x++)
            out = out + s32be((x + 1) * 500 + y * 10000 + base * 1000);
    return out;
}

std::string metadata(ServerMapSector &s, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    s.serialize(os, version);
    return os.str();
}

} // namespace

TEST(GoldenSectorMetadata, OneHeightmapEveryVersion) {
    ServerMapSector s(nullptr, v2s16(3, -4), 1);
    s.setHeightmap(v2s16(0, 0), goldenHeightmap(16, 0));
    // Objects are written in ascending position order, X first: (-1, 5, 2) before (1, 2, 3).
    s.m_objects = new std::map<v3s16, u8>{{v3s16(1, 2, 3), 2}, {v3s16(-1, 5, 2), 7}};
    const Bytes heights = goldenHeightmapBytes(16, 0);
    ASSERT_EQ(heights.size(), 17u * 17u * 4u);
    const Bytes objects = {0x00, 0x02, 0xff, 0xff, 0x00, 0x05, 0x00, 0x02,
                           0x07, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x02};
    for (u8 v = 2; v <= 11; v++) {
        SCOPED_TRACE(int(v));
        Bytes expected{v};
        if (v >= 8)
            expected.push_back(0x01); // hm_split
        expected = expected + heights;
        if (v >= 5)
            expected = expected + objects;
        std::string data = metadata(s, v);
        EXPECT_EQ(bytesOf(data), expected);

        std::map<v2s16, MapSector *> sectors;
        std::istringstream is(std::string(expected.begin(), expected.end()), std::ios_base::binary);
        ServerMapSector *back = ServerMapSector::deSerialize(is, nullptr, v2s16(3, -4), nullptr, sectors);
        std::unique_ptr<ServerMapSector> owner(back);
        EXPECT_EQ(back->getHeightmapSplit(), 1);
        EXPECT_FLOAT_EQ(back->getHeightmap(v2s16(0, 0))->getGroundHeight(v2s16(16, 16)),
                        goldenHeight(16, 16, 0));
        EXPECT_FLOAT_EQ(back->getGroundHeight(v2s16(3, 0)), goldenHeight(3, 0, 0));
        EXPECT_EQ(back->m_objects->size(), v >= 5 ? 2u : 0u);
        if (v >= 5) {
            EXPECT_EQ(back->m_objects->at(v3s16(-1, 5, 2)), 7);
        }
    }
}

TEST(GoldenSectorMetadata, SplitHeightmapsInIndexOrder) {
    ServerMapSector s(nullptr, v2s16(0, 0), 2);
    // Heightmap (x, y) gets base 100 * (y * 2 + x): the file holds (0,0), (1,0), (0,1), (1,1).
    for (s16 y = 0; y < 2; y++)
        for (s16 x = 0; x < 2; x++)
            s.setHeightmap(v2s16(x, y), goldenHeightmap(8, 100 * (y * 2 + x)));
    s.m_objects = new std::map<v3s16, u8>;
    const Bytes expected = Bytes{0x0b, 0x02} + goldenHeightmapBytes(8, 0) + goldenHeightmapBytes(8, 100) +
                           goldenHeightmapBytes(8, 200) + goldenHeightmapBytes(8, 300) + Bytes{0x00, 0x00};
    EXPECT_EQ(bytesOf(metadata(s, 11)), expected);

    std::map<v2s16, MapSector *> sectors;
    std::istringstream is(std::string(expected.begin(), expected.end()), std::ios_base::binary);
    std::unique_ptr<ServerMapSector> back(
        ServerMapSector::deSerialize(is, nullptr, v2s16(0, 0), nullptr, sectors));
    EXPECT_FLOAT_EQ(back->getHeightmap(v2s16(1, 0))->getGroundHeight(v2s16(0, 0)), goldenHeight(0, 0, 100));
    EXPECT_FLOAT_EQ(back->getHeightmap(v2s16(0, 1))->getGroundHeight(v2s16(0, 0)), goldenHeight(0, 0, 200));
    EXPECT_TRUE(back->m_objects->empty());

    ServerMapSector none(nullptr, v2s16(0, 0), 0);
    none.m_objects = new std::map<v3s16, u8>;
    EXPECT_EQ(bytesOf(metadata(none, 11)), (Bytes{0x0b, 0x00, 0x00, 0x00}));
}
