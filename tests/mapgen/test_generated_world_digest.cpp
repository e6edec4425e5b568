// Pins the generated world: a client's first blocks around the spawn of a new world, emerged as the emerge
// thread does it (generation, water pressure, relighting) under fixed seeds, reduced to one digest of
// every sector's metadata and objects, every block's nodes (content, light, pressure) and flags, every
// block's objects, the water left active and the next rand() value (which counts the draws). Any change
// to what generation, water or lighting make shows here. The digests were recorded from the first
// versions of these algorithms; faster versions must give the same world.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/digest.h"
#include "support/emergework.h"
#include "support/testutil.h"
#include "world/mapsector.h"

namespace {

const bool SANITIZED = SANITIZED_BUILD;

// The sectors and blocks within reach of the area, in position order.
u64 worldDigest(ServerMap &map, v3s16 center, s16 reach, const ActiveNodes &active) {
    Digest d;
    for (s16 sx = center.X - reach; sx <= center.X + reach; sx++)
        for (s16 sz = center.Z - reach; sz <= center.Z + reach; sz++) {
            MapSector *sector = map.getSectorNoGenerateNoEx(v2s16(sx, sz));
            if (sector == nullptr)
                continue;
            d.addValue(sx);
            d.addValue(sz);
            std::ostringstream meta(std::ios_base::binary);
            static_cast<ServerMapSector *>(sector)->serialize(meta, SER_FMT_VER_HIGHEST);
            d.add(meta.str());
            for (s16 y = center.Y - reach - 4; y <= center.Y + reach + 4; y++) {
                MapBlock *block = sector->getBlockNoCreateNoEx(y);
                if (block == nullptr)
                    continue;
                d.addValue(y);
                d.addValue((u8)block->isDummy());
                if (block->isDummy())
                    continue;
                for (u32 i = 0; i < MapBlock::nodecount; i++) {
                    const MapNode &n = block->getData()[i];
                    u8 bytes[3] = {n.d, n.param, n.pressure};
                    d.add(bytes, 3);
                }
                d.addValue((u8)block->getIsUnderground());
                d.addValue((u8)block->getDayNightDiff());
                d.addValue((u8)block->getChangedFlag());
                std::ostringstream objects(std::ios_base::binary);
                block->m_objects.serialize(objects, SER_FMT_VER_HIGHEST);
                d.add(objects.str());
            }
        }
    for (const auto &a : active) {
        d.addValue(a.first.X);
        d.addValue(a.first.Y);
        d.addValue(a.first.Z);
        d.addValue(a.second);
    }
    d.addValue(rand());
    return d.value();
}

struct DigestCase {
    unsigned seed;
    s16 gen_distance;
    u64 digest;
    bool sanitized; // also run under the sanitizers
};

} // namespace

TEST(GeneratedWorldDigest, SameWorldAsRecorded) {
    // Seeds 2 and 5 have the spawn by the sea (tens of thousands of water nodes in the area).
    const DigestCase cases[] = {
        {1, 4, 0x4efd99d76d21c36cULL, false},
        {2, 4, 0x585779880805a5a0ULL, false},
        {5, 2, 0xd127e911b5a36d9aULL, true},
        {7, 1, 0x456e46a46f31d85aULL, true},
    };
    LogCapture log;
    for (const DigestCase &c : cases) {
        if (SANITIZED && !c.sanitized)
            continue;
        TempDir dir;
        std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), c.seed);
        v3s16 center = spawnBlock(*map);
        ActiveNodes active;
        int got = 0;
        for (v3s16 p : requestOrder(center, c.gen_distance)) {
            std::map<v3s16, MapBlock *> modified;
            got += emergeLikeThread(*map, p, active, modified) != nullptr;
        }
        EXPECT_GT(got, 0);
        u64 digest = worldDigest(*map, center, c.gen_distance + 1, active);
        EXPECT_EQ(digest, c.digest) << "seed " << c.seed << " distance " << c.gen_distance << ": 0x" << std::hex
                                    << digest;
    }
}

// The blocks each emerge reports as changed (the blocks the server then re-sends), in request order: the
// keys of every call's modified_blocks and whether each entry is the map's own block there. Recorded
// before the relighting learnt to skip sources that change nothing.
TEST(GeneratedWorldDigest, SameModifiedBlocksAsRecorded) {
    const struct {
        unsigned seed;
        s16 gen_distance;
        u64 digest;
        bool sanitized;
    } cases[] = {
        {2, 4, 0x82b297b2e48d513cULL, false},
        {4, 4, 0x07146391899f0235ULL, false},
        {5, 2, 0x90d48bbd88777996ULL, true},
    };
    LogCapture log;
    for (const auto &c : cases) {
        if (SANITIZED && !c.sanitized)
            continue;
        TempDir dir;
        std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), c.seed);
        ActiveNodes active;
        Digest d;
        for (v3s16 p : requestOrder(spawnBlock(*map), c.gen_distance)) {
            std::map<v3s16, MapBlock *> modified;
            d.addValue((u8)(emergeLikeThread(*map, p, active, modified) != nullptr));
            d.addValue((u64)modified.size());
            for (const auto &i : modified) {
                d.addValue(i.first.X);
                d.addValue(i.first.Y);
                d.addValue(i.first.Z);
                d.addValue((u8)(map->getBlockNoCreateNoEx(i.first) == i.second));
            }
        }
        EXPECT_EQ(d.value(), c.digest) << "seed " << c.seed << " distance " << c.gen_distance << ": 0x"
                                       << std::hex << d.value();
    }
}
