// A map that generates like the server map but stores nothing: sectors come from generateSector on a master
// heightmap of its own, or are laid flat by the test at chosen heights.
#pragma once

#include <cstdlib>
#include <map>

#include "common/debug.h"
#include "mapgen/blockgen.h"
#include "mapgen/sectorgen.h"
#include "terrain/heightmap.h"
#include "terrain/valuegenerator.h"
#include "world/map.h"

class GenMap : public Map {
public:
    // A master heightmap of windows of 8 points with the given roughness around base height 0.
    explicit GenMap(f32 randmax = 45.0f, MapParams mp = MapParams())
        : Map(dstream), m_master(8, new ConstantGenerator(randmax), new ConstantGenerator(0.6f),
                                 new LinearGenerator(0, v2f(0, 0))),
          m_params(mp) {}

    MapSector *emergeSector(v2s16 p) override {
        try {
            return getSectorNoGenerate(p);
        } catch (InvalidPositionException &) {
        }
        ServerMapSector *sector = generateSector(this, &m_heightmap_wrapper, &m_master, p, m_params);
        m_sectors[p] = sector;
        return sector;
    }

    // A sector at p whose every surface height is h (so every slope is 0), with no pending objects.
    ServerMapSector *addFlatSector(v2s16 p, f32 h) {
        ServerMapSector *sector = new ServerMapSector(this, p, 2);
        for (s16 y = 0; y < 2; y++) {
            for (s16 x = 0; x < 2; x++) {
                FixedHeightmap *hm =
                    new FixedHeightmap(&m_heightmap_wrapper, v2s16(p.X * 2 + x, p.Y * 2 + y), 8);
                for (s16 j = 0; j <= 8; j++)
                    for (s16 i = 0; i <= 8; i++)
                        hm->setGroundHeight(v2s16(i, j), h);
                sector->setHeightmap(v2s16(x, y), hm);
            }
        }
        sector->m_objects = new std::map<v3s16, u8>;
        m_sectors[p] = sector;
        return sector;
    }

    ServerMapSector *sector(v2s16 p) { return static_cast<ServerMapSector *>(emergeSector(p)); }

    MapBlock *emerge(v3s16 p, bool only_from_disk = false) {
        return emergeBlockInSector(this, sector(v2s16(p.X, p.Z)), p, only_from_disk, m_block_params,
                                   m_changed, m_lighting_invalidated);
    }

    UnlimitedHeightmap m_master;
    MapParams m_params;
    BlockGenParams m_block_params;
    std::map<v3s16, MapBlock *> m_changed;
    std::map<v3s16, MapBlock *> m_lighting_invalidated;
};

// How many rand() calls f makes (from a fixed seed; at most a million).
template <typename F> int countDraws(F f) {
    srand(777);
    f();
    int next = rand();
    srand(777);
    for (int n = 0; n < 1000000; n++)
        if (rand() == next)
            return n;
    return -1;
}
