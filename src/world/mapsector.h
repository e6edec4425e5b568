// A vertical column of blocks at one (X, Z) position, in block units. Owns its blocks.
//
// Thread safety: m_mutex guards the block table and the block cache. Node access holds it only for the
// look-up and then works on the block without it (threads that change nodes hold the server's world
// mutex). Lock order: the map's m_sector_mutex, then the map's cache lock, then a sector's m_mutex; a
// sector's mutex is never held while one of the others is taken. Heightmaps and the pending-objects map
// have no lock of their own.
#pragma once

#include <istream>
#include <list>
#include <map>
#include <mutex>
#include <ostream>

#include "terrain/heightmap.h"
#include "world/mapblock.h"

// The kinds of sector (MapSector::getId()).
#define MAPSECTOR_SERVER 0

class MapSector : public NodeContainer, public Heightmappish {
public:
    // parent (the map) is not owned; it becomes the parent of every block the sector creates.
    MapSector(NodeContainer *parent, v2s16 pos);
    // Deletes every block.
    ~MapSector() override;
    MapSector(const MapSector &) = delete;
    MapSector &operator=(const MapSector &) = delete;

    u16 nodeContainerId() const override { return NODECONTAINER_ID_MAPSECTOR; }
    // The kind of sector.
    virtual u32 getId() const = 0;

    v2s16 getPos() const { return m_pos; }

    // The block at block height y, or null. Takes no lock: callers hold m_mutex or are alone.
    MapBlock *getBlockBuffered(s16 y);
    // The block at block height y; throws InvalidPositionException when there is none.
    MapBlock *getBlockNoCreate(s16 y);
    // The same, but null when there is none (for look-ups that often miss: no exception is raised).
    MapBlock *getBlockNoCreateNoEx(s16 y);
    // A new blank block (all air) at y, not inserted; throws AlreadyExistsException "Block already exists"
    // when the sector has a block there. Takes no lock.
    MapBlock *createBlankBlockNoInsert(s16 y);
    // Like createBlankBlockNoInsert, then inserts the block; returns it.
    MapBlock *createBlankBlock(s16 y);
    // Takes ownership of block, whose (X, Z) must be the sector's. Throws AlreadyExistsException
    // "Block already exists" when a block with its Y is present (the block is then not taken).
    void insertBlock(MapBlock *block);
    // Removes the block from the table without deleting it; the caller owns it afterwards.
    void removeBlock(MapBlock *block);
    // Deletes every block.
    void deleteBlocks();
    // Appends every block in ascending Y.
    void getBlocks(std::list<MapBlock *> &dest);

    // Positions in nodes relative to the sector (X and Z in 0..15 for both corners). True when every block
    // from the lower corner's block Y to the upper corner's exists and has node data; those blocks are then
    // also inserted into *blocks by Y, when given.
    bool isValidArea(v3s16 p_min_nodes, v3s16 p_max_nodes, std::map<s16, MapBlock *> *blocks);
    // Inserts every existing block of that Y range into dest under its block position.
    void getBlocksInArea(v3s16 p_min_nodes, v3s16 p_max_nodes, std::map<v3s16, MapBlock *> &dest);

    // Node access with positions in nodes relative to the sector: X and Z in 0..15, Y any.
    bool isValidPosition(v3s16 p) override;
    // Throws InvalidPositionException "MapSector only allows Y" for X or Z outside 0..15, and the standard
    // InvalidPositionException for a missing (or dummy) block.
    MapNode getNode(v3s16 p) override;
    void setNode(v3s16 p, MapNode &n) override;

    // Ground heights, p in nodes relative to the sector. A plain sector has none.
    f32 getGroundHeight(v2s16 p, bool generate = false) override { return GROUND_HEIGHT_UNSET; }
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override {}

    // The sector's metadata must be written. Set by heightmap changes, cleared by storage.
    bool m_differs_from_disk;
    // Seconds since the map last handed out the sector; guarded by the map's m_sector_mutex.
    f32 m_usage_timer;

protected:
    [[noreturn]] static void throwInvalidPosition();
    void insertBlockNoLock(MapBlock *block);

    std::map<s16, MapBlock *> m_blocks; // owned
    NodeContainer *m_parent;
    v2s16 m_pos;
    MapBlock *m_block_cache; // last block found, or null
    s16 m_block_cache_y;
    std::mutex m_mutex; // guards m_blocks, m_block_cache, m_block_cache_y
};

