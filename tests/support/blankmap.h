// A map whose sectors are made on request as blank server sectors (no heightmaps, no blocks), with no
// generation and no storage: the stand-in for ServerMap where a test needs only map access.
#pragma once

#include <map>
#include <mutex>

#include "world/map.h"

class BlankSectorMap : public Map {
public:
    BlankSectorMap() : Map(dummyout) {}

    MapSector *emergeSector(v2s16 p) override {
        try {
            return getSectorNoGenerate(p);
        } catch (InvalidPositionException &) {
        }
        ServerMapSector *sector = new ServerMapSector(this, p, 0);
        sector->m_objects = new std::map<v3s16, u8>;
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[p] = sector;
        return sector;
    }
    void save(bool only_changed) override {}
    // A block of air at p, in a sector made on request.
    MapBlock *makeBlock(v3s16 p) { return emergeSector(v2s16(p.X, p.Z))->createBlankBlock(p.Y); }
    size_t sectorCount() {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        return m_sectors.size();
    }
};
