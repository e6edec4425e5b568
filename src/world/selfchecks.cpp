/*
 * Checks the world's data types by building small values, running them through their operations
 * and asserting exact results. The checks go from single nodes to voxel areas, then blocks, then a
 * sector that holds a block and a heightmap. The node, block and sector checks also write their
 * data to bytes and compare what is read back. Each check builds its own objects and shares no
 * state with the others, and the last function registers them by name.
 */
#include "world/selfchecks.h"

#include <list>
#include <map>
#include <sstream>

#include "common/debug.h"
#include "common/selfcheck.h"
#include "terrain/heightmap.h"
#include "world/mapblock.h"
#include "world/mapnode.h"
#include "world/mapsector.h"
#include "world/voxel.h"

namespace {

// A node of every kind of byte: content, both light nibbles, pressure.
MapNode patternNode(u32 i) {
    // The step of 7 wraps at 256 and pressure is set only for multiples of 3, so neighbouring
    // nodes differ. Index 801 gives stone, param 231 (5607 modulo 256) and pressure 33 (801 modulo
    // 256).
    static const u8 contents[] = {CONTENT_AIR, CONTENT_STONE, CONTENT_WATER, CONTENT_TORCH, CONTENT_MESE};
    return MapNode(contents[i % 5], (u8)(i * 7), (u8)(i % 3 == 0 ? i : 0));
}

} // namespace

void selfcheck_mapnode() {
    MapNode water(CONTENT_WATER, 0, 7);
    water.setLight(LIGHTBANK_DAY, 12);
    water.setLight(LIGHTBANK_NIGHT, 3);
    // Day light fills the low four bits and night light the high four: 3 * 16 + 12 = 60, or 0x3C.
    // Setting one must leave the other alone.
    ASSERT(water.param == 0x3C && water.getLight(LIGHTBANK_DAY) == 12 &&
           water.getLight(LIGHTBANK_NIGHT) == 3);
    MapNode stone(CONTENT_STONE);
    stone.setLight(LIGHTBANK_DAY, 9);
    // Stone carries no light, so setting it must leave param at 0.
    ASSERT(stone.param == 0 && stone.getLight(LIGHTBANK_DAY) == 0);
    ASSERT(MapNode(CONTENT_TORCH).getLight(LIGHTBANK_NIGHT) == LIGHT_MAX);
    ASSERT(diminish_light(0) == 0 && diminish_light(5) == 4 && diminish_light(LIGHT_SUN) == LIGHT_MAX - 1);
    ASSERT(MapNode(CONTENT_AIR).sunlightPropagates() && !MapNode(CONTENT_WATER).sunlightPropagates());

    u8 bytes[3];
    ASSERT(MapNode::serializedLength(SER_FMT_VER_HIGHEST) == 3 && MapNode::serializedLength(9) == 2);
    water.serialize(bytes, SER_FMT_VER_HIGHEST);
    // Fixes the byte order in the stream as content, param, pressure. Stored data depends on it.
    ASSERT(bytes[0] == CONTENT_WATER && bytes[1] == 0x3C && bytes[2] == 7);
    MapNode read;
    read.deSerialize(bytes, SER_FMT_VER_HIGHEST);
    ASSERT(read == water);
}

void selfcheck_voxel() {
    VoxelArea box(v3s16(-1, -2, -3), v3s16(2, 1, 0));
    // Both edges belong to the area, so each side is 4 nodes long and the volume is 4 * 4 * 4 =
    // 64.
    ASSERT(box.getVolume() == 64 && box.index(box.MinEdge) == 0 && box.index(box.MaxEdge) == 63);
    // X runs fastest, then Y: one step in X adds 1 and one step in Y adds the X extent of 4.
    ASSERT(box.index(v3s16(0, -2, -3)) == 1 && box.index(v3s16(-1, -1, -3)) == 4);
    VoxelArea inner(v3s16(0, -1, -2), v3s16(1, 0, -1));
    std::list<VoxelArea> rest;
    box.diff(inner, rest);
    s32 volume = 0;
    for (const VoxelArea &a : rest) {
        ASSERT(box.contains(a) && !a.hasEmptyExtent());
        volume += a.getVolume();
    }
    // The inner area has 2 * 2 * 2 = 8 nodes, so the pieces must sum to 56. A gap alone would make
    // the sum smaller, an overlap alone larger.
    ASSERT(volume == box.getVolume() - inner.getVolume());

    // Growing keeps what is held; water under the surface of endless water has its depth as pressure.
    VoxelManipulator v;
    v.setNode(v3s16(0, 0, 0), MapNode(CONTENT_WATER));
    v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 3, 1)));
    v.setNode(v3s16(0, 1, 0), MapNode(CONTENT_WATER));
    v.setNode(v3s16(0, 2, 0), MapNode(CONTENT_ENDLESS_WATER, 0, 1));
    v.emerge(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 3, 1)));
    ASSERT(v.getNode(v3s16(0, 0, 0)).d == CONTENT_WATER && v.getNode(v3s16(0, 2, 0)).pressure == 1);
    s16 highest_y = -32768;
    // The surface node has pressure 1 and lies two nodes above the one asked about, which gives 1
    // + 2 = 3.
    ASSERT(v.getWaterPressure(v3s16(0, 0, 0), highest_y, 0) == 3);
}

