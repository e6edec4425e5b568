// The server map's emergence: memory, then the map directory, then generation, within the world's limits.
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "common/defaultsettings.h"
#include "common/settings.h"
#include "mapgen/sectorgen.h"
#include "support/testutil.h"
#include "world/map.h"

namespace {

// Gives each test its own temporary map directory and the default settings. The maps are locals of
// the test bodies, so they are destroyed, and saved, while m_dir still exists.
class ServerMapGen : public ::testing::Test {
protected:
    void SetUp() override { set_default_settings(g_settings); }

    // Uses the same directory on each call: a second map opened after the first is destroyed reads
    // what that one saved.
    std::unique_ptr<ServerMap> open() {
        return std::unique_ptr<ServerMap>(new ServerMap(m_dir.path() + "/map", HMParams(), MapParams()));
    }

    LogCapture m_log;
    TempDir m_dir;
    // Filled by emergeBlock() as output and not cleared between calls, so a check at the end of a
    // test covers its earlier calls too.
    std::map<v3s16, MapBlock *> m_changed;
    std::map<v3s16, MapBlock *> m_lighting;
};

// Compares the message as well as the type, since emergeSector() and emergeBlock() throw the same
// exception and only the text tells which of them refused.
void expectInvalidPosition(const std::function<void()> &f, const char *text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (InvalidPositionException &e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

// The limit is 1937 inclusive, in both directions and on each axis.
TEST_F(ServerMapGen, SectorsBeyondTheLimitAreRefused) {
    auto map = open();
    EXPECT_EQ(map->emergeSector(v2s16(1937, -1937))->getPos(), v2s16(1937, -1937));
    const v2s16 over[] = {{1938, 0}, {0, -1938}, {-1938, 1937}, {32767, 32767}};
    for (v2s16 p : over) {
        expectInvalidPosition([&] { map->emergeSector(p); }, "emergeSector(): pos. over limit");
        EXPECT_THROW(map->getSectorNoGenerate(p), InvalidPositionException) << p;
    }
    // X and Z are refused while the block's sector is fetched, hence that function's message; Y is
    // checked by emergeBlock() itself.
    expectInvalidPosition([&] { map->emergeBlock(v3s16(1938, 0, 0), false, m_changed, m_lighting); },
                          "emergeSector(): pos. over limit");
    expectInvalidPosition([&] { map->emergeBlock(v3s16(0, -1938, 0), false, m_changed, m_lighting); },
                          "emergeBlock(): pos. over limit");
    EXPECT_EQ(map->getBlockNoCreateNoEx(v3s16(0, -1938, 0)), nullptr);
    EXPECT_FALSE(map->emergeBlock(v3s16(0, 1937, 0), false, m_changed, m_lighting)->isDummy());
}

TEST_F(ServerMapGen, SectorComesFromMemoryThenFromDiskWithoutDrawing) {
    f32 height;
    size_t objects;
    {
        auto map = open();
        auto *sector = static_cast<ServerMapSector *>(map->emergeSector(v2s16(3, -4)));
        height = sector->getGroundHeight(v2s16(9, 10));
        objects = sector->m_objects->size();
        // The first number after the seed is noted and the seed set again. If the call between
        // drew even once, the next rand() would give a later number of the sequence.
        srand(11);
        int expected = rand();
        srand(11);
        EXPECT_EQ(map->emergeSector(v2s16(3, -4)), sector);
        EXPECT_EQ(rand(), expected) << "a sector in memory is returned without drawing";
    } // saved
    // A new map has no sectors in memory, so this one can only come from the directory. The seed
    // is set after opening, which keeps draws made by the constructor out of the check.
    auto map = open();
    srand(11);
    int expected = rand();
    srand(11);
    auto *sector = static_cast<ServerMapSector *>(map->emergeSector(v2s16(3, -4)));
    EXPECT_EQ(rand(), expected) << "a stored sector is loaded, not generated";
    EXPECT_NEAR(sector->getGroundHeight(v2s16(9, 10)), height, 0.001); // stored in thousandths
    EXPECT_EQ(sector->m_objects->size(), objects);
}

TEST_F(ServerMapGen, DiskOnlyRequestGivesADummyThenGeneratesInPlace) {
    {
        auto map = open();
        MapBlock *dummy = map->emergeBlock(v3s16(0, 2, 0), true, m_changed, m_lighting);
        EXPECT_TRUE(dummy->isDummy());
        EXPECT_EQ(map->getBlockNoCreate(v3s16(0, 2, 0)), dummy);
        MapBlock *block = map->emergeBlock(v3s16(0, 2, 0), false, m_changed, m_lighting);
        // The dummy is filled in place rather than replaced, so pointers to it taken earlier stay
        // valid.
        EXPECT_EQ(block, dummy);
        EXPECT_FALSE(block->isDummy());
        map->emergeBlock(v3s16(0, -1, 0), false, m_changed, m_lighting);
    } // saved
    auto map = open();
    // Stored blocks come back from disk; a block never generated is a dummy.
    EXPECT_FALSE(map->emergeBlock(v3s16(0, -1, 0), true, m_changed, m_lighting)->isDummy());
    EXPECT_TRUE(map->emergeBlock(v3s16(0, 5, 0), true, m_changed, m_lighting)->isDummy());
    EXPECT_TRUE(m_changed.empty());
}

TEST_F(ServerMapGen, SectorCornersAreTheMasterHeights) {
    auto map = open();
    auto *sector = static_cast<ServerMapSector *>(map->emergeSector(v2s16(0, 0)));
    s16 corners[4];
    // The corners run round the sector: (0,0), (1,0), (1,1), (0,1). Each of the 2x2 heightmaps
    // spans 8 nodes, so index 8 of the second one is node 16, the edge shared with the next
    // sector.
    map->getSectorCorners(v2s16(0, 0), corners);
    // The first sector of a new map has no neighbours: its corner points are the master's.
    EXPECT_EQ(corners[0], heightToS16(sector->getHeightmap(v2s16(0, 0))->getGroundHeight(v2s16(0, 0))));
    EXPECT_EQ(corners[1], heightToS16(sector->getHeightmap(v2s16(1, 0))->getGroundHeight(v2s16(8, 0))));
    EXPECT_EQ(corners[2], heightToS16(sector->getHeightmap(v2s16(1, 1))->getGroundHeight(v2s16(8, 8))));
    EXPECT_EQ(corners[3], heightToS16(sector->getHeightmap(v2s16(0, 1))->getGroundHeight(v2s16(0, 8))));
}
