// Stand-in for sector generation until the generator is linked in: a weak definition, so that the real one
// takes its place wherever it is present. Gives the sector from memory, then from disk, else a new empty one.
#include <mutex>

#include "world/map.h"

__attribute__((weak)) MapSector *ServerMap::emergeSector(v2s16 p) {
    {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        auto i = m_sectors.find(p);
        if (i != m_sectors.end())
            return i->second;
    }
    if (loadSectorFull(p))
        return getSectorNoGenerate(p);
    ServerMapSector *sector = new ServerMapSector(this, p, 0);
    sector->m_objects = new std::map<v3s16, u8>;
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    m_sectors[p] = sector;
    return sector;
}
