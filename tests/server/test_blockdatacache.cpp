// The cache of serialized block data: reused while a block is unchanged, never stale after any change.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "server/blockdatacache.h"
#include "support/emergework.h"
#include "support/testutil.h"

namespace {

// Serializes the block directly on each call, past any cache, and so gives the bytes that match
// its present state. The stream is binary so that no byte is translated.
std::string serialized(MapBlock &block, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    block.serialize(os, version);
    return os.str();
}

} // namespace

TEST(BlockDataCache, ReusesTheDataOfAnUnchangedBlockPerVersion) {
    BlockDataCache cache(8);
    MapBlock block(nullptr, v3s16(1, 2, 3));
    MapNode stone(CONTENT_STONE);
    block.setNode(v3s16(4, 4, 4), stone);
    for (u8 version : {(u8)SER_FMT_VER_HIGHEST, (u8)(SER_FMT_VER_HIGHEST - 1)}) {
        EXPECT_EQ(cache.get(&block, version), serialized(block, version));
        EXPECT_EQ(cache.get(&block, version), serialized(block, version));
    }
    // Four gets but two serializations, one for each version: the second get of a version is a
    // hit. The direct calls in serialized() do not pass through the cache and are not counted.
    EXPECT_EQ(cache.serializations(), 2u);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(BlockDataCache, AChangedBlockIsNeverServedStale) {
    struct Change {
        const char *what;
        // A plain function pointer takes only lambdas without captures. This is why lit_node is
        // static: the entries below can name it without capturing it.
        void (*apply)(MapBlock &);
        void (*prepare)(MapBlock &) = nullptr; // before the first get
    };
    static const auto lit_node = [](MapBlock &b) {
        MapNode n(CONTENT_AIR);
        n.setLight(LIGHTBANK_DAY, 10);
        b.setNode(v3s16(7, 7, 7), n);
    };
    const Change changes[] = {
        {"a node set",
         [](MapBlock &b) {
             MapNode n(CONTENT_STONE);
             b.setNode(v3s16(1, 2, 3), n);
         }},
        {"light written in place",
         [](MapBlock &b) { b.getData()[MapBlock::index(v3s16(5, 5, 5))].param = 0x3f; }},
        {"water pressure written in place",
         [](MapBlock &b) {
             // The write goes through the reference after getData has returned, so no method of
             // the block runs at the moment the node changes.
             MapNode &n = b.getData()[MapBlock::index(v3s16(0, 15, 0))];
             n.d = CONTENT_WATER;
             n.pressure = 3;
         }},
        {"the underground flag", [](MapBlock &b) { b.setIsUnderground(!b.getIsUnderground()); }},
        {"the day-night flag",
         [](MapBlock &b) {
             // Node and flag both change after the get here. The next entry runs lit_node before
             // the get instead, which leaves updateDayNightDiff as the one thing the cache has to
             // notice.
             lit_node(b);
             b.updateDayNightDiff();
         }},
        {"the day-night flag worked out after the get", [](MapBlock &b) { b.updateDayNightDiff(); }, lit_node},
        {"a row set",
         [](MapBlock &b) {
             MapNode row[MAP_BLOCKSIZE];
             std::fill(std::begin(row), std::end(row), MapNode(CONTENT_STONE));
             b.setRow(3, 4, row);
         }},
        {"light cleared",
         [](MapBlock &b) {
             // This entry has lit_node as its prepare step, so the block holds a day light of 10
             // for clearLight to take away.
             u16 torches[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {};
             b.clearLight(LIGHTBANK_DAY, torches);
         },
         lit_node},
        {"the sunlight pass",
         [](MapBlock &b) {
             u16 sunlit[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {};
             b.propagateSunlight(sunlit);
         }},
        {"block data read",
         [](MapBlock &b) {
             MapBlock other(nullptr, b.getPos());
             lit_node(other);
             std::istringstream is(serialized(other, SER_FMT_VER_HIGHEST), std::ios_base::binary);
             b.deSerialize(is, SER_FMT_VER_HIGHEST);
         }},
    };
    for (const Change &change : changes) {
        BlockDataCache cache(8);
        MapBlock block(nullptr, v3s16(0, 0, 0));
        if (change.prepare != nullptr)
            change.prepare(block);
        for (u8 version : {(u8)SER_FMT_VER_HIGHEST, (u8)(SER_FMT_VER_HIGHEST - 1)}) {
            // The result is dropped: the call puts an entry into the cache that the get after the
            // change must not return.
            cache.get(&block, version);
            change.apply(block);
            EXPECT_EQ(cache.get(&block, version), serialized(block, version)) << change.what;
        }
    }

    // Another block in the place of one that was unloaded, and a placeholder given its nodes.
    BlockDataCache cache(8);
    std::unique_ptr<MapBlock> block(new MapBlock(nullptr, v3s16(0, 0, 0)));
    cache.get(block.get(), SER_FMT_VER_HIGHEST);
    // The new block is made before reset deletes the old one, so the position is the same but the
    // address is not.
    block.reset(new MapBlock(nullptr, v3s16(0, 0, 0), true));
    // A placeholder cannot be serialized, so the get has to throw. An entry found by position
    // alone would return the old block's bytes instead.
    EXPECT_THROW(cache.get(block.get(), SER_FMT_VER_HIGHEST), SerializationError);
    block->unDummify();
    MapNode n(CONTENT_STONE);
    block->setNode(v3s16(0, 0, 0), n);
    EXPECT_EQ(cache.get(block.get(), SER_FMT_VER_HIGHEST), serialized(*block, SER_FMT_VER_HIGHEST));
}

// The cache against a fresh serialization of every block in memory, after each piece of the world's own
// work: emerging (generation, water pressure, relighting of neighbours), digging, building, a torch, water
// placed, and the blocks unloaded and read back from the map's files.
TEST(BlockDataCache, AWorldAtWorkIsNeverServedStale) {
    // Declared before the map and so destroyed after it, because the map is given this directory
    // to work in.
    TempDir dir;
    std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), 2);
    const v3s16 center = spawnBlock(*map);
    // One pass of expectFresh gets at most 7 * 5 * 7 = 245 blocks in a single version, well below
    // this capacity.
    BlockDataCache cache(4096);
    u64 gets = 0;
    // A failed ASSERT leaves only this lambda and not the test, so later steps still run and
    // report under their own name.
    auto expectFresh = [&](const char *after) {
        for (s16 z = -3; z <= 3; z++)
            for (s16 y = -2; y <= 2; y++)
                for (s16 x = -3; x <= 3; x++) {
                    MapBlock *block = map->getBlockNoCreateNoEx(center + v3s16(x, y, z));
                    // Placeholders are passed over because a get of one throws.
                    if (block == nullptr || block->isDummy())
                        continue;
                    gets++;
                    ASSERT_EQ(cache.get(block, SER_FMT_VER_HIGHEST), serialized(*block, SER_FMT_VER_HIGHEST))
                        << after << " at " << x << "," << y << "," << z;
                }
    };

    ActiveNodes active;
    std::map<v3s16, MapBlock *> modified;
    for (v3s16 p : requestOrder(center, 2)) {
        emergeLikeThread(*map, p, active, modified);
        // Checked after every single block, so that a change made to neighbours already in the
        // cache is compared before the next emerge can cover it.
        expectFresh("emerging");
    }
    const v3s16 ground = center * MAP_BLOCKSIZE;
    const struct {
        const char *what;
        v3s16 at;
        u8 content; // CONTENT_AIR digs
    } edits[] = {
        {"digging", ground + v3s16(1, -1, 1), CONTENT_AIR},
        {"digging", ground + v3s16(1, -2, 1), CONTENT_AIR},
        {"building", ground + v3s16(-3, 4, 2), CONTENT_STONE},
        {"a torch", ground + v3s16(2, 0, -15), CONTENT_TORCH},
        {"water", ground + v3s16(0, 2, 15), CONTENT_WATER},
        {"digging across a block's edge", ground + v3s16(15, 0, 0), CONTENT_AIR},
    };
    for (const auto &edit : edits) {
        if (edit.content == CONTENT_AIR)
            map->removeNodeAndUpdate(edit.at, modified);
        else
            map->addNodeAndUpdate(edit.at, MapNode(edit.content), modified);
        expectFresh(edit.what);
    }

    // Saving comes before the unloading, as the blocks are to be read back from the files
    // afterwards. The timer is then moved on so that the sectors count as unused for longer than
    // 0.
    map->save(false);
    map->timerUpdate(100);
    ASSERT_GT(map->deleteUnusedSectors(0), 0u);
    modified.clear(); // it named the blocks just deleted
    for (v3s16 p : requestOrder(center, 2))
        emergeLikeThread(*map, p, active, modified);
    // The cache may still hold data of the deleted blocks, whose positions the loaded ones take
    // over, and a new block can even land on an old address.
    expectFresh("loading again");
    // Not vacuous: most gets were served from the cache.
    EXPECT_LT(cache.serializations() * 2, gets);
}

TEST(BlockDataCache, HoldsAtMostItsCapacity) {
    BlockDataCache cache(3);
    std::vector<std::unique_ptr<MapBlock>> blocks;
    for (s16 i = 0; i < 5; i++) {
        blocks.emplace_back(new MapBlock(nullptr, v3s16(i, 0, 0)));
        cache.get(blocks.back().get(), SER_FMT_VER_HIGHEST);
    }
    EXPECT_EQ(cache.size(), 3u);
    // The most recently used stay.
    u64 before = cache.serializations();
    cache.get(blocks[4].get(), SER_FMT_VER_HIGHEST);
    cache.get(blocks[2].get(), SER_FMT_VER_HIGHEST);
    EXPECT_EQ(cache.serializations(), before);
    // With room for three, block 3 pushed out block 0 and block 4 pushed out block 1. Blocks 4 and
    // 2 were hits, so this get is the one new serialization.
    cache.get(blocks[0].get(), SER_FMT_VER_HIGHEST);
    EXPECT_EQ(cache.serializations(), before + 1);
}
