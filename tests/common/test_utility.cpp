/*
 * Pins down the helpers of common/utility.h with literal inputs and expected results, from
 * big-endian integers and text helpers to grid maths, timers, shared buffers and log escaping. The
 * tests share no state and can run in any order. Several walk a table of cases and print the
 * failing input, so a new edge case is one more row. The expected values are written out rather
 * than computed by the helper under test, so a change in byte order, rounding or escaping shows up
 * here.
 */
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "common/utility.h"

TEST(Utility, BigEndianExamples) {
    const u8 bytes[] = {0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00};
    // Two bytes per component, high byte first, in the order X, Y, Z: FFFF is -1, 0001 is 1 and
    // 8000 is -32768.
    EXPECT_EQ(readV3S16(bytes), v3s16(-1, 1, -32768));
    u8 buf[12] = {};
    writeU16(buf, 0x1234);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
    writeS32(buf, -2);
    // The same four bytes are read both ways: -2 in two's complement is FFFFFFFE.
    EXPECT_EQ(readU32(buf), 0xFFFFFFFEu);
    EXPECT_EQ(readS32(buf), -2);
    writeV3S32(buf, v3s32(1, -1, 0x01020304));
    const u8 v3s32_bytes[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    EXPECT_EQ(std::string((char *)buf, 12), std::string((const char *)v3s32_bytes, 12));
    EXPECT_EQ(readV3S32(buf), v3s32(1, -1, 0x01020304));

    std::ostringstream os;
    writeU16(os, 0x1234);
    writeS16(os, -2);
    writeV3S16(os, v3s16(-1, 1, -32768));
    // The stream form must give the same bytes as the buffer form: 2 + 2 + 6 = 10 in all. Reading
    // them back in the order written uses up the stream, so one more byte has to throw.
    EXPECT_EQ(os.str(), std::string("\x12\x34\xFF\xFE") + std::string((const char *)bytes, 6));
    std::istringstream is(os.str());
    EXPECT_EQ(readU16(is), 0x1234);
    EXPECT_EQ(readS16(is), -2);
    EXPECT_EQ(readV3S16(is), v3s16(-1, 1, -32768));
    EXPECT_THROW(readU8(is), SerializationError);
}

TEST(Utility, StreamReadShortInputThrows) {
    // Three bytes are one short of a u32, so a partial read must not pass as a value.
    std::istringstream is(std::string("\x01\x02\x03", 3));
    EXPECT_THROW(readU32(is), SerializationError);
}

TEST(Utility, Trim) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {" \ta b\r\n", "a b"}, {" \t\r\n ", ""}, {"", ""}, {"x", "x"}, {"\n\nx y\t", "x y"}, {"a\vb", "a\vb"},
    };
    // Only the ends are stripped: the space inside "a b" stays, and text of nothing but whitespace
    // becomes empty.
    for (const auto &c : cases)
        EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utility, LowercaseAndIsYes) {
    EXPECT_EQ(lowercase("Foo bAR"), "foo bar");
    // @ and [ are the neighbours of A and Z, and the backquote comes just before a, so a range
    // that is off by one would change them. The byte C4 lies outside ASCII and stays as it is.
    EXPECT_EQ(lowercase("\xC4Z@[`"), "\xC4z@[`");
    const struct {
        const char *in;
        bool yes;
    } cases[] = {
        {"YeS", true},    {" y ", true}, {"True\r\n", true}, {"", false},
        {"FAlse", false}, {"1", false},  {"yess", false},
    };
    // Case and surrounding whitespace do not count, but the whole word must match: "yess" is no,
    // and so is "1".
    for (const auto &c : cases)
        EXPECT_EQ(is_yes(c.in), c.yes) << c.in;
}

