// Sector generation: the surface of a new sector (four sector heightmaps that continue the master heightmap
// and the neighbouring sectors) and the objects that block generation carves into it later (trees, bushes,
// a ravine). ServerMap::emergeSector and ServerMap::getSectorCorners are defined with these helpers.
//
// Every helper that draws from the process-wide rand() says so; the order of the draws fixes the world.
// Thread safety: none; the caller keeps other users away from the map while it generates.
#pragma once

#include "common/types.h"
#include "terrain/heightmap.h"
#include "world/map.h"
#include "world/mapsector.h"

// Sectors and blocks are generated only up to this many units from the origin along each axis.
constexpr s16 MAP_GENERATION_LIMIT = 1937;

inline bool isOverGenerationLimit(s16 v) {
    return v < -MAP_GENERATION_LIMIT || v > MAP_GENERATION_LIMIT;
}

// The kinds of pending sector objects (ServerMapSector::m_objects values).
enum SectorObjectType : u8 {
    SECTOR_OBJECT_TORCH = 0,  // a single torch node (only found in stored sectors)
    SECTOR_OBJECT_TREE = 1,   // a trunk starting at the key, crowned with leaves
    SECTOR_OBJECT_BUSH = 2,   // a single leaves node
    SECTOR_OBJECT_RAVINE = 3, // a winding cut centred on the key
};

// A height as a node coordinate: truncated toward zero, clamped to the s16 range (NaN gives the lowest).
inline s16 heightToS16(f32 h) {
    if (!(h > -32768.0f))
        return -32768;
    if (h >= 32767.0f)
        return 32767;
    return (s16)h;
}

// How uneven the master surface is at and around a sector.
struct SectorTerrainStats {
    f32 pitness;   // mean distance of the four corner heights from their mean, / 16
    f32 curvature; // positive where the slopes grow towards higher X and Y (a hollow)
};
// Reads the corner heights of sector p2d from master (generating master windows as needed) and the
// slopes around master point p2d (which never generates).
SectorTerrainStats getSectorTerrainStats(Heightmap *master, v2s16 p2d);

// The largest random counts of trees and bushes, and the divisor that makes one sector in so many get a
// ravine (0: never). Out-of-range amounts clamp instead of overflowing: a negative or NaN plants_amount
// means no trees and no bushes, the counts stop at 65535 (reached only by a plants_amount over 4096), and a
// ravines_amount that makes the divisor 0 means no ravine.
u32 getTreeMax(f32 plants_amount, f32 pitness);
u32 getBushMax(f32 plants_amount, f32 curvature);
s32 getRavineDivisor(f32 ravines_amount);

// Generates the sector at p2d: its four heightmaps (masters: node_master, which answers in node
// coordinates for the map; corners from master) and its pending objects. parent becomes the sector's
// parent. The new sector is not inserted anywhere; the caller owns it. Draws from rand(). When given,
// generate_through answers and takes every height node_master would while the heightmaps are generated
// (the same heights, found faster); node_master stays their master.
ServerMapSector *generateSector(NodeContainer *parent, Heightmap *node_master, Heightmap *master, v2s16 p2d,
                                const MapParams &params, Heightmap *generate_through = nullptr);
