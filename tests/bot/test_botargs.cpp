// cubeyard-bot's command line, its usage texts, the spread of timings and text made safe for a terminal.
#include <gtest/gtest.h>

#include <clocale>

#include "botclient/botargs.h"
#include "botclient/botreport.h"

namespace {

// The trailing space after each argument also parts the command line from the parser's error,
// which Parse streams straight after it.
std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args)
        s += a + " ";
    return s;
}

} // namespace

// Each row pairs an accepted command line with the complete result, so options left out pin the
// defaults. The default for seconds depends on the command: status and chat expect 0, load expects
// 10. An explicit 0 is accepted for watch, while Errors has load refuse it.
TEST(BotArgs, Parse) {
    const struct {
        std::vector<std::string> args;
        BotCommand command;
        std::string address;
        u16 port;
        // Names are taken up to 19 bytes, as the last row shows. A load name must leave room for
        // the bot number: 15 bytes and the four digits of 1000 make exactly 19.
        std::string name;
        double seconds;
        u32 clients;
        std::string text;
        // Last and with a default, so that only a row passing --threads has to give it. 0 is what
        // the parser must leave when the option is absent.
        u32 threads = 0;
    } cases[] = {
        {{"status"}, BOT_COMMAND_STATUS, "127.0.0.1", 30000, "bot", 0, 10, ""},
        {{"status", "--address", "localhost", "--port", "30001", "--name", "op"},
         BOT_COMMAND_STATUS,
         "localhost",
         30001,
         "op",
         0,
         10,
         ""},
        {{"chat", "--port", "1", "hello there"},
         BOT_COMMAND_CHAT,
         "127.0.0.1",
         1,
         "bot",
         0,
         10,
         "hello there"},
        {{"chat", "--", "-5 degrees"}, BOT_COMMAND_CHAT, "127.0.0.1", 30000, "bot", 0, 10, "-5 degrees"},
        {{"watch", "--seconds", "2.5"}, BOT_COMMAND_WATCH, "127.0.0.1", 30000, "bot", 2.5, 10, ""},
        {{"watch", "--seconds", "0"}, BOT_COMMAND_WATCH, "127.0.0.1", 30000, "bot", 0, 10, ""},
        {{"load"}, BOT_COMMAND_LOAD, "127.0.0.1", 30000, "bot", 10, 10, ""},
        {{"load", "--clients", "1000", "--seconds", "3", "--name", "abcdefghijklmno"},
         BOT_COMMAND_LOAD,
         "127.0.0.1",
         30000,
         "abcdefghijklmno",
         3,
         1000,
         ""},
        {{"load", "--threads", "3", "--clients", "5"},
         BOT_COMMAND_LOAD,
         "127.0.0.1",
         30000,
         "bot",
         10,
         5,
         "",
         3},
        {{"status", "--name", "abcdefghijklmnopqrs"},
         BOT_COMMAND_STATUS,
         "127.0.0.1",
         30000,
         "abcdefghijklmnopqrs",
         0,
         10,
         ""},
    };
    for (const auto &c : cases) {
        // Fresh for each row, so no value parsed from an earlier row can satisfy a later one.
        BotArgs a;
        std::string error;
        // A rejected row ends the whole test here, because the fields compared below mean nothing
        // after a failed parse.
        ASSERT_TRUE(parseBotArgs(c.args, a, error)) << joined(c.args) << error;
        EXPECT_FALSE(a.help);
        EXPECT_EQ(a.command, c.command) << joined(c.args);
        EXPECT_EQ(a.address, c.address) << joined(c.args);
        EXPECT_EQ(a.port, c.port) << joined(c.args);
        EXPECT_EQ(a.name, c.name) << joined(c.args);
        EXPECT_EQ(a.seconds, c.seconds) << joined(c.args);
        EXPECT_EQ(a.clients, c.clients) << joined(c.args);
        EXPECT_EQ(a.text, c.text) << joined(c.args);
        EXPECT_EQ(a.threads, c.threads) << joined(c.args);
        // No row passes --timeout, so this checks the default for every command.
        EXPECT_EQ(a.timeout, 10.0);
    }
}

// Rows sit just outside the accepted ranges: ports 0 and 65536, clients 0 and 1001, threads 0 and
// 65, a name of 20 bytes. Only the refusal and a non-empty error are checked, not the wording, so
// a new row should hold a single mistake or it may pass for another reason.
TEST(BotArgs, Errors) {
    const std::vector<std::string> cases[] = {
        {},
        {"stat"},
        {"--port", "30000", "status"},
        {"status", "--port"},
        {"status", "--port", "0"},
        {"status", "--port", "65536"},
        {"status", "--port", "-1"},
        {"status", "--port", "30000x"},
        {"status", "--port=30000"},
        {"status", "--address", ""},
        {"status", "--seconds", "3"},
        {"status", "--clients", "3"},
        {"status", "extra"},
        {"status", "--name", ""},
        {"status", "--name", "abcdefghijklmnopqrst"},
        {"status", "--name", "a\tb"},
        {"status", "--timeout", "0"},
        {"status", "--timeout", "nan"},
        {"chat"},
        {"chat", "a", "b"},
        {"chat", ""},
        {"watch", "--seconds", "-1"},
        {"watch", "--seconds", "1e9"},
        {"load", "--clients", "0"},
        {"load", "--clients", "1001"},
        {"load", "--seconds", "0"},
        {"load", "--seconds", "inf"},
        {"load", "--threads", "0"},
        {"load", "--threads", "65"},
        {"status", "--threads", "2"},
        // The bot number must fit the name: 17 bytes and up to 3 digits is too long.
        {"load", "--name", "abcdefghijklmnopq", "--clients", "100"},
    };
    for (const auto &args : cases) {
        BotArgs a;
        std::string error;
        EXPECT_FALSE(parseBotArgs(args, a, error)) << joined(args);
        EXPECT_NE(error, "") << joined(args);
    }
}

