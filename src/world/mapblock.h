// A cube of 16 x 16 x 16 nodes: the unit in which the world is generated, lit, stored and sent.
//
// Ownership: a block is owned by its sector, which deletes it. The parent (the map) is not owned.
// Thread safety: a block has no lock for its nodes and flags; threads that change nodes are serialised by
// the server's world mutex.
#pragma once

#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <vector>

#include "common/exceptions.h"
#include "common/types.h"
#include "world/mapnode.h"
#include "world/objectlist.h"

#define MAP_BLOCKSIZE 16

class VoxelManipulator;

// The ids returned by NodeContainer::nodeContainerId().
#define NODECONTAINER_ID_MAPBLOCK 0
#define NODECONTAINER_ID_MAPSECTOR 1
#define NODECONTAINER_ID_MAP 2

// Node access by position, implemented by blocks (in-block positions), sectors (positions relative to the
// sector) and the map (world node positions).
class NodeContainer {
public:
    virtual ~NodeContainer() = default;
    virtual bool isValidPosition(v3s16 p) = 0;
    // Throws InvalidPositionException where there is no node.
    virtual MapNode getNode(v3s16 p) = 0;
    // Throws InvalidPositionException where there is no node.
    virtual void setNode(v3s16 p, MapNode &n) = 0;
    virtual u16 nodeContainerId() const = 0;
};

// A box of node positions given by its smallest and largest corner (both inside).
struct aabb3s16 {
    v3s16 MinEdge, MaxEdge;
};

class MapBlock : public NodeContainer {
public:
    static const u32 nodecount = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;

    // A new block is changed, not underground, with no day-night difference. Unless dummy, it has 4096 nodes
    // of default air. parent answers for world positions outside the block; it is not owned (may be null,
    // in which case nothing outside the block exists).
    MapBlock(NodeContainer *parent, v3s16 pos, bool dummy = false);
    ~MapBlock() override;
    MapBlock(const MapBlock &) = delete;
    MapBlock &operator=(const MapBlock &) = delete;

    u16 nodeContainerId() const override { return NODECONTAINER_ID_MAPBLOCK; }
    NodeContainer *getParent() { return m_parent; }

    // A dummy block is a placeholder with a position but no node data: it has no valid positions and is
    // never written to disk.
    bool isDummy() const { return m_data == nullptr; }
    // Gives a dummy block its nodes (all default air) and marks it changed. The block must be a dummy.
    void unDummify();

