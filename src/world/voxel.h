// The voxel working copy on which water flows: a box of nodes held in one flat array that grows on demand,
// loads the map blocks it touches, runs the water rules (pressure and flow) and writes the changed nodes
// back into the map.
//
// A manipulator lives for one operation: made on the stack, used, written back, destroyed.
// Thread safety: none. The server runs all water work in one thread under its world mutex; the flow
// mirroring counter and the time counters are process-wide.
#pragma once

#include <algorithm>
#include <list>
#include <map>
#include <ostream>
#include <vector>

#include "common/types.h"
#include "world/mapnode.h"

class Map;
class MapBlock;

// An axis-aligned box of node positions with inclusive corners. The default box is empty.
class VoxelArea {
public:
    VoxelArea() : MinEdge(1, 1, 1), MaxEdge(0, 0, 0) {}
    VoxelArea(v3s16 min_edge, v3s16 max_edge) : MinEdge(min_edge), MaxEdge(max_edge) {}
    explicit VoxelArea(v3s16 p) : MinEdge(p), MaxEdge(p) {}

    // True when the box holds no position: MaxEdge is below MinEdge on some axis (the default box,
    // MinEdge = MaxEdge + (1,1,1), is one such box).
    bool hasEmptyExtent() const {
        return MaxEdge.X < MinEdge.X || MaxEdge.Y < MinEdge.Y || MaxEdge.Z < MinEdge.Z;
    }
    // MaxEdge - MinEdge + (1,1,1).
    v3s16 getExtent() const { return MaxEdge - MinEdge + v3s16(1, 1, 1); }
    // The number of positions held (0 for an empty box). 64 bits: a box over the whole coordinate range
    // holds 2^48 positions.
    s64 getVolume() const {
        if (hasEmptyExtent())
            return 0;
        return extentX() * extentY() * extentZ();
    }

    // Grows to the smallest box holding both; an empty box takes a as it is. An empty a changes nothing.
    void addArea(const VoxelArea &a) {
        if (a.hasEmptyExtent())
            return;
        if (hasEmptyExtent()) {
            *this = a;
            return;
        }
        MinEdge = v3s16(std::min(MinEdge.X, a.MinEdge.X), std::min(MinEdge.Y, a.MinEdge.Y),
                        std::min(MinEdge.Z, a.MinEdge.Z));
        MaxEdge = v3s16(std::max(MaxEdge.X, a.MaxEdge.X), std::max(MaxEdge.Y, a.MaxEdge.Y),
                        std::max(MaxEdge.Z, a.MaxEdge.Z));
    }
    // Inclusive containment; every box contains an empty box.
    bool contains(const VoxelArea &a) const {
        if (a.hasEmptyExtent())
            return true;
        return contains(a.MinEdge) && contains(a.MaxEdge);
    }
    bool contains(v3s16 p) const {
        return p.X >= MinEdge.X && p.X <= MaxEdge.X && p.Y >= MinEdge.Y && p.Y <= MaxEdge.Y &&
               p.Z >= MinEdge.Z && p.Z <= MaxEdge.Z;
    }
    bool operator==(const VoxelArea &o) const { return MinEdge == o.MinEdge && MaxEdge == o.MaxEdge; }

    // The position of p in the flat arrays of this box: X fastest, then Y, then Z. p must be inside.
    // Computed in 64 bits, so it never wraps, whatever the box.
    s64 index(s16 x, s16 y, s16 z) const {
        return ((s64)z - MinEdge.Z) * extentY() * extentX() + ((s64)y - MinEdge.Y) * extentX() +
               ((s64)x - MinEdge.X);
    }
    s64 index(v3s16 p) const { return index(p.X, p.Y, p.Z); }

    // Appends to list the boxes that cover this box minus a, none of them empty: the whole box when a is
    // empty; else (this box must contain a) the parts above and below a in Z, then above and below in Y
    // within a's Z range, then below and above in X within a's Y and Z ranges.
    void diff(const VoxelArea &a, std::list<VoxelArea> &list) const;

    void print(std::ostream &os) const { os << MinEdge << MaxEdge; }

