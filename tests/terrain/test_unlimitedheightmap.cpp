/*
 * Tests how a heightmap made of square windows is built from three generators, read and set by
 * master coordinates, and turned into bytes and back. Asking for a window with generate set also
 * creates its missing neighbours, so one call leaves the 3 by 3 block that many assertions rely
 * on. Neighbouring windows each hold their own copy of the common border, so a set has to reach
 * several of them. The serialization tests compare whole byte strings, build the older layout by
 * hand, and feed cut or altered bytes to the reader to pin down which exception comes back.
 */
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/utility.h"
#include "terrain/heightmap.h"

namespace {

// With randmax and randfactor 0 the windows come out flat at base, which lets the tests compare
// heights with exact equality.
std::unique_ptr<UnlimitedHeightmap> makeConstant(s16 blocksize, f32 randmax, f32 randfactor, f32 base) {
    return std::unique_ptr<UnlimitedHeightmap>(
        new UnlimitedHeightmap(blocksize, new ConstantGenerator(randmax), new ConstantGenerator(randfactor),
                               new ConstantGenerator(base)));
}

// A constant generator that records where it was asked.
class RecordingGenerator : public ConstantGenerator {
public:
    // The log is borrowed, so the vector must outlive the generator. The test declares it before
    // the heightmap, which is therefore destroyed first.
    explicit RecordingGenerator(std::vector<v2s16> *log) : ConstantGenerator(0), m_log(log) {}
    f32 getValue(v2s16 p) override {
        m_log->push_back(p);
        return m_value;
    }

private:
    std::vector<v2s16> *m_log;
};

std::string bytesOf(UnlimitedHeightmap &hm, u8 version) {
    std::ostringstream os;
    hm.serialize(os, version);
    return os.str();
}

// An exception from deSerialize passes straight through to the caller, which the rejection tests
// depend on.
std::unique_ptr<UnlimitedHeightmap> read(const std::string &bytes) {
    std::istringstream is(bytes);
    return std::unique_ptr<UnlimitedHeightmap>(UnlimitedHeightmap::deSerialize(is));
}

std::string textOf(ValueGenerator *g) {
    std::ostringstream os;
    g->serialize(os);
    return os.str();
}

TEST(UnlimitedHeightmap, FlatWindowTakesASetHeight) {
    auto hm = makeConstant(4, 0, 0, 5);
    FixedHeightmap *w = hm->getHeightmap(v2s16(0, 0), true);
    for (s16 y = 0; y <= 4; y++)
        for (s16 x = 0; x <= 4; x++)
            EXPECT_EQ(w->getGroundHeight(v2s16(x, y)), 5) << v2s16(x, y);
    // This set has no generate flag. It still reaches window (-1, 0), because the getHeightmap
    // call above created the neighbours along with window (0, 0).
    hm->setGroundHeight(v2s16(0, 3), 234.01f);
    EXPECT_NEAR(hm->getGroundHeight(v2s16(0, 3)), 234.01f, 0.001);
    // The point lies on the border shared with window (-1, 0).
    EXPECT_NEAR(hm->getHeightmap(v2s16(-1, 0), false)->getGroundHeight(v2s16(4, 3)), 234.01f, 0.001);
}

// The randmax generator is asked once per created window, at that window's key, so the log doubles
// as the creation order: X in the outer loop, Y in the inner one.
TEST(UnlimitedHeightmap, CreatesTheNineWindowsInOrder) {
    std::vector<v2s16> asked;
    UnlimitedHeightmap hm(8, new RecordingGenerator(&asked), new ConstantGenerator(0.5f),
                          new ConstantGenerator(1));
    hm.getGroundHeight(v2s16(0, 0), true);
    const std::vector<v2s16> expected = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0},
                                         {0, 1},   {1, -1}, {1, 0},  {1, 1}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(hm.getHeightmaps().size(), 9u);
    // Asking again creates nothing; a neighbouring point only adds the missing column.
    hm.getGroundHeight(v2s16(5, 5), true);
    EXPECT_EQ(asked.size(), 9u);
    // With blocksize 8, (8, 0) falls in window (1, 0), whose block spans X 0 to 2 and Y -1 to 1.
    // Six of those windows exist already, which leaves the column X = 2.
    hm.getGroundHeight(v2s16(8, 0), true);
    const std::vector<v2s16> added = {{2, -1}, {2, 0}, {2, 1}};
    EXPECT_EQ(std::vector<v2s16>(asked.begin() + 9, asked.end()), added);
}

