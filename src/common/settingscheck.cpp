/*
 * Compares configured values with the table of known settings before they are used. checkSettings
 * drives the rest: it looks up each explicit name, asks settingValueParses about the value, and
 * takes the wording of a warning from closestSettingName or typeDescription. The checks are
 * stricter than the getters of Settings, which turn bad text into 0, false or a clamped number
 * without a word. It therefore has to run after the configuration is loaded and before the values
 * are read.
 */
#include "common/settingscheck.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/utility.h"

namespace {

// Above the length of the longest known name.
const size_t CLOSEST_NAME_MAX_LENGTH = 64;

bool parsesAsWholeNumber(const std::string &text, long min, long max) {
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The text must be used up to its terminator: "12abc" stops at "a" and fails, and so does
    // "1.5" at the point.
    return errno == 0 && *end == 0 && v >= min && v <= max;
}

bool parsesAsNumber(const std::string &text) {
    std::istringstream is(text);
    float v;
    is >> v;
    if (is.fail())
        return false;
    // Peeking sets the end-of-file flag if nothing follows the number. "1.5" passes, while "1.5x"
    // still has the "x" waiting and fails.
    is.peek();
    return is.eof();
}

// The phrases complete the sentence "... is not <phrase>" in the warning of checkSettings. A text
// setting gets no such warning, because its value always parses.
const char *typeDescription(SettingType type) {
    switch (type) {
    case SETTING_BOOL:
        return "yes or no (true or false)";
    case SETTING_FLOAT:
        return "a number";
    case SETTING_UINT16:
        return "a whole number from 0 to 65535";
    case SETTING_INT16:
        return "a whole number from -32768 to 32767";
    case SETTING_INT32:
        return "a whole number from -2147483648 to 2147483647";
    case SETTING_TEXT:
        break;
    }
    return "text";
}

// Levenshtein distance with a single row of the table. After round i, row[j] holds the number of
// edits that turn the first i characters of a into the first j of b. "cat" and "cut" give 1.
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            // The choices are to drop a character of a, to insert one of b, or to go on from the
            // diagonal, which is free when the characters match. The old row[j] is saved in up
            // first, because the next column needs it as its diagonal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

} // namespace

bool settingValueParses(SettingType type, const std::string &value) {
    std::string text = trim(value);
    switch (type) {
    case SETTING_TEXT:
        return true;
    // Both the yes and the no words are listed, since is_yes alone cannot tell "no" from a typing
    // error such as "yse".
    case SETTING_BOOL: {
        std::string lower = lowercase(text);
        return lower == "y" || lower == "yes" || lower == "true" || lower == "n" || lower == "no" ||
               lower == "false";
    }
    case SETTING_FLOAT:
        return parsesAsNumber(text);
    case SETTING_UINT16:
        return parsesAsWholeNumber(text, 0, 65535);
    case SETTING_INT16:
        return parsesAsWholeNumber(text, -32768, 32767);
    case SETTING_INT32:
        return parsesAsWholeNumber(text, INT32_MIN, INT32_MAX);
    }
    return false;
}

std::string closestSettingName(const std::string &full_name) {
    // Longer than every known name: the rest cannot bring it closer to one, and it would only cost time.
    std::string name = full_name.substr(0, CLOSEST_NAME_MAX_LENGTH);
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (size_t i = 0; i < DEFAULT_SETTING_COUNT; i++) {
        // The difference in length is a lower bound of the distance.
        size_t length = strlen(DEFAULT_SETTINGS[i].name);
        // The smaller length is subtracted from the larger because size_t would wrap below zero.
        // With a best distance of 2, a name of 4 characters skips a candidate of 9, which needs at
        // least 5 edits.
        size_t at_least = length > name.size() ? length - name.size() : name.size() - length;
        if (at_least >= best_distance)
            continue;
        size_t d = editDistance(name, DEFAULT_SETTINGS[i].name);
        // The strict comparison keeps the earliest table entry among equally near names.
        if (d < best_distance) {
            best_distance = d;
            best = DEFAULT_SETTINGS[i].name;
        }
    }
    return best;
}

unsigned checkSettings(Settings &settings, std::ostream &log) {
    unsigned warnings = 0;
    unsigned unknown = 0;
    for (const std::string &name : settings.getExplicitNames()) {
        const DefaultSetting *known = findDefaultSetting(name.c_str());
        if (known == nullptr) {
            // The counter goes up for every unknown name, but the costly search for the closest
            // name runs only for those that get their own line.
            if (unknown++ < UNKNOWN_SETTING_WARNINGS_MAX) {
                log << "WARNING: Unknown setting \"" << name << "\" is ignored (did you mean \""
                    << closestSettingName(name) << "\"?)" << std::endl;
                warnings++;
            }
            continue;
        }
        std::string value = settings.get(name);
        // Must come before the parse check, which rejects empty text for each type except
        // SETTING_TEXT.
        if (trim(value).empty() && known->value[0] == 0)
            continue;
        if (settingValueParses(known->type, value))
            continue;
        log << "WARNING: Setting \"" << name << "\" = \"" << value << "\" is not "
            << typeDescription(known->type) << ": using the default \"" << known->value << "\"" << std::endl;
        settings.unset(name);
        warnings++;
    }
    // With 53 unknown names, 50 have had their own line and this one reports 3 more, so they add
    // 51 to the result.
    if (unknown > UNKNOWN_SETTING_WARNINGS_MAX) {
        log << "WARNING: " << unknown - UNKNOWN_SETTING_WARNINGS_MAX << " more unknown settings are ignored"
            << std::endl;
        warnings++;
    }
    return warnings;
}
