// The flat set of block positions against std::set: inserts, erases and look-ups in random order, across
// the table's growth, and with many positions that share one home slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "server/blockposset.h"

namespace {

// Applies the same random inserts and erases of positions to both sets and checks every answer, the size
// and every position drawn from, after each operation.
void checkAgainstStdSet(const std::vector<v3s16> &positions, u32 seed, int operations) {
    BlockPosSet set;
    std::set<v3s16> reference;
    std::mt19937 random(seed);
    for (int n = 0; n < operations; n++) {
        v3s16 p = positions[random() % positions.size()];
        if (random() % 3 != 0) {
            ASSERT_EQ(set.insert(p), reference.insert(p).second) << p;
        } else {
            ASSERT_EQ(set.erase(p), reference.erase(p) > 0) << p;
        }
        ASSERT_EQ(set.size(), reference.size());
        if (n % 64 != 0)
            continue;
        for (v3s16 q : positions)
            ASSERT_EQ(set.contains(q), reference.count(q) > 0) << q << " after " << n;
    }
    for (v3s16 q : positions)
        ASSERT_EQ(set.contains(q), reference.count(q) > 0) << q;
}

// The slot a position's key hashes to in a table of 2^bits slots (the set's own hash).
size_t homeSlot(v3s16 p, unsigned bits) {
    u64 k = ((u64)(u16)p.X << 32) | ((u64)(u16)p.Y << 16) | (u64)(u16)p.Z;
    return (size_t)((k * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

} // namespace

TEST(BlockPosSet, InsertEraseAndGrowAsAStdSet) {
    BlockPosSet empty;
    EXPECT_FALSE(empty.contains(v3s16(0, 0, 0)));
    EXPECT_FALSE(empty.erase(v3s16(0, 0, 0)));
    EXPECT_TRUE(empty.empty());

    // A cube of neighbours, as a client's acknowledged blocks are, and the extremes of the coordinates
    // (no position may pack to the free-slot marker).
    std::vector<v3s16> positions;
    for (s16 x = -6; x <= 6; x++)
        for (s16 y = -6; y <= 6; y++)
            for (s16 z = -6; z <= 6; z++)
                positions.push_back(v3s16(x, y, z));
    const v3s16 extremes[] = {{-1, -1, -100}, {32767, 32767, 32767}, {-32768, -32768, -32768}, {32767, -32768, -1}};
    positions.insert(positions.end(), std::begin(extremes), std::end(extremes));
    for (u32 seed : {1u, 2u, 3u})
        checkAgainstStdSet(positions, seed, 20000);

    // Every position in, then every one out: the set is empty and answers no for each.
    BlockPosSet set;
    for (v3s16 p : positions)
        EXPECT_TRUE(set.insert(p));
    EXPECT_EQ(set.size(), positions.size());
    for (v3s16 p : positions)
        EXPECT_FALSE(set.insert(p));
    std::shuffle(positions.begin(), positions.end(), std::mt19937(4));
    for (v3s16 p : positions)
        EXPECT_TRUE(set.erase(p));
    EXPECT_TRUE(set.empty());
    for (v3s16 p : positions)
        EXPECT_FALSE(set.contains(p));
    set.insert(v3s16(1, 2, 3));
    set.clear();
    EXPECT_FALSE(set.contains(v3s16(1, 2, 3)));
    EXPECT_TRUE(set.insert(v3s16(1, 2, 3)));
}

TEST(BlockPosSet, ManyPositionsOnOneHomeSlot) {
    // Positions whose keys share their top ten hash bits land on one home slot in every table of up to
    // 1024 slots: each look-up and erase then walks and repairs one long run, across the table's end too.
    for (size_t wanted_home : {(size_t)0, (size_t)1023, (size_t)500}) {
        std::vector<v3s16> colliding;
        for (s16 x = -200; x < 200 && colliding.size() < 150; x++)
            for (s16 z = -200; z < 200 && colliding.size() < 150; z++)
                if (homeSlot(v3s16(x, 3, z), 10) == wanted_home)
                    colliding.push_back(v3s16(x, 3, z));
        ASSERT_EQ(colliding.size(), 150u);
        // A few ordinary neighbours among them, whose runs the colliding ones push into.
        std::vector<v3s16> positions = colliding;
        for (s16 x = 0; x < 20; x++)
            positions.push_back(v3s16(x, 0, 0));
        checkAgainstStdSet(positions, (u32)wanted_home + 7, 20000);
    }
}