// Asking for help counts as a successful parse and outranks bad values: --clients 0 fails in
// Errors but is accepted here with --help after it.
TEST(BotArgs, HelpForTheProgramAndEachCommand) {
    const struct {
        std::vector<std::string> args;
        // Stays BOT_COMMAND_NONE when help is asked for before any command is named.
        BotCommand command;
    } cases[] = {
        {{"--help"}, BOT_COMMAND_NONE},
        {{"-h"}, BOT_COMMAND_NONE},
        {{"status", "--help"}, BOT_COMMAND_STATUS},
        {{"chat", "--help"}, BOT_COMMAND_CHAT},
        {{"watch", "-h"}, BOT_COMMAND_WATCH},
        {{"load", "--clients", "0", "--help"}, BOT_COMMAND_LOAD},
    };
    for (const auto &c : cases) {
        BotArgs a;
        std::string error;
        ASSERT_TRUE(parseBotArgs(c.args, a, error)) << joined(c.args);
        EXPECT_TRUE(a.help);
        EXPECT_EQ(a.command, c.command);
    }

    std::string all = botUsage();
    for (const char *word : {"status", "chat", "watch", "load", "--address", "--port", "--name", "--timeout",
                             "--seconds", "--clients", "--threads", "--help"})
        EXPECT_NE(all.find(word), std::string::npos) << word;
    // Each command lists its own options only.
    const struct {
        BotCommand command;
        bool seconds;
        bool clients;
    } usages[] = {{BOT_COMMAND_STATUS, false, false},
                  {BOT_COMMAND_CHAT, false, false},
                  {BOT_COMMAND_WATCH, true, false},
                  {BOT_COMMAND_LOAD, true, true}};
    for (const auto &u : usages) {
        std::string s = botCommandUsage(u.command);
        EXPECT_NE(s.find("--port P "), std::string::npos) << s;
        EXPECT_NE(s.find("  --help"), std::string::npos) << s;
        // Comparing the search result with the flag checks absence as well as presence. The two
        // leading spaces keep a mention after a single space or a bracket from counting as a
        // listed option.
        EXPECT_EQ(s.find("  --seconds") != std::string::npos, u.seconds) << s;
        EXPECT_EQ(s.find("  --clients") != std::string::npos, u.clients) << s;
        // --threads goes with --clients: load's alone.
        EXPECT_EQ(s.find("  --threads") != std::string::npos, u.clients) << s;
    }
}

TEST(BotReport, Spread) {
    // Samples come unsorted, so spreadOf has to order them itself. An even count takes the mean of
    // the middle two: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. No samples give all zeros.
    const struct {
        std::vector<double> samples;
        size_t count;
        double median, p99, worst;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{5}, 1, 5, 5, 5},
        {{3, 1, 2}, 3, 2, 3, 3},
        {{4, 1, 3, 2}, 4, 2.5, 4, 4},
    };
    for (const auto &c : cases) {
        Spread s = spreadOf(c.samples);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.p99, c.p99);
        EXPECT_EQ(s.worst, c.worst);
    }
    // Of 200 samples 1..200 the 99th percentile is the 198th.
    std::vector<double> many;
    // Added in descending order, so picking the 198th without sorting would give 3 instead of 198.
    for (int i = 200; i >= 1; i--)
        many.push_back(i);
    EXPECT_EQ(spreadOf(many).p99, 198);
    // Samples are in seconds and the text in milliseconds: the median (0.0012 + 0.0034) / 2 =
    // 0.0023 prints as 2.3 ms.
    EXPECT_EQ(formatSpreadMs(spreadOf({0.0012, 0.0034})), "median 2.3 ms, p99 3.4 ms, worst 3.4 ms");
}

TEST(BotReport, PrintableText) {
    // The accented letters below are expected as UTF-8, which needs a matching LC_CTYPE. Without
    // that locale the test stops here, before anything has to be restored.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // Each control character becomes one question mark, including DEL and the C1 code 0x9b. The
    // rest of an escape sequence, such as [2J, stays as ordinary text once its ESC is gone.
    const struct {
        std::wstring text;
        std::string shown;
    } cases[] = {
        {L"<alice> hello", "<alice> hello"},
        {L"caf\u00e9", "caf\xc3\xa9"},
        {L"\x1b[2Jgone\r\n\x7f\x9b", "?[2Jgone????"},
        {std::wstring(1, (wchar_t)0xd800) + L"x", "?x"}, // a lone surrogate from the wire
    };
    for (const auto &c : cases)
        EXPECT_EQ(printableText(c.text), c.shown);
    EXPECT_EQ(printableText(std::string("bo\x1b[0mb")), "bo?[0mb");
    // 0xff cannot occur in UTF-8 and 0xc3 lacks its second byte; each invalid byte gets its own
    // question mark.
    EXPECT_EQ(printableText(std::string("\xff\xc3")), "??");
    EXPECT_EQ(printableText(std::string("\xc3\xa9t\xc3\xa9")), "\xc3\xa9t\xc3\xa9");
    // The locale belongs to the whole process, so later tests get back the "C" locale a program
    // starts with.
    setlocale(LC_CTYPE, "C");
}
