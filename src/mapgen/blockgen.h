// Block generation: the 4096 nodes of a new block from the surface heights of its sector (stone, mud,
// grass, water below level 0, air lit by the sun), caves, mese and coal veins, a rat in fully underground
// blocks, and the sector's pending objects (trees, bushes, ravines, torches) once all the blocks they touch
// exist. ServerMap::emergeBlock is defined with these helpers.
//
// Every helper that draws from the process-wide rand() says so; the order of the draws fixes the world.
// Thread safety: none; the caller holds the lock that keeps other users away from the map (the node reads
// and sector writes touch neighbouring blocks).
#pragma once

#include <map>

#include "common/types.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/mapsector.h"

// What block generation reads from the configuration on each call.
struct BlockGenParams {
    bool endless_water = true; // water below level 0 is CONTENT_ENDLESS_WATER
    f32 coal_amount = 1.0f;    // 1 is the usual amount of coal; below 1/30 there is none
};

// Cells of a block cleared by caves, index x + 16 y + 256 z (block-local), kept as the rows of 16 cells
// along x (bit x of row y + 16 z), as the node array lies.
struct CaveMask {
    u16 rows[MAP_BLOCKSIZE * MAP_BLOCKSIZE] = {};
    void set(u32 i) { rows[i / MAP_BLOCKSIZE] |= (u16)(1u << (i % MAP_BLOCKSIZE)); }
    // Sets cells x0 to x1 (0 <= x0 <= x1 < 16) of row y + 16 z.
    void setRun(u32 row, u32 x0, u32 x1) { rows[row] |= (u16)(((2u << (x1 - x0)) - 1) << x0); }
    bool test(u32 i) const { return (rows[i / MAP_BLOCKSIZE] >> (i % MAP_BLOCKSIZE) & 1) != 0; }
};

inline u32 caveMaskIndex(s32 x, s32 y, s32 z) {
    return (u32)(x + MAP_BLOCKSIZE * y + MAP_BLOCKSIZE * MAP_BLOCKSIZE * z);
}

// Where the caves of block blockpos start: next to the last air node found on the block's four horizontal
// faces (read from the neighbouring blocks through map), (0, 0, 0) when there is none. A face whose
// neighbour block is missing (or a dummy) is skipped from the first node that cannot be read.
v3f findCaveStart(Map *map, v3s16 blockpos);

// Carves three tunnel segments from start into mask, each to a random end with a random radius 0..4.
// Draws from rand() (four calls per segment).
void carveCaves(v3f start, CaveMask &mask);

// Nodes of mud on top of the stone of a column whose surface slope has length slope.
s16 getMudDepth(f32 slope);

// The generated node at world height y of a column: air lit by the sun above the surface (water below
// level 0, its day light falling by one per node), grass or mud down to stone_top, stone below (air with
// no light where in_cave). water is the content used for water.
inline MapNode getGroundNode(s32 y, s32 surface, s32 stone_top, bool in_cave, u8 water) {
    if (y > surface) {
        MapNode n(CONTENT_AIR, LIGHT_SUN, 0);
        if (y < 0) {
            n.d = water;
            s32 depth = 1 - y;
            n.param = depth <= 14 ? (u8)(LIGHT_SUN - depth) : 0;
        }
        return n;
    }
    if (y > stone_top)
        return MapNode(y >= 0 && y == surface ? CONTENT_GRASS : CONTENT_MUD);
    if (in_cave)
        return MapNode(CONTENT_AIR, 0, 0);
    return MapNode(CONTENT_STONE);
}

// Replaces some stone at centre and around it (its 26 neighbours, in g_26dirs order) with content: one
// rand() call per stone cell tested, one in eight is replaced. centre must lie in 1..14 on every axis.
void addVein(MapBlock *block, v3s16 centre, u8 content);
// The coal factor from the setting: coal_amount x 30 truncated, 0 for none (below 1/30, negative or NaN),
// at most 65535.
u16 getCoalValue(f32 coal_amount);
// Mese and coal veins of a block whose lowest column surface is min_surface. Draws from rand().
void addMinerals(MapBlock *block, s32 min_surface, f32 coal_amount);

// Carries out every pending object of sector whose whole area exists (all its blocks present and not
// dummies), in ascending key order, and removes it. The blocks it wrote are added to changed_blocks; the
// blocks of trees and ravines also to lighting_invalidated_blocks. Objects whose area is not complete, or
// reaches beyond the node coordinate range, stay pending. Ravines draw from rand().
void placeSectorObjects(ServerMapSector *sector, std::map<v3s16, MapBlock *> &changed_blocks,
                        std::map<v3s16, MapBlock *> &lighting_invalidated_blocks);

// ServerMap::emergeBlock once the sector exists: the block at p in sector (the sector at (p.X, p.Z) of
// map) from memory; with only_from_disk, a dummy registered in the sector when there is none; else
// generated (from a dummy in place). Throws InvalidPositionException "emergeBlock(): pos. over limit" for
// a block to generate beyond the generation limit. Draws from rand().
MapBlock *emergeBlockInSector(Map *map, ServerMapSector *sector, v3s16 p, bool only_from_disk,
                              const BlockGenParams &params, std::map<v3s16, MapBlock *> &changed_blocks,
                              std::map<v3s16, MapBlock *> &lighting_invalidated_blocks);
