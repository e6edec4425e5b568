// Feeds arbitrary bytes to the reader of the mapper's tile index (a file in the tile directory, which
// anybody with access to it may change). What it accepts must write back into text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mapper/tiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TileIndex index;
    std::string reason;
    if (!parseTileIndex(std::string((const char *)data, size), index, reason))
        return 0;
    TileIndex again;
    if (!parseTileIndex(serializeTileIndex(index), again, reason) || again.min_zoom != index.min_zoom ||
        again.sectors != index.sectors)
        abort();
    return 0;
}
