// Feeds arbitrary bytes to the player file reader the way the server does when a player joins. What it
// accepts must be a player the server can store and read back the same; what it refuses must leave the
// player as it was.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/exceptions.h"
#include "server/player.h"
#include "server/playerfile.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::string fileOf(Player &player) {
    std::ostringstream os;
    writePlayerFile(os, player);
    return os.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PLAYER_FILE_MAX_SIZE)
        return 0;
    ServerRemotePlayer player;
    std::string fresh = fileOf(player);
    std::istringstream is(std::string(reinterpret_cast<const char *>(data), size));
    try {
        readPlayerFile(is, player);
    } catch (SerializationError &) {
        check(fileOf(player) == fresh);
        return 0;
    }
    std::string written = fileOf(player);
    ServerRemotePlayer again;
    std::istringstream back(written);
    readPlayerFile(back, again);
    check(fileOf(again) == written);
    check(playerFileName(player.getName()).find('/') == std::string::npos);
    return 0;
}
