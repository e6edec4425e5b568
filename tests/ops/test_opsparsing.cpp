// What the operators' modules read from outside: listen addresses, ban entries and files, and lines of
// console input.
#include <gtest/gtest.h>

#include "ops/bans.h"
#include "ops/httpendpoint.h"
#include "ops/linebuffer.h"
#include "support/testutil.h"

// Ports run from 1 to 65535: 65536 would wrap to 0 in a u16 and must be refused, as is 0 itself.
// Length counts too, since 0000030001 is refused although its value is 30001. The host may be a
// name, as localhost shows.
TEST(ListenAddress, OnlyHostColonPortIsAccepted) {
    const struct {
        const char *text;
        bool ok;
        const char *host;
        u16 port;
    } cases[] = {
        {"127.0.0.1:30001", true, "127.0.0.1", 30001},
        {"localhost:1", true, "localhost", 1},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":30001", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:30x01", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:0000030001", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        std::string host;
        u16 port = 0;
        EXPECT_EQ(parseListenAddress(c.text, host, port), c.ok) << c.text;
        // After a refusal only the return value counts; what host and port then hold is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// Exactly four non-empty parts of at most 255 make an address. The match is strict: a trailing
// space or the overlong "0001" turns the text into something else.
TEST(Bans, AddressesAreTellFromNames) {
    const struct {
        const char *text;
        bool ip;
    } cases[] = {
        {"127.0.0.1", true},   {"10.1.2.3", true}, {"255.255.255.255", true},
        {"256.0.0.1", false},  {"1.2.3", false},   {"1.2.3.4.5", false},
        {"1.2.3.4 ", false},   {"bot", false},     {"1..2.3", false},
        {"0001.2.3.4", false}, {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isIpv4Text(c.text), c.ip) << c.text;
}

TEST(Bans, EntriesPersistAndRefuseByNameOrAddress) {
    TempDir dir;
    std::string path = dir.path() + "/bans.txt";
    {
        // This list is gone before the next one loads the same path, so what the second one knows
        // can only come from the file.
        BanList bans(path);
        std::string error;
        // load returns the number of lines it refused, not the number of entries, so a missing
        // file gives 0.
        EXPECT_EQ(bans.load(), 0u); // no file yet
        EXPECT_TRUE(bans.add("griefer", error)) << error;
        EXPECT_TRUE(bans.add("10.0.0.7", error)) << error;
        // Blanks, tabs and "#" have a meaning in the file, or would break an entry apart, so add
        // refuses them, along with an empty entry and one of 65 characters.
        for (const std::string &bad : {std::string(), std::string("two words"), std::string("a#b"),
                                        std::string("tab\there"), std::string(65, 'x')}) {
            EXPECT_FALSE(bans.add(bad, error)) << bad;
            EXPECT_FALSE(error.empty());
        }
        EXPECT_FALSE(bans.remove("nobody", error));
    }
    BanList bans(path);
    EXPECT_EQ(bans.load(), 0u);
    EXPECT_EQ(bans.size(), 2u);
    Address from_ok(127, 0, 0, 1, 30000);
    Address from_banned(10, 0, 0, 7, 1234);
    EXPECT_NE(bans.joinRefusal("griefer", from_ok), "");
    EXPECT_NE(bans.joinRefusal("someone", from_banned), "");
    EXPECT_EQ(bans.joinRefusal("someone", from_ok), "");
    std::string error;
    EXPECT_TRUE(bans.remove("griefer", error)) << error;
    // bans is still alive here, so the removal must have reached the file at once and not on
    // destruction.
    BanList again(path);
    again.load();
    EXPECT_EQ(again.joinRefusal("griefer", from_ok), "");
    EXPECT_TRUE(again.contains("10.0.0.7"));
}

TEST(Bans, ABrokenFileKeepsItsGoodLinesOnly) {
    TempDir dir;
    // The comment and the empty line are skipped without being counted, ok1 loses its carriage
    // return, and last counts although no newline ends it. That leaves three entries and two
    // refused lines.
    std::string text = "# comment\nok1\r\n" + std::string(100000, 'y') + "\nok2\nwith space\n\nlast";
    std::string path = dir.write("bans.txt", text);
    BanList bans(path);
    EXPECT_EQ(bans.load(), 2u); // the long line and the one with a space
    EXPECT_EQ(bans.size(), 3u);
    for (const char *e : {"ok1", "ok2", "last"})
        EXPECT_TRUE(bans.contains(e)) << e;
}

TEST(LineBuffer, LinesAreSplitAndBoundedWhateverTheChunks) {
    LineBuffer buffer(8);
    std::vector<InputLine> lines;
    // With a limit of 8, "sta" and "tus" join to "status", and the 20 characters from
    // "0123456789abcdef" to "more" become a single line marked too long, with no text kept. "sh"
    // and "ort" stay in the buffer, as no newline follows.
    const char *chunks[] = {"sta", "tus\nsay hi\n", "0123456789abcdef", "more\nsh", "ort"};
    for (const char *c : chunks)
        buffer.feed(c, strlen(c), lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "status");
    EXPECT_EQ(lines[1].text, "say hi");
    EXPECT_TRUE(lines[2].too_long);
    EXPECT_EQ(lines[2].text, "");
    InputLine last;
    // finish hands out the unterminated rest once; the second call finds nothing left.
    ASSERT_TRUE(buffer.finish(last));
    EXPECT_EQ(last.text, "short");
    EXPECT_FALSE(buffer.finish(last));
}