TEST(UnlimitedHeightmap, MasterPointsMapToWindows) {
    auto hm = makeConstant(8, 0, 0, 0);
    hm->getHeightmap(v2s16(0, 0), true);
    // Keys come from division rounded down, not toward zero. For -9 with blocksize 8 the key is -2
    // and the local coordinate is -9 + 16 = 7, while -8 is exactly the start of window -1 and has
    // local 0.
    const struct {
        v2s16 p, key, local;
    } cases[] = {
        {{-1, -1}, {-1, -1}, {7, 7}},
        {{8, 0}, {1, 0}, {0, 0}},
        {{-8, 5}, {-1, 0}, {0, 5}},
        {{-9, -16}, {-2, -2}, {7, 0}},
    };
    // A different value per case makes a set that lands in another case's point visible. (8, 0) is
    // the second case, so it must still hold 2 after the loop.
    f32 value = 1;
    for (const auto &c : cases) {
        hm->getHeightmap(c.key, true);
        hm->setGroundHeight(c.p, value);
        EXPECT_EQ(hm->getHeightmap(c.key, false)->getGroundHeight(c.local), value) << c.p;
        EXPECT_EQ(hm->getGroundHeight(c.p), value) << c.p;
        value += 1;
    }
    // (8, 0) is also held by window (0, 0) at (8, 0), and as a corner by (0, -1) and (1, -1).
    EXPECT_EQ(hm->getHeightmap(v2s16(0, 0), false)->getGroundHeight(v2s16(8, 0)), 2);
    EXPECT_EQ(hm->getHeightmap(v2s16(0, -1), false)->getGroundHeight(v2s16(8, 8)), 2);
    EXPECT_EQ(hm->getHeightmap(v2s16(1, -1), false)->getGroundHeight(v2s16(0, 8)), 2);
}

TEST(UnlimitedHeightmap, ReadsAndSetsOnlyWhatExists) {
    auto hm = makeConstant(8, 0, 0, 3);
    hm->getHeightmap(v2s16(0, 0), true); // windows -1..1
    // (16, 3) belongs to the missing window (2, 0) but lies on the border of (1, 0).
    EXPECT_EQ(hm->getGroundHeight(v2s16(16, 3)), 3);
    // Looks in the map directly, since getHeightmap without generate would throw here. The read
    // must not have created the window.
    EXPECT_EQ(hm->getHeightmaps().count(v2s16(2, 0)), 0u);
    // One step further, (17, 3) is local (1, 3) of the missing window (2, 0) and on no existing
    // border. Reading it gives GROUND_HEIGHT_UNSET, whereas setting it throws.
    EXPECT_EQ(hm->getGroundHeight(v2s16(17, 3)), GROUND_HEIGHT_UNSET);
    EXPECT_EQ(hm->getGroundHeight(v2s16(-300, 2000)), GROUND_HEIGHT_UNSET);
    hm->setGroundHeight(v2s16(16, 3), 9);
    EXPECT_EQ(hm->getGroundHeight(v2s16(16, 3)), 9);
    try {
        hm->setGroundHeight(v2s16(17, 3), 1);
        ADD_FAILURE();
    } catch (InvalidPositionException &e) {
        EXPECT_STREQ(e.what(), "UnlimitedHeightmap failed to set height");
    }
    EXPECT_THROW(hm->getHeightmap(v2s16(5, 5), false), InvalidPositionException);
    // With generate the set creates what is missing.
    hm->setGroundHeight(v2s16(40, 40), 11, true);
    EXPECT_EQ(hm->getGroundHeight(v2s16(40, 40)), 11);
}

