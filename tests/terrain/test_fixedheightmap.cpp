/*
 * Checks the fixed-size height window: its bounds, diamond-square generation, neighbour means,
 * slope and byte format, and the wrapper that forwards to another heightmap. Two small masters
 * stand behind the windows: one holds loose points and records accepted writes, the other passes
 * everything back to the window itself. Generation draws from rand(), so tests that depend on the
 * draws call srand() right before it. Means are also compared bit for bit with a plain version
 * kept here, and stored heights are taken through repeated reads and writes.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/utility.h"
#include "terrain/heightmap.h"

namespace {

// A master made of loose points: answers what it holds, accepts writes inside [min, max] and refuses the
// rest. Records every write.
class PointMaster : public Heightmap {
public:
    PointMaster(v2s16 min, v2s16 max) : m_min(min), m_max(max) {}
    // Reads are not limited to [min, max], and generate is ignored: an absent point is simply
    // unset.
    f32 getGroundHeight(v2s16 p, bool generate) override {
        auto it = points.find(p);
        return it == points.end() ? GROUND_HEIGHT_UNSET : it->second;
    }
    void setGroundHeight(v2s16 p, f32 y, bool generate) override {
        // Both bounds are inclusive. The check comes first, so a refused write leaves neither a
        // point nor a record.
        if (p.X < m_min.X || p.Y < m_min.Y || p.X > m_max.X || p.Y > m_max.Y)
            throw InvalidPositionException("refused");
        points[p] = y;
        writes.push_back(p);
    }
    // Tests fill this directly to place a neighbour's heights, past the bounds and without a
    // record in writes.
    std::map<v2s16, f32> points;
    // In order and with repeats, so its size also shows whether a point was written twice.
    std::vector<v2s16> writes;

private:
    v2s16 m_min, m_max;
};

// A master that holds only one window: it answers with the window's heights, reports every other point as
// unset and refuses writes outside the window.
class OneWindowMaster : public Heightmap {
public:
    // Not owned. The window needs its master at construction, so this is set afterwards and before
    // the first read or write.
    FixedHeightmap *window = nullptr;
    f32 getGroundHeight(v2s16 p, bool generate) override { return window->getGroundHeight(local(p)); }
    void setGroundHeight(v2s16 p, f32 y, bool generate) override { window->setGroundHeight(local(p), y); }

private:
    // Master to window coordinates: for window (1, 0) of blocksize 4, master point (4, 2) is (0,
    // 2).
    v2s16 local(v2s16 p) const { return p - window->getPosOnMaster() * (s16)window->getBlockSize(); }
};

// Row by row with x running fastest, (blocksize + 1) squared heights: 25 for blocksize 4.
std::vector<f32> heightsOf(FixedHeightmap &hm) {
    std::vector<f32> out;
    s16 n = hm.getBlockSize() + 1;
    for (s16 y = 0; y < n; y++)
        for (s16 x = 0; x < n; x++)
            out.push_back(hm.getGroundHeight(v2s16(x, y)));
    return out;
}

TEST(FixedHeightmap, StartsUnsetAndReadsUnsetOutside) {
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(3, -2), 4);
    for (f32 h : heightsOf(hm))
        EXPECT_EQ(h, GROUND_HEIGHT_UNSET);
    // Blocksize 4 has points 0 to 4 on each axis; these lie just past each side, and one at the
    // extremes of s16.
    for (v2s16 p : {v2s16(-1, 0), v2s16(5, 0), v2s16(0, 5), v2s16(2, -1), v2s16(-32768, 32767)})
        EXPECT_EQ(hm.getGroundHeight(p), GROUND_HEIGHT_UNSET) << p;
    hm.setGroundHeight(v2s16(4, 4), 7.5f);
    EXPECT_EQ(hm.getGroundHeight(v2s16(4, 4)), 7.5f);
    try {
        hm.setGroundHeight(v2s16(5, 4), 1);
        ADD_FAILURE();
    } catch (InvalidPositionException &e) {
        EXPECT_STREQ(e.what(), "Somebody tried to get/set something in a nonexistent position.");
    }
}

TEST(FixedHeightmap, GeneratesTheReferenceSurfaceWithoutRandomness) {
    // Indexed [y][x]. The centre is (0 + 0 + 1 + 1) / 4 = 0.5; (2, 0) has no neighbour above, so
    // it is (0 + 0 + 0.5) / 3 = 0.1667; (1, 1) is then (0 + 0.5 + 0.5 + 0.1667) / 4 = 0.2917.
    const f32 expected[5][5] = {
        {0, 0.1528f, 0.1667f, 0.1528f, 0}, {0.2639f, 0.2917f, 0.3125f, 0.2917f, 0.2639f},
        {0.5f, 0.5f, 0.5f, 0.5f, 0.5f},    {0.7361f, 0.7083f, 0.6875f, 0.7083f, 0.7361f},
        {1, 0.8472f, 0.8333f, 0.8472f, 1},
    };
    const f32 corners[4] = {0, 0, 1, 1};
    // With randmax 0 the draws must not show, so two seeds give the same surface.
    for (unsigned seed : {1u, 99u}) {
        srand(seed);
        OneWindowMaster master;
        FixedHeightmap hm(&master, v2s16(0, 0), 4);
        master.window = &hm;
        hm.generateContinued(0, 0, corners);
        for (s16 y = 0; y < 5; y++)
            for (s16 x = 0; x < 5; x++)
                EXPECT_NEAR(hm.getGroundHeight(v2s16(x, y)), expected[y][x], 0.00006) << v2s16(x, y);
    }
}

TEST(FixedHeightmap, DrawsOneRandomNumberPerVisitedPoint) {
    // 5 x 5 whose master refuses everything outside: 1 + 4 + 12 + 12 points are visited.
    const f32 corners[4] = {0, 0, 0, 0};
    srand(7);
    OneWindowMaster master;
    FixedHeightmap hm(&master, v2s16(0, 0), 4);
    master.window = &hm;
    // The centre, then 4 edge midpoints, then 12 centres of which 8 lie outside. Those 8 cost a
    // draw each but are refused and lead nowhere; the 4 inside ones reach 12 distinct midpoints,
    // 29 points in all.
    hm.generateContinued(3, 0.5f, corners);
    // The next number shows how far the sequence has advanced: it must be the thirtieth after the
    // seed.
    int after = rand();
    srand(7);
    for (int i = 0; i < 29; i++)
        rand();
    EXPECT_EQ(rand(), after);
}

TEST(FixedHeightmap, DiamondSquareIsDeterministicUnderAFixedSeed) {
    const f32 corners[4] = {1, 2, 3, 4};
    auto generate = [&](unsigned seed, f32 randmax) {
        srand(seed);
        // A new master for each run, so that no heights from an earlier run are continued.
        PointMaster master({-100, -100}, {100, 100});
        FixedHeightmap hm(&master, v2s16(1, -1), 16);
        hm.generateContinued(randmax, 0.6f, corners);
        return heightsOf(hm);
    };
    EXPECT_EQ(generate(5, 20), generate(5, 20));
    EXPECT_NE(generate(5, 20), generate(6, 20));
    // Without offsets the seed has no influence.
    EXPECT_EQ(generate(5, 0), generate(6, 0));
}

TEST(FixedHeightmap, FirstLevelOffsetStaysWithinRandmax) {
    const f32 corners[4] = {0, 0, 0, 0};
    for (unsigned seed = 1; seed <= 50; seed++) {
        srand(seed);
        PointMaster master({0, 0}, {8, 8});
        FixedHeightmap hm(&master, v2s16(0, 0), 8);
        hm.generateContinued(10, 0, corners);
        // All corners are 0, so the centre is the bare first offset.
        f32 centre = hm.getGroundHeight(v2s16(4, 4));
        EXPECT_GE(centre, -10) << seed;
        EXPECT_LT(centre, 10) << seed;
        // With randfactor 0 the second level has no offsets: its diamonds are plain means.
        f32 mean = (hm.getGroundHeight(v2s16(4, 4)) + hm.getGroundHeight(v2s16(0, 0)) +
                    hm.getGroundHeight(v2s16(0, 4)) + hm.getGroundHeight(v2s16(4, 0))) /
                   4;
        EXPECT_FLOAT_EQ(hm.getGroundHeight(v2s16(2, 2)), mean) << seed;
        // Without an offset (4, 0) would be the mean of 0, 0 and the centre, its fourth neighbour
        // being absent.
        EXPECT_NE(hm.getGroundHeight(v2s16(4, 0)), centre / 3) << seed; // the first level's squares vary
    }
}

TEST(FixedHeightmap, WritesItsBorderAndSpreadThroughToTheMaster) {
    // Window (1, 0) of blocksize 4 continues a neighbour to its left whose column x = 3 (one outside the
    // window) and x = 4 (the shared border) are known to the master.
    PointMaster master({-100, -100}, {100, 100});
    for (s16 y = 0; y <= 4; y++) {
        // Different values in the two columns show which one the window was continued from.
        master.points[v2s16(3, y)] = 10 + y;
        master.points[v2s16(4, y)] = 20 + y;
    }
    FixedHeightmap hm(&master, v2s16(1, 0), 4);
    const f32 corners[4] = {50, 60, 70, 80};
    srand(3);
    hm.generateContinued(2, 0.5f, corners);

    // The low edge is seeded from the line one cell outside, and only the missing corners come from the
    // generator values.
    EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0)), 10);
    // This is 14 from master point (3, 4), not the 24 stored at the shared border point (4, 4).
    EXPECT_EQ(hm.getGroundHeight(v2s16(0, 4)), 14);
    // Second and third generator values: corners run (0, 0), (4, 0), (4, 4), (0, 4). The 50 and 80
    // go unused, as the left corners were continued.
    EXPECT_EQ(hm.getGroundHeight(v2s16(4, 0)), 60);
    EXPECT_EQ(hm.getGroundHeight(v2s16(4, 4)), 70);
    // Every border point of the window but the corners (never visited) now holds the same height in the
    // master.
    for (s16 i = 1; i < 4; i++)
        for (v2s16 l : {v2s16(i, 0), v2s16(i, 4), v2s16(0, i), v2s16(4, i)})
            EXPECT_EQ(master.getGroundHeight(l + v2s16(4, 0), false), hm.getGroundHeight(l)) << l;
    // The subdivision spread a quarter outside the window, into the neighbour's column x = 3.
    bool spread = false;
    // Local (-1, 1) and (-1, 3) are reached from the left edge's midpoint and lie at x = 3 in the
    // master.
    for (v2s16 p : master.writes)
        spread = spread || p.X == 3;
    EXPECT_TRUE(spread);
    // Interior points are never written through.
    for (v2s16 p : master.writes)
        EXPECT_FALSE(p.X > 4 && p.X < 8 && p.Y > 0 && p.Y < 4) << p;
}

TEST(FixedHeightmap, RefusedWritesEndTheSpreadOutside) {
    PointMaster master({0, 0}, {4, 4}); // accepts exactly the window
    FixedHeightmap hm(&master, v2s16(0, 0), 4);
    const f32 corners[4] = {1, 2, 3, 4};
    hm.generateContinued(0, 0, corners);
    for (v2s16 p : master.writes)
        EXPECT_TRUE(p.X >= 0 && p.Y >= 0 && p.X <= 4 && p.Y <= 4) << p;
    // A 5 x 5 window has 16 border points, less 4 corners.
    EXPECT_EQ(master.writes.size(), 12u); // the border points but the corners, each visited once
}

TEST(FixedHeightmap, NeighbourMeansUseTheMasterForMissingPoints) {
    // The bounds play no part here: the neighbours are put into points directly, all in the column
    // left of the window.
    PointMaster master({-10, -10}, {10, 10});
    FixedHeightmap hm(&master, v2s16(0, 0), 2);
    for (s16 y = 0; y <= 2; y++)
        for (s16 x = 0; x <= 2; x++)
            hm.setGroundHeight(v2s16(x, y), 1);
    master.points[v2s16(-1, 1)] = 10;
    master.points[v2s16(-1, 0)] = 20;
    master.points[v2s16(-1, 2)] = 30;
    // (0, 1): right 1, down 1, left (master) 10, up 1.
    EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(0, 1), 1), 13.0f / 4);
    // (0, 1) diagonals: (1,2)=1, (-1,0)=20, (-1,2)=30, (1,0)=1.
    EXPECT_FLOAT_EQ(hm.avgDiagNeighbours(v2s16(0, 1), 1), 52.0f / 4);
    // An unset local point is asked from the master; points nobody has are left out of the mean.
    hm.setGroundHeight(v2s16(1, 1), GROUND_HEIGHT_UNSET);
    master.points[v2s16(1, 1)] = 5;
    // The right neighbour is now the master's 5: 5 + 1 + 10 + 1.
    EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(0, 1), 1), 17.0f / 4);
    EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(2, 1), 1), 7.0f / 3); // (3,1) absent; (2,2)=1, (1,1)=5, (2,0)=1
    EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(2, 1), 2), 1.0f);     // only (0,1)
}

// The neighbour means as first written, through the window's public reads and its master.
f32 firstMeanOf(FixedHeightmap &hm, Heightmap &master, v2s16 p, s16 d, bool diagonal) {
    // The order of the directions matters: f32 sums round differently in another order, and the
    // results are compared by their bits.
    static const v2s16 axes[4] = {v2s16(1, 0), v2s16(0, 1), v2s16(-1, 0), v2s16(0, -1)};
    static const v2s16 diagonals[4] = {v2s16(1, 1), v2s16(-1, -1), v2s16(-1, 1), v2s16(1, -1)};
    f32 sum = 0;
    f32 count = 0;
    for (int i = 0; i < 4; i++) {
        v2s16 q = p + (diagonal ? diagonals : axes)[i] * d;
        f32 h = hm.getGroundHeight(q);
        // The window is asked first; the master only for points that are unset or outside, in its
        // own coordinates.
        if (!(h > GROUND_HEIGHT_VALID_MIN))
            h = master.getGroundHeight(q + hm.getPosOnMaster() * (s16)hm.getBlockSize(), false);
        if (h < GROUND_HEIGHT_VALID_MIN)
            continue;
        sum += h;
        count += 1;
    }
    // count grows by whole ones, so this holds only when no neighbour had a height.
    if (!(count > 0.001))
        return GROUND_HEIGHT_UNSET;
    return sum / count;
}

TEST(FixedHeightmap, NeighbourMeansAsFirstWritten) {
    std::mt19937 rng(5);
    int compared = 0;
    for (int round = 0; round < 20; round++) {
        PointMaster master({-100, -100}, {100, 100});
        FixedHeightmap hm(&master, v2s16((s16)(rng() % 5) - 2, (s16)(rng() % 5) - 2), 8);
        // About a quarter of the heights are unset; dividing by 7 gives fractions whose sums
        // round, so a changed order of addition can show.
        auto randomHeight = [&]() { return rng() % 4 == 0 ? GROUND_HEIGHT_UNSET : (f32)(rng() % 2000) / 7; };
        for (s16 y = 0; y <= 8; y++)
            for (s16 x = 0; x <= 8; x++)
                hm.setGroundHeight(v2s16(x, y), randomHeight());
        for (s16 y = -30; y <= 30; y++)
            for (s16 x = -30; x <= 30; x++)
                if (rng() % 2 == 0)
                    master.points[v2s16(x, y)] = randomHeight();
        for (int i = 0; i < 300; i++) {
            // From -4 to 11 on each axis while the window covers 0 to 8, so probes fall inside,
            // across the border and outside.
            const v2s16 p((s16)(rng() % 16) - 4, (s16)(rng() % 16) - 4);
            const s16 d = (s16)(1 + rng() % 4);
            const f32 axes = hm.avgNeighbours(p, d), diagonals = hm.avgDiagNeighbours(p, d);
            const f32 first_axes = firstMeanOf(hm, master, p, d, false),
                      first_diagonals = firstMeanOf(hm, master, p, d, true);
            // Compares bits, with no tolerance for rounding.
            ASSERT_EQ(memcmp(&axes, &first_axes, sizeof axes), 0) << p << " " << d;
            ASSERT_EQ(memcmp(&diagonals, &first_diagonals, sizeof diagonals), 0) << p << " " << d;
            compared++;
        }
    }
    EXPECT_EQ(compared, 6000);
}

TEST(FixedHeightmap, Slope) {
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(0, 0), 2);
    // The extra 4 at x = 2 bends the surface, so the two one-sided X slopes (2 and 6) and the
    // central one (4) all differ.
    for (s16 y = 0; y <= 2; y++)
        for (s16 x = 0; x <= 2; x++)
            hm.setGroundHeight(v2s16(x, y), 2 * x + 3 * y + (x == 2 ? 4 : 0));
    EXPECT_EQ(hm.getSlope(v2s16(1, 1)), v2f(4, 3)); // central: (11 - 3) / 2 and (8 - 2) / 2
    EXPECT_EQ(hm.getSlope(v2s16(0, 0)), v2f(2, 3)); // one-sided towards +X and +Y
    EXPECT_EQ(hm.getSlope(v2s16(2, 2)), v2f(6, 3)); // one-sided towards -X and -Y
    hm.setGroundHeight(v2s16(0, 1), GROUND_HEIGHT_UNSET);
    hm.setGroundHeight(v2s16(2, 1), GROUND_HEIGHT_UNSET);
    // The Y neighbours still have heights, yet the Y part is 0 too.
    EXPECT_EQ(hm.getSlope(v2s16(1, 1)), v2f(0, 0)); // no X neighbour: nothing at all
}

TEST(FixedHeightmap, ByteFormat) {
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(0, 0), 1);
    hm.setGroundHeight(v2s16(0, 0), 12.3456f);
    hm.setGroundHeight(v2s16(1, 0), -0.0005f);
    hm.setGroundHeight(v2s16(0, 1), 1.5f);
    hm.setGroundHeight(v2s16(1, 1), -2.25f);
    // Four points of four bytes each.
    ASSERT_EQ(hm.serializedLength(11), 16u);
    // 9 x 9 and 17 x 17 points, also four bytes each in these older versions.
    EXPECT_EQ(FixedHeightmap::serializedLength(2, 8), 324u);
    EXPECT_EQ(FixedHeightmap::serializedLength(5, 16), 1156u);
    u8 buf[16];
    hm.serialize(buf, 11);
    // Big-endian s32 thousandths, x running fastest, cut towards zero: 12.3456 becomes 12345
    // (0x3039), -0.0005 becomes 0, 1.5 becomes 1500 (0x05DC) and -2.25 becomes -2250 (0xFFFFF736).
    const u8 expected[16] = {0x00, 0x00, 0x30, 0x39, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x05, 0xDC, 0xFF, 0xFF, 0xF7, 0x36};
    EXPECT_EQ(std::vector<u8>(buf, buf + 16), std::vector<u8>(expected, expected + 16));

    FixedHeightmap back(&master, v2s16(0, 0), 1);
    // Written as version 11 and read as 4: both use the same layout.
    back.deSerialize(buf, 4);
    EXPECT_FLOAT_EQ(back.getGroundHeight(v2s16(0, 0)), 12.345f);
    EXPECT_EQ(back.getGroundHeight(v2s16(1, 0)), 0);
    EXPECT_FLOAT_EQ(back.getGroundHeight(v2s16(0, 1)), 1.5f);
    EXPECT_FLOAT_EQ(back.getGroundHeight(v2s16(1, 1)), -2.25f);
}

TEST(FixedHeightmap, UnsetAndOutOfRangeHeightsSurviveTheByteFormat) {
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(0, 0), 1);
    // 5e6 is 5e9 thousandths, more than an s32 holds, so it is stored as the nearest limit. Point
    // (0, 0) stays unset on purpose.
    hm.setGroundHeight(v2s16(1, 0), 5e6f);
    hm.setGroundHeight(v2s16(0, 1), -5e6f);
    // Not a number; it comes back as unset.
    hm.setGroundHeight(v2s16(1, 1), 0.0f / 0.0f);
    u8 buf[16];
    hm.serialize(buf, 11);
    FixedHeightmap back(&master, v2s16(0, 0), 1);
    back.deSerialize(buf, 11);
    EXPECT_EQ(back.getGroundHeight(v2s16(0, 0)), GROUND_HEIGHT_UNSET);
    EXPECT_FLOAT_EQ(back.getGroundHeight(v2s16(1, 0)), 2147483.647f);
    EXPECT_FLOAT_EQ(back.getGroundHeight(v2s16(0, 1)), -2147483.647f);
    EXPECT_EQ(back.getGroundHeight(v2s16(1, 1)), GROUND_HEIGHT_UNSET);
}

TEST(FixedHeightmap, UnsupportedVersionsAreRejectedByEveryOperation) {
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(0, 0), 1);
    u8 buf[16] = {};
    // 1 and 12 lie just outside the versions 2 and 11 that other tests use successfully.
    for (u8 v : {0, 1, 12, 255}) {
        EXPECT_THROW(FixedHeightmap::serializedLength(v, 1), VersionMismatchException);
        EXPECT_THROW(hm.serializedLength(v), VersionMismatchException);
        EXPECT_THROW(hm.serialize(buf, v), VersionMismatchException);
        EXPECT_THROW(hm.deSerialize(buf, v), VersionMismatchException);
    }
}

TEST(WrapperHeightmap, ForwardsToItsTarget) {
    PointMaster target({0, 0}, {5, 5});
    WrapperHeightmap wrapper(&target);
    wrapper.setGroundHeight(v2s16(2, 3), 4.5f, true);
    EXPECT_EQ(target.points.at(v2s16(2, 3)), 4.5f);
    EXPECT_EQ(wrapper.getGroundHeight(v2s16(2, 3), false), 4.5f);
    // The target's refusal must reach the caller through the wrapper.
    EXPECT_THROW(wrapper.setGroundHeight(v2s16(6, 0), 1, false), InvalidPositionException);
}

} // namespace

namespace {

TEST(FixedHeightmap, StoredHeightsDoNotDriftOverSaveCycles) {
    // Heights read from the byte format are written back as the same thousandths where f32 can tell them
    // apart, and as the same f32 everywhere.
    PointMaster master({0, 0}, {0, 0});
    FixedHeightmap hm(&master, v2s16(0, 0), 1);
    u8 buf[16];
    const struct {
        s32 from, to, step;
        bool exact;
    } ranges[] = {
        {-300000, 300000, 1, true},
        {2000000000, 2147483647 - 1000, 997, false},
        {-2147483647, -2000000000, 991, false},
    };
    for (const auto &r : ranges) {
        for (s32 k = r.from; k <= r.to; k += r.step) {
            // The first four bytes belong to point (0, 0), the one followed here.
            writeS32(buf, k);
            hm.deSerialize(buf, 11);
            f32 first = hm.getGroundHeight(v2s16(0, 0));
            hm.serialize(buf, 11);
            if (r.exact) {
                ASSERT_EQ(readS32(buf), k);
            }
            // A second read must give the first height again, or heights would creep with each
            // save.
            hm.deSerialize(buf, 11);
            ASSERT_EQ(hm.getGroundHeight(v2s16(0, 0)), first) << k;
        }
    }
}

} // namespace