    v3s16 MinEdge, MaxEdge;

private:
    s64 extentX() const { return (s64)MaxEdge.X - MinEdge.X + 1; }
    s64 extentY() const { return (s64)MaxEdge.Y - MinEdge.Y + 1; }
    s64 extentZ() const { return (s64)MaxEdge.Z - MinEdge.Z + 1; }
};

// Flag bits, one byte per voxel.
// The voxel was added by growing and nothing has been loaded into it.
#define VOXEL_NOT_LOADED 0x01
// There is no such node in the world (its block is missing or a placeholder). Water treats it as a wall.
#define VOXEL_INEXISTENT 0x02
// Water flowed into this position during the current flow step.
#define VOXEL_FLOWED 0x04
// Visited by the current pressure search.
#define VOXEL_PRESSURE_CHECKED 0x08
// Visited by the current pressure spreading.
#define VOXEL_SPREAD_CHECKED 0x10

enum VoxelPrintMode {
    PRINT_MATERIAL = 1,
    PRINT_WATER_PRESSURE = 2,
};

// Milliseconds spent, accumulated by TimeTaker: growing ("addArea"), emerging ("emerge"), loading blocks
// while emerging ("emerge load"), clearing flags ("clearFlag"), recomputing pressure
// ("updateAreaWaterPressure") and the first part of a flow step ("flowWater pre"). The flow driver resets
// them; nothing reads them.
extern u32 addarea_time;
extern u32 emerge_time;
extern u32 emerge_load_time;
extern u32 clearflag_time;
extern u32 updateareawaterpressure_time;
extern u32 flowwater_pre_time;

// A position -> 1 map of the positions into which water may flow, ordered by X, then Y, then Z.
typedef std::map<v3s16, u8> ActiveNodes;

class VoxelManipulator {
public:
    VoxelManipulator();
    virtual ~VoxelManipulator();
    VoxelManipulator(const VoxelManipulator &) = delete;
    VoxelManipulator &operator=(const VoxelManipulator &) = delete;

    // Empties the area and frees both arrays.
    virtual void clear();

    // Makes the voxels of a available. This version grows to a and marks every voxel of a that was never
    // loaded as exactly VOXEL_INEXISTENT (a bare manipulator has no world behind it). caller_id names the
    // caller for diagnostics only (pressure search 1, spreading 2, area update 3, flow 4, node access -1).
    virtual void emerge(VoxelArea a, s32 caller_id = -1);

    // Grows the held box to contain a. New voxels are air and VOXEL_NOT_LOADED; loaded voxels keep their
    // node and flags. An empty a, or one already held, changes nothing. A box of more than
    // m_max_volume positions is refused before anything is allocated: throws ProcessingLimitException
    // "VoxelManipulator: volume limit reached" and keeps what is held (the water rules stop as at their
    // time limit).
    void addArea(VoxelArea a);

    // Copies size.X x size.Y x size.Z nodes of src (laid out as src_area) from from_pos to to_pos, row by
    // row, and sets the flags of the written voxels to 0. The destination box must already be held.
    void copyFrom(const MapNode *src, VoxelArea src_area, v3s16 from_pos, v3s16 to_pos, v3s16 size);

    // Emerges p; throws InvalidPositionException "VoxelManipulator: getNode: inexistent" (after a line
    // on dstream) when the voxel is VOXEL_INEXISTENT.
    MapNode getNode(v3s16 p);
    // Emerges p and stores n there; the voxel then counts as loaded and existing.
    void setNode(v3s16 p, MapNode n);

    // Clears the given bits in every voxel.
    void clearFlag(u8 flags);
    // The same for VOXEL_PRESSURE_CHECKED and VOXEL_SPREAD_CHECKED (other bits are ignored), at the cost of
    // the voxels marked since they were last cleared rather than of the whole box.
    void clearChecked(u8 flags);

    // A debug picture: "size: ..." and one line per Y from the top, the Z layers side by side.
    void print(std::ostream &os, VoxelPrintMode mode);

    /*
        Water. Positions are world node positions. Neighbours that are not held or are VOXEL_INEXISTENT
        are walls.
    */

    // The pressure of the liquid at p from the liquid connected to it: 1 at the surface of endless water
    // (CONTENT_ENDLESS_WATER with pressure 1), one more per node below it; -1 when no such surface is
    // reachable within 10000 nested steps. Marks every visited voxel VOXEL_PRESSURE_CHECKED (and skips
    // those already marked) and raises highest_y to the highest Y visited. Runs on a work stack of its own,
    // not on the thread's stack.
    int getWaterPressure(v3s16 p, s16 &highest_y, int recur_count);