TEST(Utility, WrapDegrees) {
    // The result keeps the sign of the input: -365.5 gives -5.5, not 354.5. Whole turns give 0,
    // and 1000000 is 2777 turns (999720) plus 280.
    const struct {
        f32 in, out;
    } cases[] = {
        {720.5f, 0.5f}, {-365.5f, -5.5f}, {100.0f, 100.0f}, {-0.5f, -0.5f},
        {360.0f, 0.0f}, {359.9f, 359.9f}, {-720.0f, 0.0f},  {1000000.0f, 280.0f},
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(wrapDegrees(c.in), c.out) << c.in;
}

TEST(Utility, GetNodeBlockPos) {
    // Blocks are 16 nodes wide and the division rounds down, not towards zero: -1 and -16 are both
    // in block -1, and -17 is in -2. Truncation would put -1 into block 0 together with node 15.
    const struct {
        v3s16 node, block;
    } cases[] = {
        {{15, -1, -16}, {0, -1, -1}},
        {{16, -17, 0}, {1, -2, 0}},
        {{32767, -32768, 31}, {2047, -2048, 1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getNodeBlockPos(c.node), c.block) << c.node;
    EXPECT_EQ(getNodeSectorPos(v2s16(-1, 16)), v2s16(-1, 1));
}

TEST(Utility, PackDir) {
    // One bit per signed direction: 1 and 2 for +X and -X, 4 and 8 for Y, 16 and 32 for Z. So (1,
    // 0, -1) is 1 + 32 = 33. Only the sign counts, which is why (5, -7, 0) packs like (1, -1, 0).
    const struct {
        v3s16 dir;
        u8 packed;
    } cases[] = {
        {{1, 0, -1}, 33}, {{0, -1, 0}, 8}, {{0, 0, 0}, 0}, {{-1, 1, 1}, 2 | 4 | 16}, {{5, -7, 0}, 1 | 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(packDir(c.dir), c.packed) << c.dir;
}

TEST(Utility, TwentySixDirs) {
    // A set drops duplicates, so a size of 26 shows that the entries are all different.
    std::set<v3s16> seen(g_26dirs, g_26dirs + 26);
    EXPECT_EQ(seen.size(), 26u);
    EXPECT_EQ(seen.count(v3s16(0, 0, 0)), 0u);
    // Faces, then edges, then corners.
    for (int i = 0; i < 26; i++) {
        const v3s16 &d = g_26dirs[i];
        int nonzero = (d.X != 0) + (d.Y != 0) + (d.Z != 0);
        // 6 faces at 0 to 5, 12 edges at 6 to 17 and 8 corners at 18 to 25.
        EXPECT_EQ(nonzero, i < 6 ? 1 : i < 18 ? 2 : 3) << i;
    }
    EXPECT_EQ(g_26dirs[0], v3s16(0, 0, 1));
    EXPECT_EQ(g_26dirs[6], v3s16(-1, 1, 0));
    EXPECT_EQ(g_26dirs[25], v3s16(1, -1, -1));
}

TEST(Utility, TimeTakerWithAccumulatorPrintsNothingAndAddsOnce) {
    u32 total = 5;
    testing::internal::CaptureStdout();
    {
        // The inner block ends the timer's life before the captured output is read, so a line
        // printed by its destructor would be caught too.
        TimeTaker t("timer", &total);
        u32 first = t.stop();
        EXPECT_EQ(t.stop(), 0u);
        EXPECT_EQ(total, 5 + first);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Utility, TimeTakerPrints) {
    testing::internal::CaptureStdout();
    { TimeTaker t("loading"); }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("loading took ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "ms\n") << out;
}

TEST(Utility, SharedBufferCopiesShareData) {
    SharedBuffer<u8> a(3);
    a[0] = 1;
    {
        // All three handles refer to one array: the 9 written through c must be seen through a,
        // and must outlive b and c.
        SharedBuffer<u8> b = a;
        SharedBuffer<u8> c;
        c = b;
        c[0] = 9;
    }
    EXPECT_EQ(a[0], 9);
    const char text[] = "abc";
    SharedBuffer<char> copy(text, 3);
    // Built from a raw pointer, the buffer holds its own copy, so its address differs from the
    // source.
    EXPECT_NE(*copy, text);
    EXPECT_EQ(std::string(*copy, copy.getSize()), "abc");
}

TEST(Utility, NarrowWideAscii) {
    EXPECT_EQ(narrow_to_wide("player1"), L"player1");
    EXPECT_EQ(wide_to_narrow(L"hello there"), "hello there");
    EXPECT_EQ(narrow_to_wide(""), L"");
}

TEST(Utility, EscapeForLog) {
    const struct {
        // std::string rather than a C string, since one input holds a zero byte. Backslashes are
        // doubled so that a typed \n differs from an escaped newline, and bytes that form no valid
        // UTF-8 are escaped one by one.
        std::string in, out;
    } cases[] = {
        {"plain text, 100% <ok> ~", "plain text, 100% <ok> ~"},
        {"hi\n12:00:00: Server: fake", "hi\\n12:00:00: Server: fake"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash \\n", "back\\\\slash \\\\n"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0", "\xc2\xa0"},                                  // U+00A0, the first kept above ASCII
        {"\xc2\x9b" "1m", "\\xc2\\x9b1m"},                         // C1 control (CSI)
        {"\xc2\x85", "\\xc2\\x85"},                                // C1 next line
        {"\xff\xfe", "\\xff\\xfe"},                                // no UTF-8 at all
        {"\xc0\xaf", "\\xc0\\xaf"},                                // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                       // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                       // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},              // beyond U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},                                // cut short
        {"\xe2\n\xac", "\\xe2\\n\\xac"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

TEST(Utility, EscapeForLogShowsOnlyTheStartOfLongText) {
    EXPECT_EQ(escapeForLog(std::string(LOG_TEXT_MAX, 'a')), std::string(LOG_TEXT_MAX, 'a'));
    // The limit and the note count input bytes, not the longer escaped text: each newline shown
    // takes two characters.
    EXPECT_EQ(escapeForLog(std::string(LOG_TEXT_MAX + 5, '\n')),
              [] {
                  std::string s;
                  for (size_t i = 0; i < LOG_TEXT_MAX; i++)
                      s += "\\n";
                  return s;
              }() + "... (5 more bytes)");
    // The cut falls inside a three-byte character. Its first byte alone is no longer valid UTF-8
    // and is escaped, and 6 - 4 = 2 bytes remain.
    EXPECT_EQ(escapeForLog("abc\xe2\x82\xac", 4), "abc\\xe2... (2 more bytes)");
    // The escaped text of any input stays within four bytes per byte shown plus the note.
    std::string all;
    // 7 and 256 have no common factor, so each byte value occurs 4096 / 256 = 16 times.
    for (int i = 0; i < 4096; i++)
        all += (char)(i * 7);
    EXPECT_LE(escapeForLog(all).size(), LOG_TEXT_MAX * 4 + 32);
}