// The server's sector: also holds the sector's terrain heightmaps and the objects that terrain generation
// still has to place, and reads and writes both as the sector metadata.
class ServerMapSector : public MapSector {
public:
    // hm_split: the sector is covered by hm_split x hm_split heightmaps (0, 1 or 2).
    ServerMapSector(NodeContainer *parent, v2s16 pos, u16 hm_split);
    // Deletes the heightmaps and the objects map.
    ~ServerMapSector() override;

    u32 getId() const override { return MAPSECTOR_SERVER; }

    u16 getHeightmapSplit() const { return m_hm_split; }
    // Takes ownership of hm for the free split position hm_p (0 <= x, y < hm_split); marks the metadata
    // changed.
    void setHeightmap(v2s16 hm_p, FixedHeightmap *hm);
    // The heightmap at split position hm_p, or null.
    FixedHeightmap *getHeightmap(v2s16 hm_p);

    // Through the heightmap that covers p (nodes relative to the sector); GROUND_HEIGHT_UNSET when none does.
    f32 getGroundHeight(v2s16 p, bool generate = false) override {
        v2s16 local;
        FixedHeightmap *hm = heightmapAt(p, local);
        return hm == nullptr ? GROUND_HEIGHT_UNSET : hm->FixedHeightmap::getGroundHeight(local);
    }
    // Sets the height in the heightmap that covers p and marks the metadata changed; nothing without one.
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override {
        v2s16 local;
        FixedHeightmap *hm = heightmapAt(p, local);
        if (hm == nullptr)
            return;
        hm->FixedHeightmap::setGroundHeight(local, y);
        m_differs_from_disk = true;
    }
    // setGroundHeight, false where it would throw.
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override {
        v2s16 local;
        FixedHeightmap *hm = heightmapAt(p, local);
        if (hm == nullptr)
            return true;
        if (!hm->FixedHeightmap::setGroundHeightNoEx(local, y))
            return false;
        m_differs_from_disk = true;
        return true;
    }
    // The heights of the sector's columns (0, z) to (15, z) into row, as getGroundHeight gives them.
    void getGroundHeightRow(s16 z, f32 row[MAP_BLOCKSIZE]);
    // Where the heights of the square of size x size columns from corner lie when one heightmap holds
    // them all: the corner's height, the rows stride apart (valid while the heightmap is not replaced).
    // Null otherwise, with uncovered set when no heightmap covers any column of the square.
    f32 *squareHeights(v2s16 corner, s16 size, s32 &stride, bool &uncovered);

    // Sector metadata, version byte included. m_objects must be set. Throws VersionMismatchException
    // "ERROR: MapSector format not supported" for versions outside 2 to 11.
    void serialize(std::ostream &os, u8 version);
    // Reads sector metadata and returns the new sector, inserted into sectors under p2d; its heightmaps
    // continue master_hm. Throws VersionMismatchException or SerializationError for bad headers; data cut
    // short inside the heightmaps or objects still gives a sector (missing bytes read as zero, missing
    // objects are left out). The caller clears m_differs_from_disk.
    static ServerMapSector *deSerialize(std::istream &is, NodeContainer *parent, v2s16 p2d,
                                        Heightmap *master_hm, std::map<v2s16, MapSector *> &sectors);

    // Objects that terrain generation still has to place: position in nodes (X and Z relative to the
    // sector, Y absolute) -> kind. Owned; null until generation or loading gives the sector one.
    std::map<v3s16, u8> *m_objects;

private:
    // The heightmap that covers p, and p in it; null when none does. Each heightmap covers a square of
    // 16 / m_hm_split columns (m_hm_split is 0, 1 or 2).
    FixedHeightmap *heightmapAt(v2s16 p, v2s16 &local) {
        const int i = heightmapIndexAt(p, local);
        return i < 0 ? nullptr : m_heightmaps[i];
    }
    // The index in m_heightmaps of the heightmap place that covers p, and p in it; -1 for none.
    int heightmapIndexAt(v2s16 p, v2s16 &local) const {
        if (m_hm_split == 0)
            return -1;
        const int shift = m_hm_split == 1 ? 4 : 3; // an arithmetic shift is the floor division
        const v2s16 hm_p((s16)(p.X >> shift), (s16)(p.Y >> shift));
        if (hm_p.X < 0 || hm_p.X >= m_hm_split || hm_p.Y < 0 || hm_p.Y >= m_hm_split)
            return -1;
        local = p - hm_p * (s16)(1 << shift);
        return hm_p.Y * m_hm_split + hm_p.X;
    }

    FixedHeightmap *m_heightmaps[4]; // owned, index y * m_hm_split + x
    u16 m_hm_split;
};
