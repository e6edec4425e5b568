// Block data and sector metadata come from files and the network: every version of the block reader and
// the sector metadata reader must take arbitrary bytes without crashing, reading past the input or growing
// memory, and what they accept must write back and read again to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "world/mapblock.h"
#include "world/mapsector.h"

static void checkBlock(const std::string &input, u8 version) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    std::istringstream is(input, std::ios_base::binary);
    try {
        block.deSerialize(is, version);
    } catch (SerializationError &) {
        return;
    }
    std::ostringstream os(std::ios_base::binary);
    block.serialize(os, version);
    MapBlock again(nullptr, v3s16(0, 0, 0), true);
    std::istringstream is2(os.str(), std::ios_base::binary);
    again.deSerialize(is2, version);
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        if (again.getData()[i] != block.getData()[i])
            abort();
    if (again.getIsUnderground() != block.getIsUnderground())
        abort();
}

static void checkSector(const std::string &input) {
    std::map<v2s16, MapSector *> sectors;
    std::istringstream is(input, std::ios_base::binary);
    ServerMapSector *sector;
    try {
        sector = ServerMapSector::deSerialize(is, nullptr, v2s16(1, -1), nullptr, sectors);
    } catch (BaseException &) {
        return;
    }
    std::ostringstream os(std::ios_base::binary);
    sector->serialize(os, SER_FMT_VER_HIGHEST);
    std::map<v2s16, MapSector *> sectors2;
    std::istringstream is2(os.str(), std::ios_base::binary);
    ServerMapSector *again = ServerMapSector::deSerialize(is2, nullptr, v2s16(1, -1), nullptr, sectors2);
    if (*again->m_objects != *sector->m_objects || again->getHeightmapSplit() != sector->getHeightmapSplit())
        abort();
    delete again;
    delete sector;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++)
        checkBlock(input, version);
    checkSector(input);
    return 0;
}
