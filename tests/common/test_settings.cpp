/*
 * Exercises the Settings store through its sources: a configuration file, the command line, and
 * defaults kept beneath explicit values. Each test or table case builds a fresh Settings, so no
 * key carries over from one to the next. Where the parser reports what it did, a LogCapture is set
 * up before the call and its whole text is compared, so wording, order and silence all count. The
 * last two tests share the DEFAULTS table, holding it against set_default_settings and then
 * against the example configuration file.
 */
#include <climits>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <vector>

#include "common/defaultsettings.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "common/utility.h"
#include "support/testutil.h"

TEST(Settings, ConfigFileTrimmingAndComments) {
    TempDir dir;
    // Each line covers one parsing rule. The first '=' splits name from value, so later ones stay
    // in the value; blanks, tabs and the carriage return are trimmed at both ends. '#' starts a
    // comment only as the first visible character. The last line has no newline and must still be
    // read.
    std::string path = dir.write("test.conf", "  spaced name \t=  a value = with = signs \t\r\n"
                                              "# comment = x\n"
                                              "  \t# indented comment\n"
                                              "key#x = v # not a comment\n"
                                              "  no equals here  \n"
                                              "= starts with equals\n"
                                              "   \n"
                                              "\n"
                                              "dup = 1\n"
                                              "dup = 2\n"
                                              "port = 30001");
    Settings s;
    // Gives port a default first, so the file's value has to win over an entry that already
    // exists.
    s.setDefaultValue("port", "");
    LogCapture log;
    ASSERT_TRUE(s.readConfigFile(path.c_str()));
    // Comments, blank lines and the line with no name before '=' leave no trace in the log, while
    // both dup lines are reported although only the second one lasts.
    EXPECT_EQ(log.text(), "Parsing configuration file: \"" + path +
                              "\"\n"
                              "Config name=\"spaced name\" value=\"a value = with = signs\"\n"
                              "Config name=\"key#x\" value=\"v # not a comment\"\n"
                              "Config name=\"no equals here\" value=\"\"\n"
                              "Config name=\"dup\" value=\"1\"\n"
                              "Config name=\"dup\" value=\"2\"\n"
                              "Config name=\"port\" value=\"30001\"\n");
    EXPECT_EQ(s.get("spaced name"), "a value = with = signs");
    EXPECT_EQ(s.get("key#x"), "v # not a comment");
    EXPECT_EQ(s.get("no equals here"), "");
    EXPECT_EQ(s.get("dup"), "2");
    EXPECT_EQ(s.get("port"), "30001");
    EXPECT_FALSE(s.exists("# comment"));
    EXPECT_FALSE(s.exists(""));
}

TEST(Settings, ConfigFileUnreadable) {
    // A missing file, and a directory (which opens like a file and fails at the first read).
    TempDir dir;
    // Relative to the working directory, where no such path may exist.
    const std::string missing = "no/such/file.conf";
    const std::pair<std::string, std::string> cases[] = {
        {missing, "Error opening configuration file \"" + missing + "\"\n"},
        {dir.path(), "Parsing configuration file: \"" + dir.path() + "\"\n" +
                         "Error opening configuration file \"" + dir.path() + "\"\n"},
    };
    for (const auto &c : cases) {
        Settings s;
        LogCapture log;
        EXPECT_FALSE(s.readConfigFile(c.first.c_str())) << c.first;
        // The parsing line appears for the directory alone, since it is logged after a successful
        // open and before the first read.
        EXPECT_EQ(log.text(), c.second);
    }
}

TEST(Settings, ExplicitValueHidesDefault) {
    Settings s;
    s.setDefaultValue("k", "default");
    EXPECT_EQ(s.get("k"), "default");
    s.set("k", "explicit");
    // Set after the explicit value on purpose: a default that arrives late must not replace it, so
    // the order of the two calls does not matter to get().
    s.setDefaultValue("k", "default2");
    EXPECT_EQ(s.get("k"), "explicit");
    EXPECT_TRUE(s.exists("k"));
}

// The getters read leading digits and clamp to the range of their type instead of wrapping.
// "-40000" gives 0 as u16, where a plain cast would give 25536, and -32768 as s16. Text without a
// leading number reads as 0, and numbers too long for s32 stop at INT_MAX or INT_MIN before the
// narrower limits apply.
TEST(Settings, IntegerGettersClamp) {
    const struct {
        const char *text;
        u16 u16v;
        s16 s16v;
        s32 s32v;
    } cases[] = {
        {"30000", 30000, 30000, 30000},
        {"70000", 65535, 32767, 70000},
        {"65535", 65535, 32767, 65535},
        {"-5", 0, -5, -5},
        {"-40000", 0, -32768, -40000},
        {"12abc", 12, 12, 12},
        {"  42", 42, 42, 42},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"99999999999", 65535, 32767, INT_MAX},
        {"-99999999999", 0, -32768, INT_MIN},
    };
    for (const auto &c : cases) {
        Settings s;
        s.set("n", c.text);
        EXPECT_EQ(s.getUInt16("n"), c.u16v) << c.text;
        EXPECT_EQ(s.getInt16("n"), c.s16v) << c.text;
        EXPECT_EQ(s.getInt32("n"), c.s32v) << c.text;
    }
}

