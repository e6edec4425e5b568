/*
 * Tests the check that runs over filled settings: whether a text parses as its setting's type,
 * which known name is nearest to an unknown one, and how checkSettings joins the two. That call
 * writes its warnings to a stream, puts defaults in place of bad values and returns the number of
 * warnings, so the tests look at the log, the count and the settings afterwards.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/defaultsettings.h"
#include "common/settingscheck.h"

// Stricter than the Settings getters: apart from blanks around it, the whole text must fit the
// type. "3000x" is refused instead of read as 3000, and "65536" is refused for u16 instead of
// clamped to 65535.
TEST(SettingsCheck, ValuesParseAsTheirType) {
    const struct {
        SettingType type;
        const char *text;
        bool parses;
    } cases[] = {
        {SETTING_TEXT, "anything at all", true},
        {SETTING_TEXT, "", true},
        {SETTING_BOOL, "true", true},
        {SETTING_BOOL, " YES ", true},
        {SETTING_BOOL, "n", true},
        {SETTING_BOOL, "False", true},
        {SETTING_BOOL, "1", false},
        {SETTING_BOOL, "on", false},
        {SETTING_BOOL, "", false},
        {SETTING_FLOAT, "60", true},
        {SETTING_FLOAT, " 0.25 ", true},
        {SETTING_FLOAT, "-1e3", true},
        {SETTING_FLOAT, "abc", false},
        {SETTING_FLOAT, "5 s", false},
        {SETTING_FLOAT, "", false},
        {SETTING_UINT16, "30000", true},
        {SETTING_UINT16, "0", true},
        {SETTING_UINT16, "65535", true},
        {SETTING_UINT16, "65536", false},
        {SETTING_UINT16, "-5", false},
        {SETTING_UINT16, "3000x", false},
        {SETTING_UINT16, "1.5", false},
        {SETTING_INT16, "-32768", true},
        {SETTING_INT16, "32768", false},
        {SETTING_INT32, "-2147483648", true},
        {SETTING_INT32, "2147483648", false},
        {SETTING_INT32, "99999999999999999999", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(settingValueParses(c.type, c.text), c.parses) << c.type << " \"" << c.text << "\"";
}

TEST(SettingsCheck, EveryDefaultParsesAsItsOwnType) {
    for (size_t i = 0; i < DEFAULT_SETTING_COUNT; i++) {
        const DefaultSetting &d = DEFAULT_SETTINGS[i];
        // Defaults without text are left out, since an empty text does not parse as a bool or a
        // number.
        if (d.value[0] != 0) {
            EXPECT_TRUE(settingValueParses(d.type, d.value)) << d.name;
        }
    }
}

// Covers swapped, extra and missing letters, and a name cut short: "creative" lacks five
// characters of its match.
TEST(SettingsCheck, ClosestName) {
    const struct {
        const char *name, *closest;
    } cases[] = {
        {"prot", "port"},
        {"server_map_save_intervall", "server_map_save_interval"},
        {"creative", "creative_mode"},
        {"time_sped", "time_speed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(closestSettingName(c.name), c.closest) << c.name;
}

TEST(SettingsCheck, BadValuesFallBackToTheDefaultUnknownNamesStay) {
    Settings s;
    set_default_settings(s);
    s.set("prot", "30566");
    s.set("server_map_save_interval", "abc");
    s.set("max_block_send_distance", "7");
    s.set("endless_water", "1");
    s.set("port", "");
    s.set("height_base", "whatever");
    std::ostringstream log;
    // Three warnings come from six changes: 7 is valid, and neither the emptied port nor the odd
    // height_base text is reported. The log is sorted by name, so endless_water precedes prot
    // although it was set later.
    EXPECT_EQ(checkSettings(s, log), 3u) << log.str();
    EXPECT_EQ(log.str(),
              "WARNING: Setting \"endless_water\" = \"1\" is not yes or no (true or false): using the default "
              "\"true\"\n"
              "WARNING: Unknown setting \"prot\" is ignored (did you mean \"port\"?)\n"
              "WARNING: Setting \"server_map_save_interval\" = \"abc\" is not a number: using the default "
              "\"60\"\n");
    // Shows that the stored value was replaced; "abc" left in place would read as 0.
    EXPECT_FLOAT_EQ(s.getFloat("server_map_save_interval"), 60);
    EXPECT_TRUE(s.getBool("endless_water"));
    EXPECT_EQ(s.getInt16("max_block_send_distance"), 7);
    EXPECT_EQ(s.get("prot"), "30566");
    EXPECT_EQ(s.get("height_base"), "whatever");
}

TEST(SettingsCheck, ManyUnknownNamesEndInOneLine) {
    Settings s;
    set_default_settings(s);
    // Starting at 1000 keeps the numbers equally long, so sorting by name matches counting order
    // and the seven names past the limit are the last ones.
    for (unsigned i = 0; i < UNKNOWN_SETTING_WARNINGS_MAX + 7; i++)
        s.set("unknown_" + std::to_string(1000 + i), "1");
    std::ostringstream log;
    // One warning for each name up to the limit, plus the closing line that counts the other
    // seven.
    EXPECT_EQ(checkSettings(s, log), UNKNOWN_SETTING_WARNINGS_MAX + 1);
    std::string text = log.str();
    EXPECT_NE(text.find("WARNING: Unknown setting \"unknown_1000\" is ignored"), std::string::npos);
    // The first name past the limit, which must not get a line of its own.
    EXPECT_EQ(text.find("\"unknown_" + std::to_string(1000 + UNKNOWN_SETTING_WARNINGS_MAX) + "\""),
              std::string::npos);
    EXPECT_NE(text.find("WARNING: 7 more unknown settings are ignored\n"), std::string::npos) << text;
}
