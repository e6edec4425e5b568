/*
 * Turns configuration text into typed values. The file parser and the command-line parser both end
 * in set, so whichever runs later on the same object wins for a name that both give. The typed
 * getters read through get, which makes the fallback to defaults and the exception for a missing
 * name the same for them. Conversion happens again on each read, and nothing is cached, so a later
 * set or unset shows at the next read.
 */
#include "common/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"

Settings g_settings;

void Settings::set(const std::string &name, const std::string &value) {
    m_settings[name] = value;
}

// Writes to its own map, so the order of set and setDefaultValue for one name does not matter: the
// explicit value still wins.
void Settings::setDefaultValue(const std::string &name, const std::string &value) {
    m_defaults[name] = value;
}

void Settings::unset(const std::string &name) {
    m_settings.erase(name);
}

// The names are copied out, so a caller can walk the result while it calls unset on the same
// object.
std::vector<std::string> Settings::getExplicitNames() const {
    std::vector<std::string> names;
    for (const auto &i : m_settings)
        names.push_back(i.first);
    return names;
}

bool Settings::exists(const std::string &name) const {
    return m_settings.find(name) != m_settings.end() || m_defaults.find(name) != m_defaults.end();
}

std::string Settings::get(const std::string &name) const {
    // Uses find because operator[] would insert an empty value for a missing name, and is not
    // allowed in a const method.
    auto it = m_settings.find(name);
    if (it != m_settings.end())
        return it->second;
    it = m_defaults.find(name);
    if (it != m_defaults.end())
        return it->second;
    throw SettingNotFoundException("Setting not found");
}

// Text that is_yes does not accept reads as false without an error, so "1" and "on" are both
// false.
bool Settings::getBool(const std::string &name) const {
    return is_yes(get(name));
}

bool Settings::getFlag(const std::string &name) const {
    // Asking first avoids the exception of get. A default value counts as present here too.
    if (!exists(name))
        return false;
    return getBool(name);
}

float Settings::getFloat(const std::string &name) const {
    float f = 0;
    std::istringstream is(get(name));
    // A failed read does not always leave zero: for a number too large for a float, such as
    // "1e99", the stream stores the largest float and sets its fail bit. Resetting f gives 0 in
    // that case as well.
    if (!(is >> f))
        f = 0;
    return f;
}

// strtol with base 10, saturated to the s32 range (the range strtol itself has where long is 32 bits).
static s32 readInt(const std::string &s) {
    // No end pointer is taken, so trailing text is dropped: "12abc" gives 12.
    long v = strtol(s.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (s32)v;
}

u16 Settings::getUInt16(const std::string &name) const {
    s32 v = readInt(get(name));
    // The clamp must come before the cast, which would keep only the low 16 bits: "70000" gives
    // 65535 here, where a bare cast would give 4464.
    if (v < 0)
        return 0;
    if (v > 65535)
        return 65535;
    return (u16)v;
}

s16 Settings::getInt16(const std::string &name) const {
    s32 v = readInt(get(name));
    if (v < -32768)
        return -32768;
    if (v > 32767)
        return 32767;
    return (s16)v;
}

s32 Settings::getInt32(const std::string &name) const {
    return readInt(get(name));
}

bool Settings::readConfigFile(const char *filename) {
    std::ifstream is(filename);
    if (!is.good()) {
        dstream << "Error opening configuration file \"" << filename << "\"" << std::endl;
        return false;
    }
    dstream << "Parsing configuration file: \"" << filename << "\"" << std::endl;

    // Pairs wait here until the whole file has been read, so a read error halfway leaves the
    // stored settings unchanged.
    std::vector<std::pair<std::string, std::string>> values;
    std::string line;
    while (std::getline(is, line)) {
        std::string trimmed = trim(line);
        if (!trimmed.empty() && trimmed[0] == '#')
            continue;
        size_t eq = trimmed.find('=');
        // Only the first "=" separates: "a = b = c" gives the name "a" and the value "b = c".
        // Without any "=", substr takes the whole line as the name and the value is empty.
        std::string name = trim(trimmed.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(trimmed.substr(eq + 1));
        if (name.empty())
            continue;
        // A database connection string may hold a password: it is never logged.
        dstream << "Config name=\"" << name << "\" value=\""
                << (name == "map_postgresql" ? std::string("(not shown)") : value) << "\"" << std::endl;
        values.emplace_back(name, value);
    }
    // A directory opens like a file and fails at the first read; so does a file the system cannot read.
    // Nothing of a file that was not read to its end is used.
    if (is.bad()) {
        dstream << "Error opening configuration file \"" << filename << "\"" << std::endl;
        return false;
    }
    // Applied in file order, so the last of several lines with the same name wins.
    for (const auto &v : values)
        set(v.first, v.second);
    return true;
}

bool Settings::parseCommandLine(int argc, char *argv[],
                                const std::map<std::string, ValueSpec> &allowed_options) {
    int i = 1;
    while (i < argc) {
        std::string arg = argv[i++];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            dstream << "Invalid command-line parameter \"" << arg << "\": --<option> expected." << std::endl;
            return false;
        }
        std::string name = arg.substr(2);
        auto it = allowed_options.find(name);
        if (it == allowed_options.end()) {
            dstream << "Unknown command-line parameter \"" << arg << "\"" << std::endl;
            return false;
        }
        std::string value;
        if (it->second.type == VALUETYPE_FLAG) {
            value = "true";
        } else {
            // The next argument is taken as it stands, even if it starts with "--", so an option
            // that lacks its value swallows the option after it.
            if (i >= argc) {
                dstream << "Invalid command-line parameter \"" << name << "\": missing value" << std::endl;
                return false;
            }
            value = argv[i++];
        }
        dstream << "Valid command-line parameter: \"" << name << "\" = \"" << value << "\"" << std::endl;
        set(name, value);
    }
    return true;
}