// Truth is a word here, not a number: "y", "yes" and "true" count in either case with blanks
// around them, while "1" and "on" are false. The float getter takes a leading number and ignores
// the rest, so "  2.25 rest" gives 2.25 and "x1" gives 0.
TEST(Settings, BoolAndFloatGetters) {
    const struct {
        const char *text;
        bool b;
        float f;
    } cases[] = {
        {" YeS\t", true, 0},  {"y", true, 0},   {"TRUE", true, 0},    {"1", false, 1},
        {"on", false, 0},     {"", false, 0},   {"1.5", false, 1.5f}, {"  2.25 rest", false, 2.25f},
        {"-3", false, -3.0f}, {"x1", false, 0},
    };
    for (const auto &c : cases) {
        Settings s;
        s.set("k", c.text);
        EXPECT_EQ(s.getBool("k"), c.b) << c.text;
        EXPECT_EQ(s.getFlag("k"), c.b) << c.text;
        EXPECT_FLOAT_EQ(s.getFloat("k"), c.f) << c.text;
    }
}

TEST(Settings, MissingKeyThrows) {
    Settings s;
    EXPECT_FALSE(s.exists("none"));
    // getFlag differs from getBool just here: a missing key is false for it, but an exception for
    // getBool.
    EXPECT_FALSE(s.getFlag("none"));
    // Caught by hand because the message is checked as well as the type; FAIL() ends the test if
    // get() returns.
    try {
        s.get("none");
        FAIL() << "no exception";
    } catch (SettingNotFoundException &e) {
        EXPECT_STREQ(e.what(), "Setting not found");
    }
    EXPECT_THROW(s.getBool("none"), SettingNotFoundException);
    EXPECT_THROW(s.getFloat("none"), SettingNotFoundException);
    EXPECT_THROW(s.getUInt16("none"), SettingNotFoundException);
    EXPECT_THROW(s.getInt16("none"), SettingNotFoundException);
    EXPECT_THROW(s.getInt32("none"), SettingNotFoundException);
}

TEST(Settings, ParseCommandLine) {
    const std::map<std::string, ValueSpec> options = {
        {"help", ValueSpec(VALUETYPE_FLAG)},
        {"config", ValueSpec(VALUETYPE_STRING, "Load configuration from specified file")},
        {"port", ValueSpec(VALUETYPE_STRING)},
    };
    const struct {
        std::vector<const char *> args;
        bool ok;
        const char *log;
        std::map<std::string, std::string> stored;
    } cases[] = {
        {{"prog"}, true, "", {}},
        {{"prog", "--port", "30001", "--help"},
         true,
         "Valid command-line parameter: \"port\" = \"30001\"\n"
         "Valid command-line parameter: \"help\" = \"true\"\n",
         {{"port", "30001"}, {"help", "true"}}},
        {{"prog", "--port"}, false, "Invalid command-line parameter \"port\": missing value\n", {}},
        {{"prog", "port"}, false, "Invalid command-line parameter \"port\": --<option> expected.\n", {}},
        {{"prog", "-"}, false, "Invalid command-line parameter \"-\": --<option> expected.\n", {}},
        {{"prog", "--bogus"}, false, "Unknown command-line parameter \"--bogus\"\n", {}},
        {{"prog", "--"}, false, "Unknown command-line parameter \"--\"\n", {}},
        {{"prog", "--config", "--help"},
         true,
         "Valid command-line parameter: \"config\" = \"--help\"\n",
         {{"config", "--help"}}},
        {{"prog", "--port", "1", "--port", "2"},
         true,
         "Valid command-line parameter: \"port\" = \"1\"\nValid command-line parameter: \"port\" = \"2\"\n",
         {{"port", "2"}}},
        {{"prog", "--port", "7", "x"},
         false,
         "Valid command-line parameter: \"port\" = \"7\"\n"
         "Invalid command-line parameter \"x\": --<option> expected.\n",
         {{"port", "7"}}},
    };
    for (const auto &c : cases) {
        // The parser takes non-const pointers, hence the cast of the literals. No null pointer
        // ends the array, so the parser has to stop at the count it is given.
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        Settings s;
        LogCapture log;
        EXPECT_EQ(s.parseCommandLine((int)argv.size(), argv.data(), options), c.ok) << c.log;
        EXPECT_EQ(log.text(), c.log);
        // Looked up after failed parses too: "--port 7 x" returns false, yet port stays stored as
        // 7, because arguments are stored one by one and not undone.
        for (const auto &kv : c.stored)
            EXPECT_EQ(s.get(kv.first), kv.second) << c.log;
        // Catches a value mistaken for an option: in "--config --help" the second word belongs to
        // config, so help must stay unset.
        EXPECT_EQ(s.exists("help"), c.stored.count("help") == 1) << c.log;
    }
}