    // Sets the pressure at p to pr and carries it to the connected liquid (up to 11 levels deep), marking
    // VOXEL_SPREAD_CHECKED; air and torches next to it into which water may flow become active.
    void spreadWaterPressure(v3s16 p, int pr, VoxelArea request_area, ActiveNodes &active_nodes,
                             int recur_count);

    // Recomputes the pressure of every liquid of a and of the liquid connected to it. checked3_is_clear:
    // the caller guarantees that no voxel is VOXEL_PRESSURE_CHECKED or VOXEL_SPREAD_CHECKED.
    void updateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes, bool checked3_is_clear = false);

    // Lets water flow into removed_pos (air or a torch) from a neighbour, fills the emptied source in turn
    // and the empty neighbours of removed_pos after it. Returns whether water moved into removed_pos.
    // stoptime (0: none) is a getTimeMs() value; past it, throws ProcessingLimitException "flowWater
    // stoptime reached" (what moved so far stays moved). Runs on a work stack of its own: the chain of
    // flows is bounded by the size of the manipulator and the time, not by the thread's stack.
    // recursion_depth is bookkeeping only.
    bool flowWater(v3s16 removed_pos, ActiveNodes &active_nodes, int recursion_depth, bool debugprint,
                   u32 stoptime);

    // Lets water flow from the active positions, a little at a time, for at most timelimit ms. Takes the
    // positions out of active_nodes as it goes, starting at a position chosen by rand(); what is not
    // reached stays for the next call.
    void flowWater(ActiveNodes &active_nodes, int recursion_depth, bool debugprint, u32 timelimit);

    // When true, water never moves upward.
    bool m_disable_water_climb;

    // The most positions a manipulator holds by default: 2^24 voxels (4096 blocks, 64 MiB of nodes and
    // flags), which covers every block a client is sent around its player many times over.
    static constexpr s64 MAX_VOLUME = (s64)1 << 24;
    // The most positions this manipulator holds; MAX_VOLUME unless changed.
    s64 m_max_volume;

protected:
    // The flags of p: VOXEL_INEXISTENT when p is not held.
    u8 flagsAt(v3s16 p) const { return m_area.contains(p) ? m_flags[m_area.index(p)] : (u8)VOXEL_INEXISTENT; }

    // Emerges the 3x3x3 box around p, as the water rules do at every position they visit, unless it lies in
    // readableBox().
    void emergeAround(v3s16 p, s32 caller_id) {
        // Whether the box holds p - (1,1,1) and p + (1,1,1) (in 16 bits, as positions add), an axis at a time.
        const VoxelArea &box = readableBox();
        auto holds = [](s16 v, s16 lo, s16 hi) {
            const s16 below = (s16)(v - 1), above = (s16)(v + 1);
            return below >= lo && below <= hi && above >= lo && above <= hi;
        };
        if (holds(p.X, box.MinEdge.X, box.MaxEdge.X) && holds(p.Y, box.MinEdge.Y, box.MaxEdge.Y) &&
            holds(p.Z, box.MinEdge.Z, box.MaxEdge.Z))
            return;
        emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), caller_id);
    }

    // A box within which the water rules read any voxel without emerging first: m_emerged_box, or the
    // whole box while it loads its voxels when they are first read.
    const VoxelArea &readableBox() const { return m_loads_on_read ? m_area : m_emerged_box; }
    // Whether this box may be given voxels that are loaded only when first read (a box of whole blocks of a
    // map); asked whenever the box changes.
    virtual bool canLoadOnRead() const { return false; }
    // Whether the water rules pass over the voxel at index i, at p, because its flags hold a bit of skip; a
    // voxel never loaded is loaded first when the box loads its voxels on read. Open voxels cost one test;
    // p is only computed for one never loaded.
    template <typename Position> bool skipsVoxel(const Position &p, s64 i, u8 skip) {
        const u8 f = m_flags[i];
        if (__builtin_expect((f & (skip | VOXEL_NOT_LOADED)) == 0, 1))
            return false;
        // A voxel never loaded holds no other flag.
        if (f & skip)
            return true;
        return m_loads_on_read && skipsLoaded(p(), i, skip);
    }
    __attribute__((noinline, cold)) bool skipsLoaded(v3s16 p, s64 i, u8 skip) { return (loadOnRead(p, i) & skip) != 0; }
    // Loads p (held at index i, never loaded) with everything that is loaded along with it; returns its
    // flags then. Only called while m_loads_on_read holds.
    virtual u8 loadOnRead(v3s16 p, s64 i) {
        (void)p;
        return m_flags[i];
    }
    // Grows the box to hold a (as emerging would) where later reads may load it; this version emerges a.
    virtual void reserve(VoxelArea a, s32 caller_id) { emerge(a, caller_id); }

    VoxelArea m_area;
    MapNode *m_data; // m_area.getVolume() nodes, owned (allocated in voxel.cpp); null when the area is empty
    u8 *m_flags;     // m_area.getVolume() flag bytes, owned; null when the area is empty
    // A box emerging within which changes nothing (the last one emerged; empty when none). Voxels only
    // become VOXEL_NOT_LOADED by growing, outside the old box, so it stays true until clear().
    VoxelArea m_emerged_box;
    // Every voxel of the box that was never loaded is loaded when the water rules first read it (see
    // canLoadOnRead); until then it stays VOXEL_NOT_LOADED, and nothing else reads or writes it.
    bool m_loads_on_read = false;
    // Frees the arrays held and takes data and flags (allocated as in voxel.cpp) as those of area.
    void adoptArrays(const VoxelArea &area, MapNode *data, u8 *flags);
    // Works the neighbour offsets of the water rules out for the box held now (after it changed).
    void setNeighbourSteps();

    // Chooses the mirroring of the flow direction table, one step per call of flowWater on a position.
    static u32 s_flow_mirror_counter;

