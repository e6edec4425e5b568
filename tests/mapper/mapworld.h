// A small map directory written with the world model's own serializers, in the map directory's layout.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/testutil.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/mapsector.h"

class MapWorld {
public:
    MapWorld() { mkdir(sectorsDir().c_str(), 0775); }

    const std::string &path() const { return m_dir.path(); }
    std::string sectorsDir() const { return path() + "/sectors"; }
    std::string sectorDir(v2s16 p) const { return sectorsDir() + "/" + ServerMap::getSectorSubDir(p); }
    std::string blockPath(v3s16 p) const {
        char name[5];
        snprintf(name, sizeof(name), "%.4x", (unsigned)(u16)p.Y);
        return sectorDir(v2s16(p.X, p.Z)) + "/" + name;
    }

    // The sector's metadata (no heightmaps, no objects).
    void writeSector(v2s16 p) {
        mkdir(sectorDir(p).c_str(), 0775);
        ServerMapSector sector(nullptr, p, 0);
        sector.m_objects = new std::map<v3s16, u8>;
        std::ostringstream os(std::ios_base::binary);
        sector.serialize(os, SER_FMT_VER_HIGHEST);
        writeFile(sectorDir(p) + "/heightmap", os.str());
    }

    // The block's file in the given version: version byte, block data, from version 9 on its object list.
    void writeBlock(MapBlock &block, u8 version = SER_FMT_VER_HIGHEST) {
        v3s16 p = block.getPos();
        if (!fileExists(sectorDir(v2s16(p.X, p.Z)) + "/heightmap"))
            writeSector(v2s16(p.X, p.Z));
        std::ostringstream os(std::ios_base::binary);
        os.put((char)version);
        block.serialize(os, version);
        if (version >= 9)
            block.m_objects.serialize(os, version);
        writeFile(blockPath(p), os.str());
    }

    static void writeFile(const std::string &path, const std::string &data) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f != nullptr) << path;
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    static bool fileExists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // Fills nodes (x, y0..y1, z) of block with content.
    static void column(MapBlock &block, s16 x, s16 z, s16 y0, s16 y1, u8 content) {
        for (s16 y = y0; y <= y1; y++) {
            MapNode n(content);
            block.setNode(v3s16(x, y, z), n);
        }
    }

private:
    TempDir m_dir;
};