// The answer without an exception is the same as the one with it, and a refused set changes nothing.
TEST(UnlimitedHeightmap, SetWithoutExceptionAnswersAsTheThrowingSet) {
    // Windows -1 to 1 with blocksize 8 hold the master points -8 to 16 on both axes, outer borders
    // included. So (-8, -8) and (16, 3) are held, while (3, -9) and (17, 3) lie one step outside.
    // (24, 24) is a window corner, but none of the windows sharing it exists.
    const struct {
        v2s16 p;
        bool held;
    } cases[] = {
        {v2s16(3, 3), true},   {v2s16(16, 3), true},   {v2s16(0, 0), true},      {v2s16(-8, -8), true},
        {v2s16(17, 3), false}, {v2s16(3, -9), false},  {v2s16(-300, 2000), false}, {v2s16(24, 24), false},
    };
    // Two equal maps receive the same sets, one through the throwing call and one through the
    // other, so their final states can be compared point by point.
    auto a = makeConstant(8, 0, 0, 3), b = makeConstant(8, 0, 0, 3);
    a->getHeightmap(v2s16(0, 0), true);
    b->getHeightmap(v2s16(0, 0), true);
    f32 value = 20;
    for (const auto &c : cases) {
        bool threw = false;
        try {
            a->setGroundHeight(c.p, value);
        } catch (InvalidPositionException &) {
            threw = true;
        }
        EXPECT_EQ(b->setGroundHeightNoEx(c.p, value), c.held) << c.p;
        EXPECT_EQ(threw, !c.held) << c.p;
        EXPECT_EQ(b->getGroundHeight(c.p), c.held ? value : GROUND_HEIGHT_UNSET) << c.p;
        value += 1;
    }
    // The loop below walks the windows of a and looks each one up in b, so an extra window in b
    // would go unnoticed without this size check.
    ASSERT_EQ(a->getHeightmaps().size(), b->getHeightmaps().size());
    for (const auto &entry : a->getHeightmaps())
        for (s16 y = 0; y <= 8; y++)
            for (s16 x = 0; x <= 8; x++)
                EXPECT_EQ(entry.second->getGroundHeight(v2s16(x, y)),
                          b->getHeightmap(entry.first, false)->getGroundHeight(v2s16(x, y)));
    // With generate the set creates what is missing in both.
    EXPECT_TRUE(b->setGroundHeightNoEx(v2s16(40, 40), 11, true));
    EXPECT_EQ(b->getGroundHeight(v2s16(40, 40)), 11);
}

TEST(UnlimitedHeightmap, NeighbouringWindowsShareTheirBorders) {
    srand(11);
    UnlimitedHeightmap hm(8, new ConstantGenerator(20), new ConstantGenerator(0.6f),
                          new LinearGenerator(0, v2f(30, -10)));
    hm.getHeightmap(v2s16(0, 0), true);
    // The second block covers keys 0 to 2 and overlaps the first in four windows, giving 9 + 9 - 4
    // = 14. That is the 4 x 4 block without (2, -1) and (-1, 2).
    hm.getHeightmap(v2s16(1, 1), true);
    const auto &windows = hm.getHeightmaps();
    int shared_lines = 0;
    for (const auto &entry : windows) {
        v2s16 k = entry.first;
        FixedHeightmap *a = entry.second;
        auto right = windows.find(k + v2s16(1, 0));
        auto below = windows.find(k + v2s16(0, 1));
        // Corners are never visited by the subdivision, and a window's low edges are seeded from the line
        // one cell outside it, so only the points between the corners are shared exactly.
        for (s16 i = 1; i < 8; i++) {
            if (right != windows.end()) {
                EXPECT_EQ(a->getGroundHeight(v2s16(8, i)), right->second->getGroundHeight(v2s16(0, i)))
                    << k << " right " << i;
            }
            if (below != windows.end()) {
                EXPECT_EQ(a->getGroundHeight(v2s16(i, 8)), below->second->getGroundHeight(v2s16(i, 0)))
                    << k << " below " << i;
            }
        }
        for (s16 i = 0; i <= 8; i++)
            EXPECT_GT(a->getGroundHeight(v2s16(i, i)), GROUND_HEIGHT_VALID_MIN);
        // Each window counts just its right and lower neighbour, so a line between two windows is
        // counted once.
        shared_lines += (right != windows.end()) + (below != windows.end());
    }
    // A full block has 3 lines in each of 4 rows and as many in the columns, 24 in all, and each
    // absent corner takes away two, leaving 20. The exact total also shows that the comparisons
    // above really ran.
    EXPECT_EQ(shared_lines, 2 * 3 * 4 - 2 * 2); // a 4 x 4 block of windows without two corners
}