private:
    // Sets flag (VOXEL_PRESSURE_CHECKED or VOXEL_SPREAD_CHECKED) on p, which is held at index i,
    // remembering p.
    void markCheckedAt(v3s16 p, s64 i, u8 flag) {
        u8 &f = m_flags[i];
        if (f & flag)
            return;
        f |= flag;
        (flag == VOXEL_PRESSURE_CHECKED ? m_pressure_marked : m_spread_marked).push_back(p);
    }
    // Whether p and its six neighbours are held: they then lie at the fixed offsets m_pressure_steps and
    // m_spread_steps (in the order of each rule's neighbours) from p in the arrays.
    bool holdsAround(v3s16 p) const {
        return p.X > m_area.MinEdge.X && p.X < m_area.MaxEdge.X && p.Y > m_area.MinEdge.Y &&
               p.Y < m_area.MaxEdge.Y && p.Z > m_area.MinEdge.Z && p.Z < m_area.MaxEdge.Z;
    }
    // The index of a pressure frame at p (see PressureFrame).
    s64 frameIndex(v3s16 p) const { return holdsAround(p) ? m_area.index(p) : -1; }
    void spreadFrom(const v3s16 &p, int pr, const VoxelArea &request_area, ActiveNodes &active_nodes,
                    int recur_count);
    // Whether a spread from p entered at nesting recur_count stays within emerged (a box within which
    // emerging changes nothing): every node it may enter then has its neighbours held, and it emerges
    // nothing.
    static bool spreadStaysIn(const VoxelArea &emerged, v3s16 p, int recur_count);
    // spreadFrom for such a spread, with p held at index i and recur_count at most the nesting limit: the
    // box cannot change, so neighbours are found by their fixed offsets alone.
    void spreadHeld(v3s16 p, s64 i, int pr, const VoxelArea &request_area, ActiveNodes &active_nodes,
                    int recur_count) {
        m_held_request_area = &request_area;
        m_held_active_nodes = &active_nodes;
        spreadHeldFrom(p, i, pr, recur_count);
    }
    // spreadHeld with the request area and the active positions in m_held_request_area and
    // m_held_active_nodes: the nesting passes only what changes from node to node.
    void spreadHeldFrom(const v3s16 &p, s64 i, int pr, int recur_count);
    const VoxelArea *m_held_request_area = nullptr;
    ActiveNodes *m_held_active_nodes = nullptr;
    s64 m_pressure_steps[6] = {};
    s64 m_spread_steps[6] = {};
    void clearMarks(std::vector<v3s16> &marked, u8 flag);
    // Remembers p again for the marks it holds (after flags moved to it).
    void noteMovedMarks(v3s16 p);

    // Every voxel that holds VOXEL_PRESSURE_CHECKED (VOXEL_SPREAD_CHECKED) is listed here (possibly more
    // than once, or after the mark went): clearing the listed voxels clears the mark everywhere.
    std::vector<v3s16> m_pressure_marked;
    std::vector<v3s16> m_spread_marked;
    // The voxels into which water flowed since VOXEL_FLOWED was last cleared (the mark never moves: a
    // flow neither starts from nor enters a voxel that holds it).
    std::vector<v3s16> m_flowed_marked;

    // One level of the pressure search: the position searched from and the neighbour (in the search's
    // order) looked at now.
    // A frame's position has its six neighbours held (it was emerged around when entered, and the box only
    // grows) at the fixed offsets m_pressure_steps from its index i, except at the ends of the coordinate
    // range, where the box cannot hold them all: i is then -1 and each neighbour is looked up.
    struct PressureFrame {
        v3s16 p;
        s32 recur_count;
        s32 dir;
        s64 i;
    };
    // The pressure search's work stack, kept between searches.
    std::vector<PressureFrame> m_pressure_stack;
    // A spread set pressure 1 on endless water (made a surface) since the last search began.
    bool m_surface_made = false;
    struct UnreachedSurface;
    struct FlowFrame;
    // Steps 1 to 8 of a flow into one position; true when water moved. *source_used_up tells whether the
    // source must be filled in turn (from *source).
    bool flowWaterEnter(v3s16 removed_pos, ActiveNodes &active_nodes, bool debugprint, const v3s16 *dirs,
                        v3s16 *source, bool *source_used_up);
};