namespace {

// The built-in defaults, in the order in which they are installed; server: whether this program reads the
// setting (the others serve only the game client, which shares the table).
const struct {
    const char *name;
    const char *value;
    bool server;
} DEFAULTS[] = {
    {"wanted_fps", "30", false},
    {"fps_max", "60", false},
    {"viewing_range_nodes_max", "300", false},
    {"viewing_range_nodes_min", "35", false},
    {"screenW", "800", false},
    {"screenH", "600", false},
    {"host_game", "", false},
    {"port", "", true},
    {"address", "", false},
    {"name", "", false},
    {"random_input", "false", false},
    {"client_delete_unused_sectors_timeout", "1200", false},
    {"enable_fog", "true", false},
    {"creative_mode", "false", true},
    {"heightmap_blocksize", "32", true},
    {"height_randmax", "constant 45.0", true},
    {"height_randfactor", "constant 0.6", true},
    {"height_base", "linear 0 0 0", true},
    {"plants_amount", "1.0", true},
    {"ravines_amount", "1.0", true},
    {"coal_amount", "1.0", true},
    {"objectdata_interval", "0.2", true},
    {"active_object_range", "2", true},
    {"max_simultaneous_block_sends_per_client", "1", true},
    {"max_simultaneous_block_sends_server_total", "4", true},
    {"max_block_send_rate", "12500000", true},
    {"disable_water_climb", "true", true},
    {"endless_water", "true", true},
    {"max_block_send_distance", "5", true},
    {"max_block_generate_distance", "4", true},
    {"time_send_interval", "20", true},
    {"time_speed", "96", true},
    {"server_unload_unused_sectors_timeout", "60", true},
    {"server_map_save_interval", "60", true},
    {"full_block_send_enable_min_time_from_building", "2.0", true},
    {"bind_address", "", true},
    {"max_players", "0", true},
    {"metrics_address", "", true},
    {"control_socket", "", true},
    {"webmap_directory", "", true},
    {"map_backend", "files", true},
    {"map_postgresql", "", true},
};

} // namespace

TEST(Settings, Defaults) {
    Settings s;
    set_default_settings(s);
    // DEFAULTS is a separate copy of the built-in values, so changing a default means changing its
    // row here as well.
    for (const auto &d : DEFAULTS)
        EXPECT_EQ(s.get(d.name), d.value) << d.name;
    // The key exists, so the numeric getter returns 0 for the default port instead of throwing.
    EXPECT_EQ(s.getUInt16("port"), 0);
}

// The example configuration shows every setting this program reads, commented out with its built-in value.
TEST(Settings, ExampleConfigurationShowsTheDefaults) {
    std::ifstream example(CUBEYARD_SOURCE_DIR "/cubeyard.conf.example");
    ASSERT_TRUE(example.good());
    std::map<std::string, std::string> shown;
    std::string line;
    while (std::getline(example, line)) {
        // "#name = value"; prose comments begin with "# ".
        size_t eq = line.find('=');
        // The size test comes first, as line[1] is read after it. A setting that is not commented
        // out is passed over and so does not count as shown.
        if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || eq == std::string::npos)
            continue;
        // The '#' at index 0 keeps eq at 1 or more, so eq - 1 cannot wrap. In "#port = 1" eq is 6,
        // and the five characters from index 1 are "port ", which trim shortens to the name.
        std::string name = trim(line.substr(1, eq - 1));
        // Has to run before the assignment below, which would overwrite the earlier value and hide
        // the repetition.
        EXPECT_EQ(shown.count(name), 0u) << name << " is shown twice";
        shown[name] = trim(line.substr(eq + 1));
    }
    Settings s;
    set_default_settings(s);
    for (const auto &entry : shown) {
        // ASSERT rather than EXPECT, because get() on the next line throws for a name that is not
        // there.
        ASSERT_TRUE(s.exists(entry.first)) << entry.first << " has no built-in default";
        EXPECT_EQ(entry.second, s.get(entry.first)) << entry.first;
    }
    // The loop above goes from the example to the defaults; this one goes back. A setting marked
    // server must be shown and a client one must not, so a new setting needs its row in DEFAULTS
    // to be covered.
    for (const auto &d : DEFAULTS)
        EXPECT_EQ(shown.count(d.name), d.server ? 1u : 0u) << d.name;
}
