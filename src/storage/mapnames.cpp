// The names of the map directory: sector directories ("%.4x%.4x" of the sector's 16-bit X and Z) and block
// files ("%.4x" of the block's 16-bit Y). Kept apart from the rest of the storage code so that readers of a
// map directory that construct no map (the mapper) can use them.
#include <cctype>
#include <cstdio>

#include "common/exceptions.h"
#include "world/map.h"

static bool isHexName(const std::string &s, size_t len) {
    if (s.size() != len)
        return false;
    for (char c : s)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

std::string ServerMap::getSectorSubDir(v2s16 p2d) {
    char cc[9];
    snprintf(cc, sizeof(cc), "%.4x%.4x", (unsigned)(u16)p2d.X, (unsigned)(u16)p2d.Y);
    return cc;
}

v2s16 ServerMap::getSectorPos(std::string dirname) {
    // Only the names this map writes: exactly eight hexadecimal digits (no sign, space or "0x" that would
    // make a second name for the same sector).
    unsigned int x, y;
    if (!isHexName(dirname, 8) || sscanf(dirname.c_str(), "%4x%4x", &x, &y) != 2)
        throw InvalidFilenameException("Invalid sector directory name");
    return v2s16((s16)(u16)x, (s16)(u16)y);
}

v3s16 ServerMap::getBlockPos(std::string sectordir, std::string blockfile) {
    v2s16 p2d = getSectorPos(sectordir);
    unsigned int y;
    if (!isHexName(blockfile, 4) || sscanf(blockfile.c_str(), "%4x", &y) != 1)
        throw InvalidFilenameException("Invalid block filename");
    return v3s16(p2d.X, (s16)(u16)y, p2d.Y);
}
