// The built-in defaults of every configuration key, each with the type its readers convert it to. Several
// keys serve only the game client, which shares this table; the server never reads them.
#pragma once

#include <cstddef>

#include "common/settings.h"

// How a setting's readers convert its text (the Settings getter they use).
enum SettingType {
    SETTING_TEXT,   // get: any text
    SETTING_BOOL,   // getBool
    SETTING_FLOAT,  // getFloat
    SETTING_UINT16, // getUInt16
    SETTING_INT16,  // getInt16
    SETTING_INT32,  // getInt32
};

struct DefaultSetting {
    const char *name;
    const char *value;
    SettingType type;
};

// Every known setting with its default, in the order set_default_settings installs them.
extern const DefaultSetting DEFAULT_SETTINGS[];
extern const size_t DEFAULT_SETTING_COUNT;

// The entry of name, or null when no such setting is known.
const DefaultSetting *findDefaultSetting(const char *name);

// Installs every default into settings with setDefaultValue; the explicit values stay as they are.
void set_default_settings(Settings &settings = g_settings);
