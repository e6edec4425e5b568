#include <climits>
#include <gtest/gtest.h>
#include <vector>

#include "common/defaultsettings.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "support/testutil.h"

TEST(Settings, ConfigFileTrimmingAndComments) {
    TempDir dir;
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
    s.setDefaultValue("port", "");
    LogCapture log;
    ASSERT_TRUE(s.readConfigFile(path.c_str()));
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

TEST(Settings, ConfigFileMissing) {
    Settings s;
    LogCapture log;
    EXPECT_FALSE(s.readConfigFile("no/such/file.conf"));
    EXPECT_EQ(log.text(), "Error opening configuration file \"no/such/file.conf\"\n");
}

TEST(Settings, ExplicitValueHidesDefault) {
    Settings s;
    s.setDefaultValue("k", "default");
    EXPECT_EQ(s.get("k"), "default");
    s.set("k", "explicit");
    s.setDefaultValue("k", "default2");
    EXPECT_EQ(s.get("k"), "explicit");
    EXPECT_TRUE(s.exists("k"));
}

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
    EXPECT_FALSE(s.getFlag("none"));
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
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        Settings s;
        LogCapture log;
        EXPECT_EQ(s.parseCommandLine((int)argv.size(), argv.data(), options), c.ok) << c.log;
        EXPECT_EQ(log.text(), c.log);
        for (const auto &kv : c.stored)
            EXPECT_EQ(s.get(kv.first), kv.second) << c.log;
        EXPECT_EQ(s.exists("help"), c.stored.count("help") == 1) << c.log;
    }
}

TEST(Settings, Defaults) {
    const std::pair<const char *, const char *> defaults[] = {
        {"wanted_fps", "30"},
        {"fps_max", "60"},
        {"viewing_range_nodes_max", "300"},
        {"viewing_range_nodes_min", "35"},
        {"screenW", "800"},
        {"screenH", "600"},
        {"host_game", ""},
        {"port", ""},
        {"address", ""},
        {"name", ""},
        {"random_input", "false"},
        {"client_delete_unused_sectors_timeout", "1200"},
        {"enable_fog", "true"},
        {"creative_mode", "false"},
        {"heightmap_blocksize", "32"},
        {"height_randmax", "constant 45.0"},
        {"height_randfactor", "constant 0.6"},
        {"height_base", "linear 0 0 0"},
        {"plants_amount", "1.0"},
        {"ravines_amount", "1.0"},
        {"coal_amount", "1.0"},
        {"objectdata_interval", "0.2"},
        {"active_object_range", "2"},
        {"max_simultaneous_block_sends_per_client", "1"},
        {"max_simultaneous_block_sends_server_total", "4"},
        {"disable_water_climb", "true"},
        {"endless_water", "true"},
        {"max_block_send_distance", "5"},
        {"max_block_generate_distance", "4"},
        {"time_send_interval", "20"},
        {"time_speed", "96"},
        {"server_unload_unused_sectors_timeout", "60"},
        {"server_map_save_interval", "60"},
        {"full_block_send_enable_min_time_from_building", "2.0"},
        {"bind_address", ""},
    };
    Settings s;
    s.set("time_speed", "1");
    set_default_settings(s);
    for (const auto &d : defaults) {
        if (std::string(d.first) != "time_speed") {
            EXPECT_EQ(s.get(d.first), d.second) << d.first;
        }
    }
    EXPECT_EQ(s.get("time_speed"), "1");
    EXPECT_EQ(s.getUInt16("port"), 0);
}