TEST(UnlimitedHeightmap, CornersWithoutHeightLeaveTheWindowUnset) {
    // A base generator text can give corner heights that count as absent; generation then has no
    // neighbours to average and leaves the points unset instead of stopping the program.
    UnlimitedHeightmap hm(4, new ConstantGenerator(0), new ConstantGenerator(0),
                          new ConstantGenerator(-1e8f));
    // (2, 2) is the centre of window (0, 0). The windows are still created and registered,
    // although their points have no height.
    EXPECT_EQ(hm.getGroundHeight(v2s16(2, 2), true), GROUND_HEIGHT_UNSET);
    EXPECT_EQ(hm.getHeightmaps().size(), 9u);
}

TEST(UnlimitedHeightmap, Version11RoundTrip) {
    srand(4);
    UnlimitedHeightmap hm(4, new ConstantGenerator(3), new ConstantGenerator(0.5f),
                          new LinearGenerator(1.5f, v2f(2, -0.25f)));
    hm.getHeightmap(v2s16(-3, 2), true);
    std::string bytes = bytesOf(hm, 11);
    // The explicit lengths keep the zero bytes, at which a plain C string would end.
    const std::string head = std::string("\x0b\x00\x04", 3) +
                             "constant 3\nconstant 0.5\nlinear 1.5 2 -0.25\n" +
                             std::string("\x00\x00\x00\x09", 4);
    ASSERT_EQ(bytes.substr(0, head.size()), head);
    // Each window takes 4 bytes of key and 5 x 5 heights of 4 bytes, 104 in all, so nine windows
    // add 936 bytes.
    EXPECT_EQ(bytes.size(), head.size() + 9 * (4 + 25 * 4));

    auto back = read(bytes);
    EXPECT_EQ(back->getBlockSize(), 4);
    EXPECT_EQ(textOf(back->getBaseGenerator()), "linear 1.5 2 -0.25\n");
    EXPECT_EQ(textOf(back->getRandmaxGenerator()), "constant 3\n");
    EXPECT_EQ(textOf(back->getRandfactorGenerator()), "constant 0.5\n");
    ASSERT_EQ(back->getHeightmaps().size(), 9u);
    for (const auto &entry : hm.getHeightmaps()) {
        FixedHeightmap *b = back->getHeightmap(entry.first, false);
        EXPECT_EQ(b->getPosOnMaster(), entry.first);
        // Heights are stored as whole thousandths, so a value read back can differ slightly from
        // the generated one.
        for (s16 y = 0; y <= 4; y++)
            for (s16 x = 0; x <= 4; x++)
                EXPECT_NEAR(b->getGroundHeight(v2s16(x, y)), entry.second->getGroundHeight(v2s16(x, y)),
                            0.001);
    }
    // The heights read back are already whole thousandths, so a second write must not drift any
    // further.
    EXPECT_EQ(bytesOf(*back, 11), bytes);
}

