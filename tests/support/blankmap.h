// An in-memory map for tests and benchmarks: sectors are made on request as blank server sectors (with
// hm_split 2 heightmaps aimed at the map when heightmaps is set); nothing is generated or stored.
#pragma once

#include <map>
#include <mutex>

#include "common/debug.h"
#include "world/map.h"
#include "world/mapsector.h"

class BlankMap : public Map {
public:
    BlankMap() : Map(dummyout) {}
    bool heightmaps = false;

    MapSector *emergeSector(v2s16 p) override {
        try {
            return getSectorNoGenerate(p);
        } catch (InvalidPositionException &) {
        }
        ServerMapSector *sector = new ServerMapSector(this, p, heightmaps ? 2 : 0);
        if (heightmaps)
            for (s16 y = 0; y < 2; y++)
                for (s16 x = 0; x < 2; x++)
                    sector->setHeightmap(v2s16(x, y),
                                         new FixedHeightmap(&m_heightmap_wrapper, p * 2 + v2s16(x, y), 8));
        sector->m_objects = new std::map<v3s16, u8>;
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[p] = sector;
        return sector;
    }
    // A new block of air (or of fill) at block position p.
    MapBlock *makeBlock(v3s16 p, u8 fill = CONTENT_AIR) {
        MapBlock *block = emergeSector(v2s16(p.X, p.Z))->createBlankBlock(p.Y);
        if (fill != CONTENT_AIR)
            for (u32 i = 0; i < MapBlock::nodecount; i++)
                block->getData()[i] = MapNode(fill);
        return block;
    }
    void setContent(v3s16 p, u8 d) {
        MapNode n(d);
        setNode(p, n);
    }
    void makeDummyBlock(v3s16 p) { emergeSector(v2s16(p.X, p.Z))->insertBlock(new MapBlock(this, p, true)); }
    Heightmap *wrapper() { return &m_heightmap_wrapper; }
    size_t sectorCount() const { return m_sectors.size(); }
};