    v3s16 getPos() const { return m_pos; }
    // The world node position of in-block node (0,0,0).
    v3s16 getPosRelative() const { return m_pos * MAP_BLOCKSIZE; }
    // The world node positions the block covers.
    aabb3s16 getBox() const {
        return aabb3s16{getPosRelative(),
                        getPosRelative() + v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1)};
    }

    // The block differs from what is stored on disk.
    bool getChangedFlag() const { return m_changed; }
    void setChangedFlag() { m_changed = true; }
    void resetChangedFlag() { m_changed = false; }

    // Without a block above, the block gets no sunlight from above.
    bool getIsUnderground() const { return m_is_underground; }
    void setIsUnderground(bool a_is_underground) {
        if (a_is_underground != m_is_underground)
            dataChanged();
        m_is_underground = a_is_underground;
    }

    // Some node's light differs between the banks (as computed by updateDayNightDiff or read from data).
    bool getDayNightDiff() const { return m_day_night_differs; }

    // In-block node access (each coordinate 0..15).
    bool isValidPosition(v3s16 p) override {
        return m_data != nullptr && p.X >= 0 && p.X < MAP_BLOCKSIZE && p.Y >= 0 && p.Y < MAP_BLOCKSIZE &&
               p.Z >= 0 && p.Z < MAP_BLOCKSIZE;
    }
    // Throws InvalidPositionException outside 0..15 or on a dummy block.
    MapNode getNode(v3s16 p) override {
        if (!isValidPosition(p))
            throwInvalidPosition();
        return m_data[index(p)];
    }
    // Throws InvalidPositionException outside 0..15 or on a dummy block. Marks the block changed.
    void setNode(v3s16 p, MapNode &n) override {
        if (!isValidPosition(p))
            throwInvalidPosition();
        m_data[index(p)] = n;
        m_changed = true;
        dataChanged();
    }
    // Writes the 16 nodes of the row from (0, y, z) along x, as setNode would each of them.
    virtual void setRow(s16 y, s16 z, const MapNode (&nodes)[MAP_BLOCKSIZE]) {
        if (!isValidPosition(v3s16(0, y, z)))
            throwInvalidPosition();
        std::copy(nodes, nodes + MAP_BLOCKSIZE, m_data + index(v3s16(0, y, z)));
        m_changed = true;
        dataChanged();
    }

    // Like the in-block access inside the block; outside it (or on a dummy) the call goes to the parent
    // with the world position getPosRelative() + p, and throws what the parent throws.
    bool isValidPositionParent(v3s16 p);
    MapNode getNodeParent(v3s16 p);
    void setNodeParent(v3s16 p, MapNode &n);
    // Like getNodeParent, but a node that cannot be read is (CONTENT_UNKNOWN, 0, 0).
    MapNode getNodeParentNoEx(v3s16 p);

    // The day-bank sunlight pass of the block: lights every column that sunlight enters from above down to
    // its first node that sunlight does not pass, darkens the light-passing nodes under it, and inserts
    // every sunlit world position into light_sources (an existing key keeps its entry). Returns false when
    // the sunlight at the top of the block below no longer agrees with this block (it must be relit).
    bool propagateSunlight(std::map<v3s16, bool> &light_sources);
    // The same pass, setting bit x of sunlit[z][y] for every sunlit node (x, y, z) of the block (the map's
    // relighting takes them as sources as they are).
    bool propagateSunlight(u16 (&sunlit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]);

    // Sets the bank's light of every node light passes to 0 (other contents store no light) and bit x of
    // torches[z][y] for every torch (x, y, z); the block must not be a dummy. Does not mark the block
    // changed.
    void clearLight(LightBank bank, u16 (&torches)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]);
    // The same, also setting bit x of passes[z][y] for every node (x, y, z) light passes (the others are
    // cleared).
    void clearLight(LightBank bank, u16 (&torches)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                    u16 (&passes)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]);

    // Four bits of each of 16 nodes, node k at data[k * step] giving bit k, as the relighting's test for
    // sources that change nothing reads them; light stands for the node's getLight(bank). enough: light
    // does not pass, or light >= LIGHT_MAX - 1 (what sunlight gives on); passes: light passes; sunlit:
    // light passes and light == LIGHT_SUN; lit: light != 0.
    struct LightBits {
        u16 enough, passes, sunlit, lit;
    };
    static LightBits lightBitsOf16(const MapNode *data, u32 step, LightBank bank);
    // lightBitsOf16 of the rows of 16 adjacent nodes of a block's nodes given by rows ([z] bit y), into
    // [z][y] of the four arrays; the other rows are left as they are.
    static void lightBitsOfRows(const MapNode *data, const u16 (&rows)[MAP_BLOCKSIZE], LightBank bank,
                                u16 (&enough)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                                u16 (&passes)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                                u16 (&sunlit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                                u16 (&lit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]);
    // False when none of the same 16 nodes is lit (lightBitsOf16's lit is 0): no param holds light of
    // the bank and none is a torch. True says nothing for sure.
    static bool mayBeLit16(const MapNode *data, u32 step, LightBank bank);
    // mayBeLit16 for the rows of 16 adjacent nodes of a block's nodes given by rows ([z] bit y): false when
    // none of them is lit.
    static bool mayBeLitRows(const MapNode *data, const u16 (&rows)[MAP_BLOCKSIZE], LightBank bank);
    // The bank's light of each of the 16 adjacent nodes from row (lights[k] = row[k].getLight(bank));
    // returns bit k set when light passes node k.
    static u16 lightsOf16(const MapNode *row, LightBank bank, u8 (&lights)[MAP_BLOCKSIZE]);
    // Bit k set when node k of the 16 adjacent nodes from row is liquid (content_liquid).
    static u16 liquidOf16(const MapNode *row);

    // Recomputes the day-night-differs flag: true when some node's day and night light differ, unless the
    // block is all air; false for a dummy.
    void updateDayNightDiff();

    // Ground level of column (p2d.X, z = p2d.Y): the y of the highest ground node, -2 when that is the top
    // node (ground goes on above), -1 without ground, -3 for a dummy block or a column outside 0..15.
    s16 getGroundLevel(v2s16 p2d);

    // The light of the face between n and its neighbour in direction face_dir at a time of day.
    static u8 getFaceLight(u32 daynight_ratio, MapNode n, MapNode neighbour, v3s16 face_dir);

    // The block data for a version of 2 to 11 (without the version byte).
    // Throws VersionMismatchException for other versions, SerializationError for a dummy block.
    void serialize(std::ostream &os, u8 version);
    // Reads block data written by serialize. Throws VersionMismatchException for unsupported versions and
    // SerializationError for short or malformed data; never reads past the block data and bounds every
    // decompressed section. Nodes decoded before an error keep their new values. A dummy block gets its
    // nodes only when the whole data was read.
    void deSerialize(std::istream &is, u8 version);

    // Copies the 16^3 nodes into dst at getPosRelative() (defined in world/voxel.cpp). dst must hold the
    // block's box; the block must not be a dummy.
    void copyTo(VoxelManipulator &dst);

    // The node array in index order (z * 256 + y * 16 + x), or null for a dummy block. For whole-block
    // passes of the world model that change nodes; changing nodes through it does not mark the block
    // changed, but every call gives the block a new data stamp, so a caller that only reads takes
    // readData() instead. The pointer is for changes made in the same hold of the world mutex.
    MapNode *getData() {
        dataChanged();
        return m_data;
    }
    const MapNode *readData() const { return m_data; }

    // Stands for everything serialize() writes of the block (its nodes and its two flags): any change
    // of them by any path gives the block a new stamp, and no two blocks share one (a block made in the
    // place of an unloaded one starts from a stamp of its own). So a copy made from the block, such as
    // its serialized data, is still exact while the block's stamp equals the one taken with it.
    struct DataStamp {
        u64 block;
        u64 changes;
        bool operator==(const DataStamp &o) const { return block == o.block && changes == o.changes; }
        bool operator!=(const DataStamp &o) const { return !(*this == o); }
    };
    DataStamp dataStamp() const { return DataStamp{m_stamp_block, m_stamp_changes}; }

    static u32 index(v3s16 p) {
        return (u32)p.Z * MAP_BLOCKSIZE * MAP_BLOCKSIZE + (u32)p.Y * MAP_BLOCKSIZE + (u32)p.X;
    }

private:
    [[noreturn]] static void throwInvalidPosition();
    // Every path that changes nodes or flags calls this (before or after, in the same hold of the world
    // mutex); calling it without a change only costs a serialization later.
    void dataChanged() { m_stamp_changes++; }
    void updateDayNightDiffFlag();
    void deSerializeNodes(std::istream &is, u8 version, MapNode *data);

    NodeContainer *m_parent;
    v3s16 m_pos;
    MapNode *m_data; // nodecount nodes, owned; null for a dummy block
    bool m_changed;
    bool m_is_underground;
    bool m_day_night_differs;
    u64 m_stamp_block; // unique per block made in this process
    u64 m_stamp_changes = 0;

    /*
        Objects (world/objectlist.h): the block's object list and its creature spawning. The list is not
        part of the node data format; block files carry it after the block data.
    */
public:
    // Adds obj to m_objects and marks the block changed. The list's AlreadyExistsException and
    // ContainerFullException pass to the caller, which then still owns obj.
    void addObject(MapBlockObject *obj);
    // Steps the objects, then, when the block has a day-night difference and no objects, counts down the
    // spawn timer and at its end tries to place a rat on the ground of a random column, in air of light
    // 11 or less (three rand() calls: the timer, z, x). Always marks the block changed.
    void stepObjects(f32 dtime, bool server, u32 daynight_ratio);

    MapBlockObjectList m_objects{this};
    // Seconds to the next creature spawn attempt; below -999 the timer has not been started.
    f32 m_spawn_timer = -10000;
};
