// Checks of the configuration file's values against the known settings (common/defaultsettings.h).
#pragma once

#include <ostream>
#include <string>

#include "common/defaultsettings.h"
#include "common/settings.h"

// True when text reads as a value of type: a whole decimal number in the type's range, a decimal number,
// or one of yes, no, y, n, true, false (in any letter case). Blanks around the text are ignored.
bool settingValueParses(SettingType type, const std::string &text);

// The known setting whose name is nearest to name (fewest single-character edits; only the first 64
// characters of name count).
std::string closestSettingName(const std::string &name);

// Unknown names beyond this many are counted in one closing line instead of one line each, which bounds
// the time and the log of a configuration file full of them.
const unsigned UNKNOWN_SETTING_WARNINGS_MAX = 50;

// Warns on log, one line each, about every explicit value of settings whose name is not a known setting
// (with the closest known name; the value stays stored and unread) or whose value does not parse as the
// setting's type (the value is removed, so the default applies, and the line says so). An empty value
// is accepted where the default is empty. Returns the number of warning lines.
unsigned checkSettings(Settings &settings, std::ostream &log);
