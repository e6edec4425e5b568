// Block files, sector metadata and the master heightmap come from the map directory: the map's loaders must
// take arbitrary bytes in any of these files without crashing, aborting or growing memory, and leave no
// exception but their own documented ones to the caller. The files live in memory (MemoryMapFiles).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "storage/mapfiles.h"
#include "world/map.h"

namespace {

std::string g_savedir;    // the map's directory (only its name is used once the files are in memory)
std::string g_sector_dir; // sector (1,1)

class FuzzMap : public ServerMap {
public:
    explicit FuzzMap(const std::string &dir) : ServerMap(dir, HMParams(), MapParams()) {}
    // Drops sector (1,1) from memory.
    void unload() {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        std::list<v2s16> list;
        if (m_sectors.count(v2s16(1, 1)))
            list.push_back(v2s16(1, 1));
        deleteSectors(list, false);
    }
};

FuzzMap *g_map;
MemoryMapFiles *g_files;
std::string g_sector_meta; // valid metadata of sector (1,1)

void setUp() {
    g_debugstreams[0] = nullptr;
    set_default_settings(g_settings);
    // A new map in a directory of its own, then moved into memory.
    char templ[] = "/tmp/cubeyard-fuzz-XXXXXX";
    char *dir = mkdtemp(templ);
    if (dir == nullptr)
        abort();
    g_savedir = std::string(dir) + "/map";
    g_sector_dir = g_savedir + "/sectors/00010001";
    g_map = new FuzzMap(g_savedir);
    (void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
    g_files = new MemoryMapFiles();
    g_map->setFiles(g_files);

    ServerMapSector sector(nullptr, v2s16(1, 1), 1);
    sector.setHeightmap(v2s16(0, 0), new FixedHeightmap(nullptr, v2s16(1, 1), 16));
    sector.m_objects = new std::map<v3s16, u8>{{v3s16(3, 4, 5), 0}};
    std::ostringstream os(std::ios_base::binary);
    sector.serialize(os, SER_FMT_VER_HIGHEST);
    g_sector_meta = os.str();
}

// Loads sector (1,1) from the given files and drops it again.
void loadSector(const std::string &meta, const std::string *block) {
    g_files->m_files.clear();
    g_files->m_dirs = {g_savedir, g_savedir + "/sectors", g_sector_dir};
    g_files->m_files[g_sector_dir + "/heightmap"] = meta;
    if (block != nullptr)
        g_files->m_files[g_sector_dir + "/0000"] = *block;
    g_map->loadSectorFull(v2s16(1, 1));
    g_map->unload();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_map == nullptr)
        setUp();
    std::string input(reinterpret_cast<const char *>(data), size);

    // As a block file beside valid metadata, then as the metadata itself.
    loadSector(g_sector_meta, &input);
    loadSector(input, nullptr);

    // As the master heightmap: a broken one is refused and the loaded one stays.
    g_files->m_files[g_savedir + "/master_heightmap"] = input;
    try {
        g_map->loadMasterHeightmap();
    } catch (SerializationError &) {
    } catch (VersionMismatchException &) {
    }
    return 0;
}
