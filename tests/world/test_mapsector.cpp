/*
 * Builds ServerMapSector objects without a parent map and checks them through their public calls:
 * the table of blocks by height, node and area lookups on top of it, ground heights split over
 * heightmaps, and the metadata stream. Blocks, heightmaps and object maps are made here with new
 * and handed to the sector. The metadata tests write a sector to a byte string, compare its
 * layout, then read it into a second sector and compare the two. Errors are compared by message
 * text, since several failures share an exception type.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "world/mapsector.h"

namespace {

// Returns the message of a BaseException thrown by f, or an empty string when f returns normally,
// so "" stands for success in the tables below. Exceptions of other types pass through and fail
// the test.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (BaseException &e) {
        return e.what();
    }
    return "";
}

// A sector with hm_split 2 whose four heightmaps hold distinct heights, and a few objects.
ServerMapSector *makeSector(v2s16 pos) {
    // The caller must delete the returned sector.
    ServerMapSector *s = new ServerMapSector(nullptr, pos, 2);
    for (s16 y = 0; y < 2; y++)
        for (s16 x = 0; x < 2; x++) {
            // The heightmap's own position counts in heightmaps, not sectors: sector (-1, 2) puts
            // part (1, 1) at (-2 + 1, 4 + 1) = (-1, 5).
            FixedHeightmap *hm = new FixedHeightmap(nullptr, pos * 2 + v2s16(x, y), 8);
            // A heightmap of size 8 has 9 x 9 points, because both edges are included; hence <= in
            // both loops.
            for (s16 j = 0; j <= 8; j++)
                for (s16 i = 0; i <= 8; i++)
                    hm->setGroundHeight(v2s16(i, j), 100 * x + 10 * y + i + 0.125f * j);
            s->setHeightmap(v2s16(x, y), hm);
        }
    // Starts empty but not null, so tests can add objects or serialize straight away.
    s->m_objects = new std::map<v3s16, u8>;
    return s;
}

// Gives the metadata bytes in the asked format version. Serializing throws for versions it cannot
// write, and callers rely on that.
std::string metadata(ServerMapSector &s, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    s.serialize(os, version);
    return os.str();
}

} // namespace

TEST(MapSector, BlockTable) {
    ServerMapSector s(nullptr, v2s16(3, -2), 0);
    EXPECT_EQ(s.nodeContainerId(), 1);
    EXPECT_EQ(s.getId(), 0u);
    // Two different heights are asked for, so that an empty sector must refuse both whatever its
    // cache starts with.
    EXPECT_THROW(s.getBlockNoCreate(0), InvalidPositionException);
    EXPECT_THROW(s.getBlockNoCreate(1), InvalidPositionException);
    // The argument is the block's Y; X and Z come from the sector's 2D position (3, -2).
    MapBlock *b = s.createBlankBlock(-2);
    EXPECT_EQ(b->getPos(), v3s16(3, -2, -2));
    EXPECT_THROW(s.getBlockNoCreate(0), InvalidPositionException);
    // This successful lookup also makes -2 the last block found, which the removal below depends
    // on.
    EXPECT_EQ(s.getBlockNoCreate(-2), b);

    EXPECT_EQ(errorOf([&] { s.createBlankBlock(-2); }), "Block already exists");
    // A refused block stays with the caller, so it is deleted by hand after the failed insert.
    MapBlock *dup = new MapBlock(nullptr, v3s16(3, -2, -2));
    EXPECT_EQ(errorOf([&] { s.insertBlock(dup); }), "Block already exists");
    delete dup;

    s.insertBlock(new MapBlock(nullptr, v3s16(3, 5, -2)));
    s.insertBlock(new MapBlock(nullptr, v3s16(3, 0, -2)));
    std::list<MapBlock *> blocks;
    // Blocks come out by ascending Y, although they went in as -2, 5, 0.
    s.getBlocks(blocks);
    std::vector<s16> ys;
    for (MapBlock *block : blocks)
        ys.push_back(block->getPos().Y);
    EXPECT_EQ(ys, (std::vector<s16>{-2, 0, 5}));

    // Removing only detaches the block: the test still owns b and frees it after checking the
    // lookup.
    s.removeBlock(b);
    EXPECT_THROW(s.getBlockNoCreate(-2), InvalidPositionException) << "the cache must not keep it";
    delete b;
    // Unlike removeBlock, this frees the remaining blocks 0 and 5 as well as emptying the table.
    s.deleteBlocks();
    EXPECT_THROW(s.getBlockNoCreate(5), InvalidPositionException);
}

TEST(MapSectorDeathTest, InsertBlockOfOtherColumnAsserts) {
    ServerMapSector s(nullptr, v2s16(0, 0), 0);
    MapBlock b(nullptr, v3s16(1, 0, 0));
    // The insert runs in a child process that dies on the assertion, so the parent's sector never
    // holds the stack block. Block column (1, 0) differs from sector column (0, 0).
    EXPECT_DEATH(s.insertBlock(&b), "p2d == m_pos");
}

TEST(MapSector, NodeAccess) {
    ServerMapSector s(nullptr, v2s16(0, 0), 0);
    MapBlock *below = s.createBlankBlock(-1);
    MapNode mese(CONTENT_MESE);
    // Block -1 covers node heights -16 to -1, so its local Y 15 is sector Y -1.
    below->setNode(v3s16(0, 15, 0), mese);
    EXPECT_EQ(s.getNode(v3s16(0, -1, 0)).d, CONTENT_MESE);
    EXPECT_TRUE(s.isValidPosition(v3s16(15, -16, 15)));
    EXPECT_FALSE(s.isValidPosition(v3s16(0, 0, 0)));
    EXPECT_FALSE(s.isValidPosition(v3s16(16, -1, 0)));
    // Block 0 is missing here as well, so this message shows that X and Z are checked before the
    // block is looked up.
    EXPECT_EQ(errorOf([&] { s.getNode(v3s16(16, 0, 0)); }), "MapSector only allows Y");
    EXPECT_EQ(errorOf([&] { s.setNode(v3s16(0, 0, -1), mese); }), "MapSector only allows Y");
    EXPECT_EQ(errorOf([&] { s.getNode(v3s16(0, 0, 0)); }),
              "Somebody tried to get/set something in a nonexistent position.");
    MapNode wood(CONTENT_WOOD);
    // Y -3 falls in block -1 at local height 16 - 3 = 13.
    s.setNode(v3s16(2, -3, 4), wood);
    EXPECT_EQ(below->getNode(v3s16(2, 13, 4)).d, CONTENT_WOOD);
}

TEST(MapSector, Areas) {
    ServerMapSector s(nullptr, v2s16(0, 0), 0);
    MapBlock *b0 = s.createBlankBlock(0);
    MapBlock *b1 = s.createBlankBlock(1);
    // The dummy at height 3 separates the two area calls: isValidArea rejects it, getBlocksInArea
    // returns it.
    s.insertBlock(new MapBlock(nullptr, v3s16(0, 3, 0), true));
    std::map<s16, MapBlock *> blocks;
    // Heights 0 to 31 touch blocks 0 and 1, and the optional map receives them keyed by block Y.
    EXPECT_TRUE(s.isValidArea(v3s16(0, -0, 0), v3s16(15, 31, 15), &blocks));
    EXPECT_EQ(blocks, (std::map<s16, MapBlock *>{{0, b0}, {1, b1}}));
    EXPECT_FALSE(s.isValidArea(v3s16(0, 0, 0), v3s16(15, 32, 15), nullptr)) << "block 2 missing";
    EXPECT_FALSE(s.isValidArea(v3s16(0, 48, 0), v3s16(0, 50, 0), nullptr)) << "block 3 is a dummy";
    EXPECT_FALSE(s.isValidArea(v3s16(-1, 0, 0), v3s16(0, 0, 0), nullptr));
    EXPECT_FALSE(s.isValidArea(v3s16(0, 0, 0), v3s16(0, 0, 16), nullptr));

    std::map<v3s16, MapBlock *> dest;
    // Heights -20 to 60 reach blocks -2 to 3. The missing -2, -1 and 2 are skipped without an
    // error, leaving 0, 1 and the dummy 3.
    s.getBlocksInArea(v3s16(0, -20, 0), v3s16(0, 60, 0), dest);
    EXPECT_EQ(dest.size(), 3u);
    EXPECT_EQ(dest.count(v3s16(0, 3, 0)), 1u);
}

TEST(MapSector, GroundHeightThroughSplit) {
    ServerMapSector *s = makeSector(v2s16(0, 0));
    // (9, 3) lies in heightmap (1, 0) at its point (1, 3).
    EXPECT_FLOAT_EQ(s->getGroundHeight(v2s16(9, 3)), 100 + 1 + 0.375f);
    // Y 12 is heightmap row 1, point 4: 10 for the row, 3 for X and 4 * 0.125 = 0.5.
    EXPECT_FLOAT_EQ(s->getGroundHeight(v2s16(3, 12)), 10 + 3 + 0.5f);
    // Valid positions run from 0 to 15; outside them the result is the unset marker, not an
    // exception.
    EXPECT_EQ(s->getGroundHeight(v2s16(-1, 0)), GROUND_HEIGHT_UNSET);
    EXPECT_EQ(s->getGroundHeight(v2s16(16, 0)), GROUND_HEIGHT_UNSET);

    // Cleared first, so that only the following write can set it.
    s->m_differs_from_disk = false;
    s->setGroundHeight(v2s16(9, 3), 42);
    EXPECT_TRUE(s->m_differs_from_disk);
    EXPECT_EQ(s->getHeightmap(v2s16(1, 0))->getGroundHeight(v2s16(1, 3)), 42);
    s->m_differs_from_disk = false;
    // A write outside the sector is dropped and must not mark it for saving.
    s->setGroundHeight(v2s16(-5, 3), 42);
    EXPECT_FALSE(s->m_differs_from_disk);
    delete s;

    // A split of 0 means no heightmaps at all: reads give the unset marker and the write below
    // only has to return.
    ServerMapSector none(nullptr, v2s16(0, 0), 0);
    EXPECT_EQ(none.getGroundHeight(v2s16(0, 0)), GROUND_HEIGHT_UNSET);
    none.setGroundHeight(v2s16(0, 0), 5);
}

TEST(MapSector, MetadataRoundTrip) {
    ServerMapSector *s = makeSector(v2s16(-1, 2));
    (*s->m_objects)[v3s16(3, 20, 4)] = 1;
    (*s->m_objects)[v3s16(1, -2, 9)] = 3;
    std::string data = metadata(*s, 11);
    u32 hm_len = FixedHeightmap::serializedLength(11, 8);
    // Version byte, split byte, four heightmaps, a 16-bit object count, then 7 bytes per object:
    // three 16-bit coordinates and one value byte.
    ASSERT_EQ(data.size(), 1 + 1 + 4 * hm_len + 2 + 2 * 7);
    EXPECT_EQ(data[0], 11);
    EXPECT_EQ(data[1], 2);
    // Objects in ascending position order: (1, -2, 9) first.
    EXPECT_EQ(data.substr(2 + 4 * hm_len), std::string("\0\2"
                                                       "\0\1\xff\xfe\0\x09\3"
                                                       "\0\3\0\x14\0\4\1",
                                                       16));

    std::map<v2s16, MapSector *> sectors;
    std::istringstream is(data, std::ios_base::binary);
    // The new sector is also entered in the map under its position. The map holds plain pointers,
    // so the test deletes the sector itself.
    ServerMapSector *back = ServerMapSector::deSerialize(is, nullptr, v2s16(-1, 2), nullptr, sectors);
    EXPECT_EQ(sectors.at(v2s16(-1, 2)), back);
    EXPECT_EQ(back->getPos(), v2s16(-1, 2));
    EXPECT_EQ(back->getHeightmapSplit(), 2);
    EXPECT_EQ(back->getHeightmap(v2s16(1, 1))->getPosOnMaster(), v2s16(-1, 5));
    // These 16 x 16 positions cross all four heightmaps, so swapped or shifted parts would show.
    for (s16 y = 0; y < 16; y++)
        for (s16 x = 0; x < 16; x++)
            ASSERT_NEAR(back->getGroundHeight(v2s16(x, y)), s->getGroundHeight(v2s16(x, y)), 0.001)
                << x << "," << y;
    EXPECT_EQ(*back->m_objects, *s->m_objects);
    EXPECT_EQ(metadata(*back, 11), data);
    delete back;

    // With no objects the two count bytes are still written.
    s->m_objects->clear();
    EXPECT_EQ(metadata(*s, 11).size(), 1 + 1 + 4 * hm_len + 2);
    delete s;
}

TEST(MapSector, OldMetadataVersions) {
    // Split 1 is the one layout these older versions can store, a single heightmap spanning the
    // sector.
    ServerMapSector s(nullptr, v2s16(0, 0), 1);
    FixedHeightmap *hm = new FixedHeightmap(nullptr, v2s16(0, 0), 16);
    hm->setGroundHeight(v2s16(16, 16), -3.5f);
    s.setHeightmap(v2s16(0, 0), hm);
    s.m_objects = new std::map<v3s16, u8>{{v3s16(1, 2, 3), 2}};
    // Computed once for version 4 and used for the other cases too, so the heightmap length must
    // not differ between them.
    u32 hm_len = FixedHeightmap::serializedLength(4, 16);
    // Version 4 has no object list, 5 and 7 add the count and 7 bytes per object, and 8 adds the
    // split byte.
    const struct {
        u8 version;
        size_t size;
        size_t objects;
    } cases[] = {{4, 1 + hm_len, 0},
                 {5, 1 + hm_len + 2 + 7, 1},
                 {7, 1 + hm_len + 2 + 7, 1},
                 {8, 1 + 1 + hm_len + 2 + 7, 1}};
    for (const auto &c : cases) {
        std::string data = metadata(s, c.version);
        EXPECT_EQ(data.size(), c.size) << int(c.version);
        std::map<v2s16, MapSector *> sectors;
        std::istringstream is(data, std::ios_base::binary);
        ServerMapSector *back = ServerMapSector::deSerialize(is, nullptr, v2s16(0, 0), nullptr, sectors);
        // Versions before 8 do not store the split, so the reader has to supply 1.
        EXPECT_EQ(back->getHeightmapSplit(), 1);
        EXPECT_FLOAT_EQ(back->getHeightmap(v2s16(0, 0))->getGroundHeight(v2s16(16, 16)), -3.5f);
        // Even without a stored list, m_objects is an empty map and not null.
        EXPECT_EQ(back->m_objects->size(), c.objects) << int(c.version);
        delete back;
    }

    ServerMapSector split(nullptr, v2s16(0, 0), 2);
    split.m_objects = new std::map<v3s16, u8>;
    EXPECT_EQ(errorOf([&] { metadata(split, 7); }), "Cannot write sector heightmaps in old version");
}

TEST(MapSector, BadMetadata) {
    // The result is "" when a sector was built; the delete is reached only then.
    auto read = [](const std::string &data) {
        return errorOf([&] {
            std::map<v2s16, MapSector *> sectors;
            std::istringstream is(data, std::ios_base::binary);
            delete ServerMapSector::deSerialize(is, nullptr, v2s16(0, 0), nullptr, sectors);
        });
    };
    // Lengths are passed explicitly because the data may hold zero bytes. Versions 1 and 12 lie on
    // either side of the accepted ones, and a split of 3 is already too many.
    const struct {
        std::string data;
        const char *error;
    } cases[] = {
        {"", "ERROR: MapSector format not supported"},
        {std::string("\1", 1), "ERROR: MapSector format not supported"},
        {std::string("\x0c", 1), "ERROR: MapSector format not supported"},
        {std::string("\x0b\x03", 2), "Sector has too many heightmaps"},
        {std::string("\x0b\xff", 2), "Sector has too many heightmaps"},
        // Cut short: still a sector.
        {std::string("\x0b", 1), ""},
        {std::string("\x0b\x02\0\0", 4), ""},
        {std::string("\x06", 1), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(c.data), c.error) << c.data.size() << " bytes";

    ServerMapSector s(nullptr, v2s16(0, 0), 0);
    s.m_objects = new std::map<v3s16, u8>;
    // The writer refuses the same two versions as the reader.
    EXPECT_EQ(errorOf([&] { metadata(s, 1); }), "ERROR: MapSector format not supported");
    EXPECT_EQ(errorOf([&] { metadata(s, 12); }), "ERROR: MapSector format not supported");
}

TEST(MapSector, TruncatedObjectsKeepWhatWasRead) {
    ServerMapSector *s = makeSector(v2s16(0, 0));
    for (s16 i = 0; i < 5; i++)
        (*s->m_objects)[v3s16(i, i, i)] = 1;
    std::string data = metadata(*s, 11);
    delete s;
    std::map<v2s16, MapSector *> sectors;
    // Five objects take 35 bytes. Without the last 10, 25 are left: three whole records of 7 and 4
    // bytes of a fourth, which is dropped although the count still says 5.
    std::istringstream is(data.substr(0, data.size() - 10), std::ios_base::binary);
    ServerMapSector *back = ServerMapSector::deSerialize(is, nullptr, v2s16(0, 0), nullptr, sectors);
    EXPECT_EQ(back->m_objects->size(), 3u);
    delete back;
}
