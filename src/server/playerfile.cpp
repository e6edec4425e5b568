/*
 * Turns a player into text and back. The writer puts the fields in a fixed order and the reader
 * demands that same order, parsing into locals and throwing at the first mismatch, so the player
 * is assigned after the last check. Names go through one percent encoding, used for the file name
 * and the name field alike, and the decoder refuses spellings the encoder would not produce.
 */
#include "server/playerfile.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>

#include "common/exceptions.h"
#include "common/utility.h"
#include "server/player.h"

namespace {

const char *const HEADER = "cubeyard player 1";
// Positions beyond the farthest node a v3s16 can name are no place in the world.
const f32 POSITION_LIMIT = 32767 * NODE_UNITS;

// The ranges are spelled out so that the result does not depend on the locale; bytes from 0x80 up
// are escaped.
bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Lower-case digits are refused because the encoder writes upper case: "%2F" decodes, "%2f"
    // does not.
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name back from its encoded form; throws SerializationError for anything playerFileName cannot make.
std::string decodeName(const std::string &encoded) {
    // The empty name has this special form. It must be matched before the loop, which refuses a
    // zero byte.
    if (encoded == "%00")
        return "";
    std::string name;
    for (size_t i = 0; i < encoded.size(); i++) {
        char c = encoded[i];
        if (keptAsIs(c)) {
            name += c;
            continue;
        }
        // Both hex digits must lie inside the string, so "%4" at the end is refused.
        if (c != '%' || i + 2 >= encoded.size())
            throw SerializationError("Invalid player name");
        int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
        char byte = (char)(hi * 16 + lo);
        // A byte that stands for itself must not come escaped: "%41" is refused because 'A' is
        // written plainly, while "%20" gives 2 * 16 + 0 = 32, a space. This keeps one encoded form
        // per name.
        if (hi < 0 || lo < 0 || byte == 0 || keptAsIs(byte))
            throw SerializationError("Invalid player name");
        name += byte;
        i += 2;
    }
    // A longer name would be cut by updateName and so become a different name.
    if (name.empty() || name.size() >= PLAYERNAME_SIZE)
        throw SerializationError("Invalid player name");
    return name;
}

// The rest of the line after "<key> ", which the next line of is must begin with.
std::string readField(std::istream &is, const std::string &key) {
    std::string line;
    // The space is part of the comparison, so the key must match as a whole word. A line shorter
    // than the key compares unequal and throws.
    if (!std::getline(is, line) || line.compare(0, key.size() + 1, key + " ") != 0)
        throw SerializationError("Missing player field");
    return line.substr(key.size() + 1);
}

f32 parseNumber(const std::string &text, f32 limit) {
    const char *begin = text.c_str();
    char *end = nullptr;
    f32 value = strtof(begin, &end);
    // The whole text must be a number: "12x" stops at 'x' and is refused. strtof also accepts
    // "inf" and "nan", hence the finite check.
    if (end == begin || *end != '\0' || !std::isfinite(value) || std::fabs(value) > limit)
        throw SerializationError("Invalid player number");
    return value;
}

std::string formatNumber(f32 value) {
    char text[32];
    // Nine significant digits are enough to bring any finite float back exactly.
    snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

} // namespace

std::string playerFileName(const std::string &name) {
    if (name.empty())
        return "%00";
    static const char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type keeps c >> 4 within 0..15 for bytes above 0x7F. "a b" becomes "a%20b".
    for (unsigned char c : name) {
        if (keptAsIs(c)) {
            encoded += (char)c;
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    return encoded;
}

void writePlayerFile(std::ostream &os, Player &player) {
    v3f p = player.getPosition();
    os << HEADER << "\n";
    // Encoding also keeps a name that contains a line break on one line.
    os << "name " << playerFileName(player.getName()) << "\n";
    os << "position " << formatNumber(p.X) << " " << formatNumber(p.Y) << " " << formatNumber(p.Z) << "\n";
    os << "pitch " << formatNumber(player.getPitch()) << "\n";
    os << "yaw " << formatNumber(player.getYaw()) << "\n";
    os << "inventory\n";
    player.inventory.serialize(os);
}

void readPlayerFile(std::istream &is, Player &player) {
    std::string line;
    if (!std::getline(is, line) || line != HEADER)
        throw SerializationError("Not a player file");
    std::string name = decodeName(readField(is, "name"));

    std::istringstream position(readField(is, "position"));
    std::string x, y, z, rest;
    // Exactly three words are accepted; a fourth makes the second extraction succeed and the file
    // is refused.
    if (!(position >> x >> y >> z) || (position >> rest))
        throw SerializationError("Invalid player position");
    v3f pos(parseNumber(x, POSITION_LIMIT), parseNumber(y, POSITION_LIMIT), parseNumber(z, POSITION_LIMIT));
    f32 pitch = parseNumber(readField(is, "pitch"), 1e6f);
    f32 yaw = parseNumber(readField(is, "yaw"), 1e6f);
    if (!std::getline(is, line) || line != "inventory")
        throw SerializationError("Missing player inventory");

    Inventory inventory;
    inventory.deSerialize(is);
    // The stored inventory replaces the player's own, so it must have exactly the player's lists.
    const char *const lists[] = {"main", "craft", "craftresult"};
    bool same = inventory.getListCount() == 3;
    for (s32 i = 0; same && i < 3; i++) {
        InventoryList *read = inventory.getList(lists[i]);
        // The index test comes first, so read is used only when the list exists at its expected
        // place.
        same = inventory.getListIndex(lists[i]) == i &&
               read->getSize() == player.inventory.getList(lists[i])->getSize();
    }
    if (!same)
        throw SerializationError("Player inventory lists do not match");
    std::string trailing;
    // Extraction skips white space, so blank lines at the end are accepted.
    if (is >> trailing)
        throw SerializationError("Data after the player's inventory");

    player.updateName(name.c_str());
    player.setPosition(pos);
    player.setPitch(pitch);
    player.setYaw(yaw);
    // Speed and peer id are not stored and keep the values the player had.
    player.inventory = inventory;
}