// A manipulator on a map: emerging loads whole blocks (each at most once), and blitBack writes the changed
// nodes back. The map is not owned and must outlive the manipulator.
class MapVoxelManipulator : public VoxelManipulator {
public:
    explicit MapVoxelManipulator(Map *map);

    void clear() override;

    // Grows to a rounded out to whole blocks and copies in every block of that range that is not loaded
    // yet; blocks that are missing or placeholders become VOXEL_INEXISTENT. Never generates anything.
    void emerge(VoxelArea a, s32 caller_id = -1) override;

    // Writes every loaded, existing voxel whose node differs from the map's into its block and records
    // that block in modified_blocks under its position. Voxels whose block is gone are skipped.
    void blitBack(std::map<v3s16, MapBlock *> &modified_blocks);

protected:
    // A box of whole blocks loads the blocks the water rules do not emerge around a position when they
    // first read one of their voxels: most blocks of the ring around a block they settle are never read.
    // The map does not change while a manipulator lives, so what they read is the same.
    bool canLoadOnRead() const override { return isWholeBlocks(m_area) && !m_area.hasEmptyExtent(); }
    u8 loadOnRead(v3s16 p, s64 i) override;
    // Grows to the whole blocks of a without loading those it did not hold.
    void reserve(VoxelArea a, s32 caller_id) override;
    // Copies block bp, which the box holds and has not loaded, from the map (or makes it blank and
    // VOXEL_INEXISTENT) and remembers it loaded.
    void loadBlock(v3s16 bp);
    // The nodes of block bp in the map; null when it is missing or a placeholder.
    const MapNode *blockNodes(v3s16 bp);
    // Whether the box is whole blocks, every one of them loaded; m_emerged_box is then the whole box.
    bool allBlocksLoaded();
    // Whether a is empty or made of whole blocks, as every box of this manipulator is unless grown by hand.
    static bool isWholeBlocks(const VoxelArea &a);
    // Grows the box (of whole blocks) to hold block_nodes (whole blocks too), loading the blocks of
    // block_nodes it did not hold unless load is false. The nodes of blocks left not loaded are not
    // written: nothing reads them before loading them.
    void growLoading(const VoxelArea &block_nodes, bool load = true);

    Map *m_map;
    // Block positions already emerged. m_emerged_box is the whole box once every block in it is emerged,
    // else the nodes of the last block range found all emerged.
    std::map<v3s16, bool> m_loaded_blocks;
};