void selfcheck_mapblock() {
    MapBlock block(nullptr, v3s16(1, -2, 3));
    // The index is z * 256 + y * 16 + x, here 768 + 32 + 1 = 801.
    ASSERT(block.getPosRelative() == v3s16(16, -32, 48) && MapBlock::index(v3s16(1, 2, 3)) == 801);
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        block.getData()[i] = patternNode(i);
    block.setIsUnderground(true);
    ASSERT(block.getNode(v3s16(1, 2, 3)) == patternNode(801));

    // Written and read back in the version of disk and clients and in the oldest one with pressure.
    for (u8 version : {(u8)SER_FMT_VER_HIGHEST, (u8)10}) {
        std::ostringstream os(std::ios_base::binary);
        block.serialize(os, version);
        std::istringstream is(os.str(), std::ios_base::binary);
        // Starts as a dummy without node data, so the checks below show that reading turns it into
        // a real block.
        MapBlock read(nullptr, block.getPos(), true);
        read.deSerialize(is, version);
        ASSERT(!read.isDummy() && read.getIsUnderground());
        for (u32 i = 0; i < MapBlock::nodecount; i++)
            ASSERT(read.readData()[i] == block.readData()[i]);
        // Reading must consume exactly what was written, or data that follows a block in a stream
        // would be read from the wrong place.
        ASSERT(is.peek() == std::char_traits<char>::eof());
    }
}

void selfcheck_mapsector() {
    ServerMapSector sector(nullptr, v2s16(-3, 2), 1);
    // Sector-relative node positions reach the block of their Y.
    MapBlock *block = sector.createBlankBlock(-1);
    MapNode mese(CONTENT_MESE);
    sector.setNode(v3s16(3, -5, 7), mese);
    // Node Y -5 belongs to block -1, not 0, as block heights round down; inside that block it is
    // -5 + 16 = 11.
    ASSERT(block->getNode(v3s16(3, 11, 7)) == mese && sector.getBlockNoCreateNoEx(-1) == block);
    ASSERT(sector.getBlockNoCreateNoEx(0) == nullptr && !sector.isValidPosition(v3s16(3, 0, 7)));

    // The metadata (heightmap and pending objects) read back.
    FixedHeightmap *heightmap = new FixedHeightmap(nullptr, v2s16(-3, 2), MAP_BLOCKSIZE);
    // The sector owns the heightmap from here on and deletes it; the local pointer is only
    // borrowed for filling it.
    sector.setHeightmap(v2s16(0, 0), heightmap);
    // X and Y weigh differently, so swapped axes would show: (2, 5) holds 1.5 and (5, 2) holds
    // 13.5. The values include negative ones, and their halves are exact in floating point.
    for (s16 y = 0; y <= MAP_BLOCKSIZE; y++)
        for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
            heightmap->setGroundHeight(v2s16(x, y), (f32)(x * 3 - y) + 0.5f);
    // Must be set before serialize, and belongs to the sector, which deletes it.
    sector.m_objects = new std::map<v3s16, u8>{{v3s16(4, -20, 9), 1}};
    std::ostringstream os(std::ios_base::binary);
    sector.serialize(os, SER_FMT_VER_HIGHEST);
    ASSERT(!os.str().empty() && (u8)os.str()[0] == SER_FMT_VER_HIGHEST);
    std::istringstream is(os.str(), std::ios_base::binary);
    std::map<v2s16, MapSector *> sectors;
    ServerMapSector *read = ServerMapSector::deSerialize(is, nullptr, v2s16(-3, 2), nullptr, sectors);
    ASSERT(sectors.size() == 1 && sectors[v2s16(-3, 2)] == read && read->getHeightmapSplit() == 1);
    // Exact equality is expected. With a split of 1 the heightmap covers columns 0 to 15; at 16
    // both sectors answer GROUND_HEIGHT_UNSET.
    for (s16 y = 0; y <= MAP_BLOCKSIZE; y++)
        for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
            ASSERT(read->getGroundHeight(v2s16(x, y)) == sector.getGroundHeight(v2s16(x, y)));
    ASSERT(read->m_objects != nullptr && *read->m_objects == *sector.m_objects);
    // The local map holds plain pointers and frees nothing, so the sector that was read is deleted
    // here.
    delete read;
}

void add_world_selfchecks() {
    add_selfcheck("mapnode", selfcheck_mapnode);
    add_selfcheck("voxel", selfcheck_voxel);
    add_selfcheck("mapblock", selfcheck_mapblock);
    add_selfcheck("mapsector", selfcheck_mapsector);
}