// A version 7 file by hand: blocksize 2, randmax 45, randfactor 0.6, base 5, windows as given.
std::string oldFile(u8 version, const std::vector<std::pair<v2s16, s32>> &windows) {
    std::string out(1, (char)version);
    // Blocksize takes 2 bytes, then three generator values in thousandths and the window count
    // take 4 each. In the file these follow the version byte, so the blocksize sits at bytes 1 and
    // 2, where a later test patches it.
    u8 header[18];
    writeU16(&header[0], 2);
    writeS32(&header[2], 45000);
    writeS32(&header[6], 600);
    writeS32(&header[10], 5000);
    writeU32(&header[14], (u32)windows.size());
    out.append((const char *)header, 18);
    for (const auto &w : windows) {
        u8 b[4];
        writeS16(&b[0], w.first.X);
        writeS16(&b[2], w.first.Y);
        out.append((const char *)b, 4);
        // Blocksize 2 gives 3 x 3 = 9 heights. Each is one thousandth above the last, so a
        // misplaced point shows in its value.
        for (int i = 0; i < 9; i++) {
            writeS32(b, w.second + i);
            out.append((const char *)b, 4);
        }
    }
    return out;
}

TEST(UnlimitedHeightmap, OldLayoutWithConstantGenerators) {
    // The keys are given in descending order on purpose: X is compared first, so writing puts (-1,
    // 0) ahead of (1, -2).
    std::string bytes = oldFile(7, {{{1, -2}, 1000}, {{-1, 0}, -500}});
    auto hm = read(bytes);
    EXPECT_EQ(hm->getBlockSize(), 2);
    EXPECT_STREQ(hm->getRandmaxGenerator()->getName(), "constant");
    EXPECT_FLOAT_EQ(hm->getRandmaxGenerator()->getValue(v2s16(7, 7)), 45);
    EXPECT_FLOAT_EQ(hm->getRandfactorGenerator()->getValue(v2s16(0, 0)), 0.6f);
    EXPECT_FLOAT_EQ(hm->getBaseGenerator()->getValue(v2s16(0, 0)), 5);
    // (1, 1) is the fifth height, index 4, so it is stored as 1000 + 4 and read as 1.004.
    EXPECT_FLOAT_EQ(hm->getHeightmap(v2s16(1, -2), false)->getGroundHeight(v2s16(1, 1)), 1.004f);
    EXPECT_FLOAT_EQ(hm->getHeightmap(v2s16(-1, 0), false)->getGroundHeight(v2s16(0, 0)), -0.5f);
    // Written back in the same version, it is the same file (windows in key order).
    EXPECT_EQ(bytesOf(*hm, 7), oldFile(7, {{{-1, 0}, -500}, {{1, -2}, 1000}}));
}

TEST(UnlimitedHeightmap, OldLayoutNeedsConstantGenerators) {
    // The version 7 header has room for a single number per generator, which cannot express the
    // linear base. Version 8 accepts the same map.
    UnlimitedHeightmap hm(4, new ConstantGenerator(45), new ConstantGenerator(0.6f), new LinearGenerator(0));
    std::ostringstream os;
    try {
        hm.serialize(os, 7);
        ADD_FAILURE();
    } catch (SerializationError &e) {
        EXPECT_STREQ(
            e.what(),
            "Cannot write UnlimitedHeightmap in old version: Generators are not ConstantGenerators.");
    }
    EXPECT_NO_THROW(hm.serialize(os, 8));
}

TEST(UnlimitedHeightmap, RepeatedKeyKeepsTheFirstWindow) {
    // The second window would give 0.9 at (0, 0). The result 0.1 shows that it is dropped and does
    // not overwrite the first.
    auto hm = read(oldFile(5, {{{0, 0}, 100}, {{0, 0}, 900}}));
    EXPECT_EQ(hm->getHeightmaps().size(), 1u);
    EXPECT_FLOAT_EQ(hm->getGroundHeight(v2s16(0, 0)), 0.1f);
}

TEST(UnlimitedHeightmap, TruncatedFilesAreRejected) {
    srand(2);
    UnlimitedHeightmap hm(2, new ConstantGenerator(3), new ConstantGenerator(0.5f), new LinearGenerator(1));
    hm.getHeightmap(v2s16(0, 0), true);
    for (u8 version : {8, 11}) {
        std::string full = bytesOf(hm, version);
        // Tries every proper prefix, the empty input included, so a cut inside any field has to
        // end in SerializationError.
        for (size_t len = 0; len < full.size(); len++)
            EXPECT_THROW(read(full.substr(0, len)), SerializationError) << int(version) << " cut at " << len;
        // Without its last byte the file breaks off inside the final height, which pins the
        // message for missing window data.
        try {
            read(full.substr(0, full.size() - 1));
            ADD_FAILURE();
        } catch (SerializationError &e) {
            EXPECT_STREQ(e.what(), "UnlimitedHeightmap::deSerialize: no enough input data");
        }
    }
    std::string old = oldFile(3, {{{0, 0}, 0}});
    for (size_t len = 0; len < old.size(); len++)
        EXPECT_THROW(read(old.substr(0, len)), SerializationError) << "version 3 cut at " << len;
}

