// The key/value configuration store: every value is text, converted by the typed getters when read.
//
// Two maps: the explicit values (configuration file, command line) and the default values
// (set_default_settings). A lookup tries the explicit values first.
// Thread safety: none inside. g_settings is filled by the main thread before the server threads start and
// only read afterwards; a writer after start-up would need a lock that this class does not have.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/types.h"

enum ValueType {
    VALUETYPE_STRING = 0, // takes the next argument as its value
    VALUETYPE_FLAG = 1,   // takes no value and stands for "true"
};

// One allowed command-line option.
struct ValueSpec {
    ValueSpec(ValueType a_type = VALUETYPE_STRING, const char *a_help = nullptr)
        : type(a_type), help(a_help) {}
    ValueType type;
    const char *help; // help text shown under the option, or null
};

class Settings {
public:
    // Stores among the explicit values, replacing an existing value.
    void set(const std::string &name, const std::string &value);
    // Stores among the default values, replacing an existing value.
    void setDefaultValue(const std::string &name, const std::string &value);
    // Removes the explicit value of name, so that its default shows again.
    void unset(const std::string &name);
    // The names of the explicit values, in byte order.
    std::vector<std::string> getExplicitNames() const;
    // True when name is among the explicit or the default values.
    bool exists(const std::string &name) const;

    // The explicit value, else the default value. Throws SettingNotFoundException ("Setting not found").
    std::string get(const std::string &name) const;
    // is_yes of the value. Throws SettingNotFoundException.
    bool getBool(const std::string &name) const;
    // Like getBool, but false when the key is missing.
    bool getFlag(const std::string &name) const;
    // The first decimal number of the value (leading blanks skipped, the rest ignored); 0 when there is none.
    // Throws SettingNotFoundException.
    float getFloat(const std::string &name) const;
    // strtol (base 10) of the value, clamped to the type's range; text that is not a number gives 0.
    // Throw SettingNotFoundException.
    u16 getUInt16(const std::string &name) const;
    s16 getInt16(const std::string &name) const;
    s32 getInt32(const std::string &name) const;

    // Parses lines of "name = value" into the explicit values; lines whose first non-blank character is "#"
    // and lines without a name are skipped. Logs every pair to dstream. Returns false, storing nothing,
    // when the file cannot be opened or read to its end (a directory cannot be read).
    bool readConfigFile(const char *filename);
    // Parses "--name [value]" arguments after the program name into the explicit values. Returns false on the
    // first argument that is not "--<option>", not an allowed option, or a value option without its value;
    // pairs stored before it stay stored.
    bool parseCommandLine(int argc, char *argv[], const std::map<std::string, ValueSpec> &allowed_options);

private:
    std::map<std::string, std::string> m_settings; // explicit values
    std::map<std::string, std::string> m_defaults; // default values
};

// The process-wide store: the defaults and the configuration file.
extern Settings g_settings;