TEST(UnlimitedHeightmap, MalformedHeadersAreRejected) {
    // Versions just outside the supported range must fail alike in reading and writing, with an
    // exception type of their own.
    for (u8 version : {0, 1, 12, 200}) {
        std::string bytes = oldFile(7, {});
        bytes[0] = (char)version;
        EXPECT_THROW(read(bytes), VersionMismatchException) << int(version);
        auto hm = makeConstant(2, 0, 0, 0);
        std::ostringstream os;
        EXPECT_THROW(hm->serialize(os, version), VersionMismatchException) << int(version);
    }
    // Blocksizes the heightmap cannot work with, those whose nine windows would not fit in bounded memory,
    // and an absurd one that must not size an allocation; the largest one that works is read.
    const struct {
        // The valid sizes are powers of two up to 1024. At 4 bytes a height, nine windows of 1025
        // x 1025 points take about 38 MB, while 2048 would need about 151 MB.
        u16 blocksize;
        bool valid;
    } blocksizes[] = {{0, false},    {3, false},     {12, false},    {1, true},      {1024, true},
                      {2048, false}, {4096, false},  {16384, false}, {32768, false}, {65535, false}};
    for (const auto &c : blocksizes) {
        EXPECT_EQ(UnlimitedHeightmap::isValidBlocksize(c.blocksize), c.valid) << c.blocksize;
        for (u8 version : {7, 11}) {
            std::string bytes = version == 7 ? oldFile(7, {})
                                             : std::string("\x0b\x00\x04", 3) +
                                                   "constant 45.0\nconstant 0.6\nlinear 0 0 0\n" +
                                                   std::string(4, '\0');
            // The blocksize directly follows the version byte, high byte first, in both layouts,
            // so one patch serves both: 1024 becomes 4 and 0.
            bytes[1] = (char)(c.blocksize >> 8);
            bytes[2] = (char)c.blocksize;
            if (c.valid) {
                EXPECT_EQ(read(bytes)->getBlockSize(), (s16)c.blocksize) << c.blocksize;
                continue;
            }
            try {
                read(bytes);
                ADD_FAILURE() << c.blocksize;
            } catch (SerializationError &e) {
                EXPECT_STREQ(e.what(), "UnlimitedHeightmap::deSerialize: invalid blocksize") << c.blocksize;
            }
        }
    }
    std::string big = oldFile(7, {});
    big[1] = 0x40; // blocksize 16384: a window would be 1 GB, the file holds none of it
    big[2] = 0;
    big[18] = 0x10; // a window count of 2^28 + ...
    big += std::string("\x00\x01\x00\x02", 4) + std::string(100, '\0');
    EXPECT_THROW(read(big), SerializationError);
    // A bad generator text.
    std::string text =
        std::string("\x0b\x00\x04", 3) + "cubic 3\nconstant 0.5\nlinear 0\n" + std::string(4, '\0');
    // The unknown word "cubic" is refused by the generator parser, and its message must reach the
    // caller unchanged.
    try {
        read(text);
        ADD_FAILURE();
    } catch (SerializationError &e) {
        EXPECT_STREQ(e.what(), "Invalid heightmap generator (deSerialize)");
    }
    // This generator line never ends in a newline, and its length must lead to an exception, not
    // to an accepted generator.
    std::string endless = std::string("\x0b\x00\x04", 3) + "constant " + std::string(100000, '1');
    EXPECT_THROW(read(endless), SerializationError);
}

} // namespace
