// The map's light: the flood that spreads light, the flood that removes it, the relighting of whole blocks
// and the local updates after one node is placed or removed.
//
// Both floods work frontier by frontier: every pass visits one ordered set of positions and collects the next
// set, so the work is a loop whose depth does not grow with the lit area.
#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/debug.h"
#include "common/utility.h"
#include "world/map.h"

namespace {

// Face neighbours, in the order in which every lighting operation visits them.
const v3s16 g_light_dirs[6] = {v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
                               v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0)};

const LightBank g_light_banks[2] = {LIGHTBANK_DAY, LIGHTBANK_NIGHT};

// The level a node had to have to give light l to its neighbour: 0 and LIGHT_MAX stay, others gain one.
u8 undiminish_light(u8 light) {
    if (light == 0 || light == LIGHT_MAX)
        return light;
    return light + 1;
}

// A world node position packed into one integer whose order is that of v3s16 (X, then Y, then Z): each
// coordinate with its sign bit flipped, X highest. Frontiers are sorted as such keys, which is much cheaper
// than comparing vectors.
typedef u64 PosKey;
// A set of positions: a sorted vector of keys without repeats.
typedef std::vector<PosKey> KeySet;

inline PosKey posKey(v3s16 p) {
    return ((u64)((u16)p.X ^ 0x8000) << 32) | ((u64)((u16)p.Y ^ 0x8000) << 16) | (u64)((u16)p.Z ^ 0x8000);
}

inline v3s16 keyPos(PosKey k) {
    return v3s16((s16)(u16)(((k >> 32) & 0xffff) ^ 0x8000), (s16)(u16)(((k >> 16) & 0xffff) ^ 0x8000),
                 (s16)(u16)((k & 0xffff) ^ 0x8000));
}

// The blocks a flood works in, each looked up once per flood: lighting creates and deletes no blocks, so a
// second look-up would only find the same again (missing positions are remembered as such). Each block
// also remembers the block across each of its faces, so that a neighbour outside the block costs no
// look-up either. A block is added to modified_blocks at most once per flood; adding it again would keep
// the existing entry anyway, so modified_blocks comes out the same as with one add per block fetch.
class FloodBlocks {
public:
    struct Slot {
        v3s16 blockpos;
        v3s16 base;                // world position of the block's node (0,0,0)
        MapBlock *block = nullptr; // null: no block there
        MapNode *data = nullptr;   // the nodes; null for a missing or dummy block
        bool marked = false;       // added to modified_blocks
        Slot *across[6] = {};      // the block across each face, in the neighbour order; null until asked for
        u16 (*sources)[MAP_BLOCKSIZE] =
            nullptr;                   // first sources of a relighting, [z][y] bit x; null while none
        bool surface_recorded = false; // the relighting has recorded the block's surface
        // The relighting has cleared the block's bank and found no torch in it: until the floods, its
        // nodes hold light 0, or sunlight where the sunlight pass has put it (those are first sources).
        bool cleared_without_torches = false;
        // Of a block cleared without torches, [z][y] bit x: the nodes light passes and those sunlit, which
        // give all that the sources' test reads of it (light passes and is 0 or sunlight, or not). Null
        // until the block is relit.
        u16 (*cleared_passes)[MAP_BLOCKSIZE] = nullptr;
        u16 (*cleared_sunlit)[MAP_BLOCKSIZE] = nullptr;
        // The block's nodes in the lighting flood's two frontiers (this pass and the next), [z][y] bit x;
        // null until first used. Listed: the block is in that frontier's list of blocks.
        u16 (*frontier[2])[MAP_BLOCKSIZE] = {};
        // The rows of each frontier holding nodes, [z] bit y (kept with the rows, cleared with them).
        u16 frontier_rows[2][MAP_BLOCKSIZE] = {};
        bool listed[2] = {};
        // [z][y] bit x: the nodes the flood has visited whose light has not been raised since (set at a
        // visit, cleared at a raise); null until the block first joins a frontier.
        u16 (*settled)[MAP_BLOCKSIZE] = nullptr;

        // The node at world position p, which lies in the block.
        MapNode *node(v3s16 p) const { return &data[MapBlock::index(p - base)]; }
    };

    explicit FloodBlocks(Map &map) : m_map(map) {}
    FloodBlocks(const FloodBlocks &) = delete;
    FloodBlocks &operator=(const FloodBlocks &) = delete;

    // The block of world position p.
    Slot *blockOf(v3s16 p) {
        if (m_last != nullptr && inBlock(p, m_last->base))
            return m_last;
        m_last = find(getNodeBlockPos(p));
        return m_last;
    }

    // The block of n2pos, the neighbour of a node of home in direction dir (index into the neighbour order)
    // that lies outside home. Every such neighbour of home lies in one block, found once.
    Slot *across(Slot *home, u32 dir, v3s16 n2pos) {
        if (home->across[dir] == nullptr)
            home->across[dir] = find(getNodeBlockPos(n2pos));
        return home->across[dir];
    }

    static bool inBlock(v3s16 p, v3s16 base) {
        unsigned dx = (unsigned)(p.X - base.X), dy = (unsigned)(p.Y - base.Y), dz = (unsigned)(p.Z - base.Z);
        return (dx | dy | dz) < MAP_BLOCKSIZE;
    }

    // Stores n at a node of slot's block, marking the block changed as MapBlock::setNode does.
    static void store(Slot *slot, MapNode *at, const MapNode &n) {
        *at = n;
        slot->block->setChangedFlag();
    }

    // Adds world position p of slot's block (which has nodes) to the first sources of a relighting.
    void addSource(Slot *slot, v3s16 p) {
        const v3s16 rel = p - slot->base;
        sourceRows(slot)[rel.Z][rel.Y] |= (u16)(1u << rel.X);
    }

    // Adds the nodes of rows ([z][y], bit x) of slot's block (which has nodes) to the first sources.
    void addSources(Slot *slot, const u16 (&rows)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
        u32 any = 0;
        for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
            for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                any |= rows[z][y];
        if (any == 0)
            return;
        u16(*own)[MAP_BLOCKSIZE] = sourceRows(slot);
        for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
            for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                own[z][y] |= rows[z][y];
    }

    // Adds every node next to a node of dark (rows [z][y], bit x) of slot's block (which has nodes), in
    // the block or in a neighbour block with nodes, to the first sources: what unlighting from those
    // nodes with a light of 0 finds, since nothing is darker than 0.
    void addSourcesAround(Slot *slot, const u16 (&dark)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]);

    // Makes the first sources frontier f and forgets them, leaving out the idle ones (see
    // dropIdleSources).
    void takeSources(LightBank bank, u32 f);

    // Adds node (x, y, z) of slot's block (which has nodes) to frontier f.
    void addToFrontier(u32 f, Slot *slot, u32 x, u32 y, u32 z) {
        addToFrontier(f, slot, MapBlock::index(v3s16(x, y, z)));
    }
    // The same for the node of index i.
    void addToFrontier(u32 f, Slot *slot, u32 i) {
        addRowToFrontier(f, slot, i - i % MAP_BLOCKSIZE, (u16)(1u << (i % MAP_BLOCKSIZE)));
    }

    // Adds node i of slot's block (which has nodes), whose light was just raised, to frontier f.
    void addRaisedToFrontier(u32 f, Slot *slot, u32 i) {
        addToFrontier(f, slot, i);
        unsettleRow(slot, i - i % MAP_BLOCKSIZE, (u16)(1u << (i % MAP_BLOCKSIZE)));
    }

    // Adds the nodes of bits (bit k for node i0 + k) of the row starting at node i0 of slot's block (which
    // has nodes) to frontier f.
    void addRowToFrontier(u32 f, Slot *slot, u32 i0, u16 bits) {
        if (!slot->listed[f]) {
            if (slot->frontier[f] == nullptr)
                frontierRows(slot, f);
            slot->listed[f] = true;
            m_frontier[f].push_back(slot);
        }
        const u32 z = i0 / (MAP_BLOCKSIZE * MAP_BLOCKSIZE), y = i0 / MAP_BLOCKSIZE % MAP_BLOCKSIZE;
        slot->frontier[f][z][y] |= bits;
        slot->frontier_rows[f][z] |= (u16)(1u << y);
    }

    // Clears the nodes of raised (bit k for node i0 + k, a row of slot's block in a frontier) from the
    // settled ones.
    static void unsettleRow(Slot *slot, u32 i0, u16 raised) {
        slot->settled[i0 / (MAP_BLOCKSIZE * MAP_BLOCKSIZE)][i0 / MAP_BLOCKSIZE % MAP_BLOCKSIZE] &= (u16)~raised;
    }

    // Where the relighting of slot's block keeps the rows of its passing and its sunlit nodes.
    void clearedRows(Slot *slot) {
        if (slot->cleared_passes != nullptr)
            return;
        m_cleared_rows.emplace_back();
        slot->cleared_passes = m_cleared_rows.back().rows;
        m_cleared_rows.emplace_back();
        slot->cleared_sunlit = m_cleared_rows.back().rows;
    }

    // The blocks with nodes in frontier f, in the order they were first added to it.
    std::vector<Slot *> &frontier(u32 f) { return m_frontier[f]; }

    // The block across face dir of slot's block.
    Slot *acrossFace(Slot *home, u32 dir) {
        if (home->across[dir] == nullptr)
            home->across[dir] = find(home->blockpos + g_light_dirs[dir]);
        return home->across[dir];
    }

    // Adds slot's block to modified_blocks (an existing entry is kept).
    static void markModified(Slot *slot, std::map<v3s16, MapBlock *> &modified_blocks) {
        if (slot->marked)
            return;
        modified_blocks.insert(std::make_pair(slot->blockpos, slot->block));
        slot->marked = true;
    }

private:
    Slot *find(v3s16 blockpos) {
        auto i = m_index.find(posKey(blockpos));
        if (i != m_index.end())
            return i->second;
        MapBlock *block = m_map.getBlockNoCreateNoEx(blockpos);
        m_slots.emplace_back();
        Slot *slot = &m_slots.back();
        slot->blockpos = blockpos;
        slot->base = blockpos * MAP_BLOCKSIZE;
        slot->block = block;
        slot->data = block != nullptr ? block->getData() : nullptr;
        m_index[posKey(blockpos)] = slot;
        return slot;
    }

    // Makes slot's (empty) rows of frontier f, and its settled rows with the first of them.
    void frontierRows(Slot *slot, u32 f) {
        m_frontier_rows.emplace_back();
        slot->frontier[f] = m_frontier_rows.back().rows;
        if (slot->settled == nullptr) {
            m_frontier_rows.emplace_back();
            slot->settled = m_frontier_rows.back().rows;
        }
    }

    // The first sources of slot's block, made empty when it has none yet.
    u16 (*sourceRows(Slot *slot))[MAP_BLOCKSIZE] {
        if (slot->sources == nullptr) {
            m_source_rows.emplace_back();
            slot->sources = m_source_rows.back().rows;
            m_source_slots.push_back(slot);
        }
        return slot->sources;
    }

    // Clears the idle sources of slot, which has sources. True when a source is left that is lit or has a
    // lit neighbour.
    bool dropIdleSources(Slot *slot, LightBank bank);
    // Whether some node that dropIdleSources reads for the lit test is lit: false makes it false too,
    // whatever it drops.
    bool lightNearSources(Slot *slot, LightBank bank);
    // The rows of slot's block that dropIdleSources reads (the rows of its sources and those next to them
    // in Y and Z; [z] bit y), and the faces that sources lie on (in the neighbour order).
    static void rowsAroundSources(const Slot *slot, u16 (&needed)[MAP_BLOCKSIZE], bool (&on_face)[6]);
    // The light bits of the layer across face dir of slot's block, as 16 rows (see dropIdleSources); a
    // face without sources (on_face false) or without a block with nodes gives enough everywhere, nothing
    // passing and nothing lit.
    void faceRows(Slot *slot, u32 dir, bool on_face, LightBank bank, u16 (&enough)[MAP_BLOCKSIZE],
                  u16 (&passes)[MAP_BLOCKSIZE], u16 (&lit)[MAP_BLOCKSIZE]);
    // False when no node that lightNearSources reads is lit (needed and on_face as rowsAroundSources
    // gives them); true says nothing for sure.
    bool mayBeLitNear(Slot *slot, LightBank bank, const u16 (&needed)[MAP_BLOCKSIZE],
                      const bool (&on_face)[6]);
    // Where row i of the layer across face dir starts in that block's nodes (i0) and the index step
    // between its nodes (see faceRows).
    static void faceRow(u32 dir, u32 i, u32 &i0, u32 &step);

    struct SourceRows {
        u16 rows[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {};
    };

    Map &m_map;
    std::deque<Slot> m_slots; // stable addresses
    std::deque<SourceRows> m_source_rows;
    std::deque<SourceRows> m_frontier_rows;
    std::deque<SourceRows> m_cleared_rows;
    std::vector<Slot *> m_frontier[2];
    std::vector<Slot *> m_source_slots;
    std::unordered_map<PosKey, Slot *> m_index;
    Slot *m_last = nullptr;
};

// Visits the six neighbours of pos (whose block is home, with nodes) in the neighbour order, calling
// visit(slot, node, n2pos) for each that lies in a block with nodes, leaving out those in a block that
// skip(slot) is true for.
template <typename Skip, typename Visit>
inline void forNeighbours(FloodBlocks &blocks, FloodBlocks::Slot *home, v3s16 pos, Skip skip, Visit visit) {
    if (skip(home)) {
        // Only the neighbours across the faces pos lies on can be visited.
        const v3s16 rel = pos - home->base;
        const s16 last = MAP_BLOCKSIZE - 1;
        const bool leaves[6] = {rel.Z == last, rel.Y == last, rel.X == last,
                                rel.Z == 0,    rel.Y == 0,    rel.X == 0};
        for (u32 d = 0; d < 6; d++) {
            if (!leaves[d])
                continue;
            const v3s16 n2pos = pos + g_light_dirs[d];
            FloodBlocks::Slot *slot = blocks.across(home, d, n2pos);
            if (slot->data != nullptr && !skip(slot))
                visit(slot, slot->node(n2pos), n2pos);
        }
        return;
    }
    for (u32 d = 0; d < 6; d++) {
        v3s16 n2pos = pos + g_light_dirs[d];
        FloodBlocks::Slot *slot = home;
        if (!FloodBlocks::inBlock(n2pos, home->base)) {
            slot = blocks.across(home, d, n2pos);
            if (slot->data == nullptr || skip(slot))
                continue;
        }
        visit(slot, slot->node(n2pos), n2pos);
    }
}

// A source of the lighting flood is idle when it would change nothing and add nothing to any frontier or to
// modified_blocks, whenever in its pass it came: the flood only raises light and changes no contents, so
// a source at sunlight (which no light exceeds) whose every neighbour is opaque or lit at least as much
// as sunlight gives it stays idle, and so does an opaque source (light 0 for ever) among opaque
// neighbours. Dropping idle sources leaves every light value and modified_blocks the same.
//
// The test works on rows of 16 nodes along X, the order of the node array: bit x of a row stands for node
// x, with four bits per node from MapBlock::lightBitsOf16 (lit enough, light passes, sunlit, lit at all).

// The rows of 16 nodes starting at data[i0] with the given step between nodes, bit k for node k.
inline void nodeRows(const MapNode *data, u32 i0, u32 step, LightBank bank, u16 &enough, u16 &passes,
                     u16 &sunlit, u16 &lit) {
    const MapBlock::LightBits bits = MapBlock::lightBitsOf16(data + i0, step, bank);
    enough = bits.enough;
    passes = bits.passes;
    sunlit = bits.sunlit;
    lit = bits.lit;
}

void FloodBlocks::rowsAroundSources(const Slot *slot, u16 (&needed)[MAP_BLOCKSIZE], bool (&on_face)[6]) {
    const u32 last = MAP_BLOCKSIZE - 1;
    const u16(*sources)[MAP_BLOCKSIZE] = slot->sources;
    u32 with_sources[MAP_BLOCKSIZE]; // [z] bit y: the row holds a source
    u32 all = 0, any_y = 0;
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++) {
        u32 m = 0;
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++) {
            m |= (u32)(sources[z][y] != 0) << y;
            all |= sources[z][y];
        }
        with_sources[z] = m;
        any_y |= m;
    }
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++) {
        const u32 m = with_sources[z];
        u32 n = m | m << 1 | m >> 1;
        if (z > 0)
            n |= with_sources[z - 1];
        if (z < last)
            n |= with_sources[z + 1];
        needed[z] = (u16)n;
    }
    on_face[0] = with_sources[last] != 0;
    on_face[1] = (any_y >> last) != 0;
    on_face[2] = (all >> last) != 0;
    on_face[3] = with_sources[0] != 0;
    on_face[4] = (any_y & 1) != 0;
    on_face[5] = (all & 1) != 0;
}

void FloodBlocks::faceRow(u32 dir, u32 i, u32 &i0, u32 &step) {
    const u32 SY = MAP_BLOCKSIZE, SZ = MAP_BLOCKSIZE * MAP_BLOCKSIZE; // index steps
    const v3s16 d = g_light_dirs[dir];
    if (d.Z != 0) { // row y of layer z = 0 or 15
        i0 = (d.Z > 0 ? 0 : (MAP_BLOCKSIZE - 1) * SZ) + i * SY;
        step = 1;
    } else if (d.Y != 0) { // row z of layer y = 0 or 15
        i0 = (d.Y > 0 ? 0 : (MAP_BLOCKSIZE - 1) * SY) + i * SZ;
        step = 1;
    } else { // column z of layer x = 0 or 15, along y
        i0 = (d.X > 0 ? 0 : MAP_BLOCKSIZE - 1) + i * SZ;
        step = SY;
    }
}

void FloodBlocks::faceRows(Slot *slot, u32 dir, bool on_face, LightBank bank, u16 (&enough)[MAP_BLOCKSIZE],
                           u16 (&passes)[MAP_BLOCKSIZE], u16 (&lit)[MAP_BLOCKSIZE]) {
    const Slot *across_slot = on_face ? acrossFace(slot, dir) : nullptr;
    const MapNode *other = across_slot != nullptr ? across_slot->data : nullptr;
    if (other != nullptr && across_slot->cleared_without_torches) {
        // The layer from the rows the relighting kept.
        const v3s16 d = g_light_dirs[dir];
        const u32 layer = d.X + d.Y + d.Z > 0 ? 0 : MAP_BLOCKSIZE - 1;
        for (u32 i = 0; i < MAP_BLOCKSIZE; i++) {
            u32 p = 0, sun = 0;
            if (d.Z != 0) { // row y = i of layer z
                p = across_slot->cleared_passes[layer][i];
                sun = across_slot->cleared_sunlit[layer][i];
            } else if (d.Y != 0) { // row z = i of layer y
                p = across_slot->cleared_passes[i][layer];
                sun = across_slot->cleared_sunlit[i][layer];
            } else { // column z = i of layer x, bit y
                for (u32 y = 0; y < MAP_BLOCKSIZE; y++) {
                    p |= (u32)(across_slot->cleared_passes[i][y] >> layer & 1) << y;
                    sun |= (u32)(across_slot->cleared_sunlit[i][y] >> layer & 1) << y;
                }
            }
            enough[i] = (u16)(~p | sun);
            passes[i] = (u16)p;
            lit[i] = (u16)sun;
        }
        return;
    }
    u16 unused;
    for (u32 i = 0; i < MAP_BLOCKSIZE; i++) {
        if (other == nullptr) {
            enough[i] = 0xffff;
            passes[i] = 0;
            lit[i] = 0;
            continue;
        }
        u32 i0, step;
        faceRow(dir, i, i0, step);
        nodeRows(other, i0, step, bank, enough[i], passes[i], unused, lit[i]);
    }
}

bool FloodBlocks::mayBeLitNear(Slot *slot, LightBank bank, const u16 (&needed)[MAP_BLOCKSIZE],
                               const bool (&on_face)[6]) {
    // A block cleared without torches holds no light at night (the unlighting only darkens).
    auto dark = [bank](const Slot *s) { return bank == LIGHTBANK_NIGHT && s->cleared_without_torches; };
    if (!dark(slot) && MapBlock::mayBeLitRows(slot->data, needed, bank))
        return true;
    const u32 last = MAP_BLOCKSIZE - 1;
    for (u32 dir = 0; dir < 6; dir++) {
        const Slot *across_slot = on_face[dir] ? acrossFace(slot, dir) : nullptr;
        const MapNode *other = across_slot != nullptr && !dark(across_slot) ? across_slot->data : nullptr;
        if (other == nullptr)
            continue;
        const v3s16 d = g_light_dirs[dir];
        u16 layer[MAP_BLOCKSIZE] = {}; // the face's layer in the other block, [z] bit y
        if (d.X != 0) {                // columns along y
            for (u32 i = 0; i < MAP_BLOCKSIZE; i++) {
                u32 i0, step;
                faceRow(dir, i, i0, step);
                if (MapBlock::mayBeLit16(other + i0, step, bank))
                    return true;
            }
            continue;
        }
        if (d.Z != 0)
            layer[d.Z > 0 ? 0 : last] = 0xffff;
        else
            for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
                layer[z] = (u16)(1u << (d.Y > 0 ? 0 : last));
        if (MapBlock::mayBeLitRows(other, layer, bank))
            return true;
    }
    return false;
}

bool FloodBlocks::lightNearSources(Slot *slot, LightBank bank) {
    const u32 SY = MAP_BLOCKSIZE, SZ = MAP_BLOCKSIZE * MAP_BLOCKSIZE; // index steps
    u16 needed[MAP_BLOCKSIZE];
    bool on_face[6];
    rowsAroundSources(slot, needed, on_face);
    // Mostly nothing there is lit, which the cheap test shows.
    if (!mayBeLitNear(slot, bank, needed, on_face))
        return false;
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
            if ((needed[z] >> y & 1) != 0 &&
                MapBlock::lightBitsOf16(slot->data + z * SZ + y * SY, 1, bank).lit != 0)
                return true;
    for (u32 dir = 0; dir < 6; dir++) {
        if (!on_face[dir])
            continue;
        u16 enough[MAP_BLOCKSIZE], passes[MAP_BLOCKSIZE], lit[MAP_BLOCKSIZE];
        faceRows(slot, dir, true, bank, enough, passes, lit);
        for (u32 i = 0; i < MAP_BLOCKSIZE; i++)
            if (lit[i] != 0)
                return true;
    }
    return false;
}

bool FloodBlocks::dropIdleSources(Slot *slot, LightBank bank) {
    // Only the rows of sources and the rows next to them are read (a neighbour block often holds just
    // the layer of sources along its face), and only the faces that sources lie on.
    u16 needed[MAP_BLOCKSIZE];
    bool on_face[6];
    rowsAroundSources(slot, needed, on_face);
    u16 enough[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}, passes[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {},
        sunlit[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}, lit[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}; // [z][y]
    if (slot->cleared_without_torches) {
        for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
            for (u32 with_rows = needed[z]; with_rows != 0; with_rows &= with_rows - 1) {
                const u32 y = (u32)__builtin_ctz(with_rows);
                passes[z][y] = slot->cleared_passes[z][y];
                sunlit[z][y] = slot->cleared_sunlit[z][y];
                enough[z][y] = (u16)(~passes[z][y] | sunlit[z][y]);
                lit[z][y] = sunlit[z][y];
            }
    } else {
        MapBlock::lightBitsOfRows(slot->data, needed, bank, enough, passes, sunlit, lit);
    }

    // The layer of the neighbour block across each face (in the neighbour order +Z, +Y, +X, -Z, -Y, -X),
    // as 16 rows: across Z indexed by y with bits x, across Y indexed by z with bits x, across X indexed
    // by z with bits y. A missing block, like an unreadable neighbour, keeps nothing busy (a face without
    // sources is never read).
    u16 face_enough[6][MAP_BLOCKSIZE], face_passes[6][MAP_BLOCKSIZE], face_lit[6][MAP_BLOCKSIZE];
    for (u32 dir = 0; dir < 6; dir++)
        faceRows(slot, dir, on_face[dir], bank, face_enough[dir], face_passes[dir], face_lit[dir]);

    bool touches_light = false;
#if defined(__SSE2__)
    // A layer of 16 rows (all y of one z) at a time, 8 rows to a vector. A row without sources keeps none
    // and touches nothing, as below.
    const __m128i lane_bit[2] = {_mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128),
                                 _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, (short)32768)};
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++) {
        // The rows of the six neighbours of the layer's nodes, combined with op (and or or): each lane y
        // of half h is row y = 8 h + lane.
        auto around = [&](const u16(&r)[MAP_BLOCKSIZE][MAP_BLOCKSIZE], const u16(&face)[6][MAP_BLOCKSIZE],
                          __m128i (*op)(__m128i, __m128i), __m128i(&out)[2]) {
            // The layer's rows with the rows across -Y and +Y at either end, for the rows below and above.
            u16 column[MAP_BLOCKSIZE + 2];
            column[0] = face[4][z];
            memcpy(column + 1, r[z], sizeof r[z]);
            column[MAP_BLOCKSIZE + 1] = face[1][z];
            const u16 *front = z + 1 < MAP_BLOCKSIZE ? r[z + 1] : face[0];
            const u16 *back = z > 0 ? r[z - 1] : face[3];
            const __m128i plus_x = _mm_set1_epi16((short)face[2][z]),
                          minus_x = _mm_set1_epi16((short)face[5][z]);
            for (u32 h = 0; h < 2; h++) {
                const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + 1 + 8 * h));
                // Bit y of the faces across X, moved to bit 15 (for +X) or bit 0 (for -X) of lane y.
                const __m128i px = _mm_cmpeq_epi16(_mm_and_si128(plus_x, lane_bit[h]), lane_bit[h]);
                const __m128i mx = _mm_cmpeq_epi16(_mm_and_si128(minus_x, lane_bit[h]), lane_bit[h]);
                __m128i acc =
                    _mm_or_si128(_mm_srli_epi16(row, 1), _mm_and_si128(px, _mm_set1_epi16((short)0x8000)));
                acc = op(acc, _mm_or_si128(_mm_slli_epi16(row, 1), _mm_and_si128(mx, _mm_set1_epi16(1))));
                acc = op(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + 2 + 8 * h)));
                acc = op(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + 8 * h)));
                acc = op(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(front + 8 * h)));
                out[h] = op(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(back + 8 * h)));
            }
        };
        u32 any = 0;
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
            any |= slot->sources[z][y];
        if (any == 0)
            continue;
        auto both = [](__m128i a, __m128i b) { return _mm_and_si128(a, b); };
        auto either = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };
        __m128i all_enough[2], any_passes[2], near_lit[2];
        around(enough, face_enough, both, all_enough);
        around(passes, face_passes, either, any_passes);
        around(lit, face_lit, either, near_lit);
        for (u32 h = 0; h < 2; h++) {
            const __m128i *at = reinterpret_cast<const __m128i *>(&slot->sources[z][8 * h]);
            const __m128i candidates = _mm_loadu_si128(at);
            const __m128i own_passes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&passes[z][8 * h]));
            const __m128i idle = _mm_or_si128(
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&sunlit[z][8 * h])),
                              all_enough[h]),
                _mm_andnot_si128(_mm_or_si128(own_passes, any_passes[h]), _mm_set1_epi16(-1)));
            const __m128i kept = _mm_andnot_si128(idle, candidates);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(&slot->sources[z][8 * h]), kept);
            const __m128i near_light =
                _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&lit[z][8 * h])), near_lit[h]);
            touches_light |= _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(kept, near_light),
                                                               _mm_setzero_si128())) != 0xffff;
        }
    }
#else
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++) {
            const u32 candidates = slot->sources[z][y];
            if (candidates == 0)
                continue;
            // The rows of the six neighbours of the row's nodes, combined with op.
            auto around = [&](const u16(&r)[MAP_BLOCKSIZE][MAP_BLOCKSIZE], const u16(&face)[6][MAP_BLOCKSIZE],
                              u32 (*op)(u32, u32)) {
                u32 acc = (u32)r[z][y] >> 1 | (u32)((face[2][z] >> y) & 1) << (MAP_BLOCKSIZE - 1);
                acc = op(acc, ((u32)r[z][y] << 1 & 0xffff) | ((face[5][z] >> y) & 1));
                acc = op(acc, y + 1 < MAP_BLOCKSIZE ? r[z][y + 1] : face[1][z]);
                acc = op(acc, y > 0 ? r[z][y - 1] : face[4][z]);
                acc = op(acc, z + 1 < MAP_BLOCKSIZE ? r[z + 1][y] : face[0][y]);
                acc = op(acc, z > 0 ? r[z - 1][y] : face[3][y]);
                return acc;
            };
            const u32 all_enough = around(enough, face_enough, [](u32 a, u32 b) { return a & b; });
            const u32 any_passes = around(passes, face_passes, [](u32 a, u32 b) { return a | b; });
            const u32 idle = ((u32)sunlit[z][y] & all_enough) | (~(u32)passes[z][y] & ~any_passes & 0xffff);
            const u32 kept = candidates & ~idle;
            slot->sources[z][y] = (u16)kept;
            const u32 near_light = (u32)lit[z][y] | around(lit, face_lit, [](u32 a, u32 b) { return a | b; });
            touches_light |= (kept & near_light) != 0;
        }
#endif
    return touches_light;
}

void FloodBlocks::addSourcesAround(Slot *slot, const u16 (&dark)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
    const u32 last = MAP_BLOCKSIZE - 1;
    u16(*own)[MAP_BLOCKSIZE] = sourceRows(slot);
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++) {
            u32 near = ((u32)dark[z][y] << 1 | (u32)dark[z][y] >> 1) & 0xffff;
            if (y > 0)
                near |= dark[z][y - 1];
            if (y < last)
                near |= dark[z][y + 1];
            if (z > 0)
                near |= dark[z - 1][y];
            if (z < last)
                near |= dark[z + 1][y];
            own[z][y] |= (u16)near;
        }
    // Across each face (neighbour order +Z, +Y, +X, -Z, -Y, -X): the layer of dark nodes on that face.
    for (u32 dir = 0; dir < 6; dir++) {
        const v3s16 d = g_light_dirs[dir];
        const v3s16 outside = slot->base + v3s16(d.X > 0 ? MAP_BLOCKSIZE : d.X, d.Y > 0 ? MAP_BLOCKSIZE : d.Y,
                                                 d.Z > 0 ? MAP_BLOCKSIZE : d.Z);
        Slot *other = across(slot, dir, outside);
        if (other->data == nullptr)
            continue;
        u16 layer[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}; // [z][y] bit x, in the other block
        bool any = false;
        for (u32 a = 0; a < MAP_BLOCKSIZE; a++) {
            if (d.Z != 0) // the layer z = 15 or 0 lies next to z = 0 or 15 of the other block
                any |= (layer[d.Z > 0 ? 0 : last][a] = dark[d.Z > 0 ? last : 0][a]) != 0;
            else if (d.Y != 0)
                any |= (layer[a][d.Y > 0 ? 0 : last] = dark[a][d.Y > 0 ? last : 0]) != 0;
            else // bit 15 or 0 lies next to bit 0 or 15
                for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                    any |=
                        (layer[a][y] = (u16)(d.X > 0 ? dark[a][y] >> last : (dark[a][y] & 1) << last)) != 0;
        }
        if (!any)
            continue;
        u16(*rows)[MAP_BLOCKSIZE] = sourceRows(other);
        for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
            for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                rows[z][y] |= layer[z][y];
    }
}

void FloodBlocks::takeSources(LightBank bank, u32 f) {
    bool touches_light = false;
    // At night, far from torches, nothing near the sources is lit: then no source touches light, whatever
    // is dropped, and the full test is left out. By day sunlight is nearly always near.
    bool near_light = bank == LIGHTBANK_DAY;
    for (size_t k = 0; k < m_source_slots.size() && !near_light; k++)
        near_light = lightNearSources(m_source_slots[k], bank);
    if (near_light)
        for (Slot *slot : m_source_slots)
            touches_light |= dropIdleSources(slot, bank);
    // When no source is lit nor next to a lit node, the flood has nothing to spread: the first source
    // changes nothing and adds nothing, so neither does the next, and so on. Usual at night, far from
    // torches.
    if (touches_light)
        for (Slot *slot : m_source_slots)
            for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
                for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                    if (slot->sources[z][y] != 0)
                        addRowToFrontier(f, slot, MapBlock::index(v3s16(0, (s16)y, (s16)z)),
                                         slot->sources[z][y]);
    for (Slot *slot : m_source_slots)
        slot->sources = nullptr;
    m_source_slots.clear();
    m_source_rows.clear();
}

// Frontiers of the floods. A set of positions is a sorted vector of keys without repeats. An unlight set
// holds entries key << 8 | light, sorted by key, keeping the first entry of each key (as inserting into
// an ordered map would).
typedef std::vector<u64> UnlightSet;

inline PosKey unlightKey(u64 entry) {
    return entry >> 8;
}

inline u64 unlightEntry(v3s16 p, u8 light) {
    return (posKey(p) << 8) | light;
}

// Sorts keys and drops repeats. A frontier is mostly dense within its bounding box, so when that box is
// small against the number of keys, every key sets its bit in a bitmap of the box (indexed X, then Y,
// then Z, which is the key order) and the bitmap is read back in order; otherwise the keys are sorted.
void makeKeySet(KeySet &keys) {
    const size_t n = keys.size();
    if (n < 256) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return;
    }
    // Bounds of the three 16-bit key fields.
    u32 lo[3] = {0xffff, 0xffff, 0xffff}, hi[3] = {0, 0, 0};
    for (PosKey k : keys)
        for (u32 c = 0; c < 3; c++) {
            u32 v = (u32)(k >> (32 - 16 * c)) & 0xffff;
            lo[c] = std::min(lo[c], v);
            hi[c] = std::max(hi[c], v);
        }
    // Each (X, Y) row of the box takes whole words, so reading back needs no division per key.
    const u64 sx = hi[0] - lo[0] + 1, sy = hi[1] - lo[1] + 1, row_words = (hi[2] - lo[2] + 64) / 64;
    const u64 words = sx * sy * row_words;
    if (words * 64 > 64 * (u64)n) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return;
    }
    std::vector<u64> bits((size_t)words, 0);
    for (PosKey k : keys) {
        u64 x = ((k >> 32) & 0xffff) - lo[0], y = ((k >> 16) & 0xffff) - lo[1], z = (k & 0xffff) - lo[2];
        bits[(size_t)((x * sy + y) * row_words + z / 64)] |= (u64)1 << (z % 64);
    }
    keys.clear();
    size_t w = 0;
    for (u64 x = 0; x < sx; x++)
        for (u64 y = 0; y < sy; y++) {
            const PosKey row = ((x + lo[0]) << 32) | ((y + lo[1]) << 16);
            for (u64 zw = 0; zw < row_words; zw++, w++) {
                u64 word = bits[w];
                while (word != 0) {
                    u64 z = zw * 64 + (u64)__builtin_ctzll(word);
                    word &= word - 1;
                    keys.push_back(row | (z + lo[2]));
                }
            }
        }
}

void makeUnlightSet(UnlightSet &entries) {
    auto by_key = [](u64 a, u64 b) { return unlightKey(a) < unlightKey(b); };
    // A stable sort leaves sorted entries as they are.
    if (!std::is_sorted(entries.begin(), entries.end(), by_key))
        std::stable_sort(entries.begin(), entries.end(), by_key);
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](u64 a, u64 b) { return unlightKey(a) == unlightKey(b); }),
                  entries.end());
}

// One pass of the unlighting flood over from (an unlight set). The flood never reads the light sources it
// finds, so each is only handed to add_source (unsorted, possibly repeated).
template <typename AddSource>
void unspreadPass(FloodBlocks &blocks, LightBank bank, const UnlightSet &from, UnlightSet &unlighted_nodes,
                  AddSource &add_source, std::map<v3s16, MapBlock *> &modified_blocks) {
    for (u64 entry : from) {
        v3s16 pos = keyPos(unlightKey(entry));
        u8 oldlight = (u8)(entry & 0xff);
        FloodBlocks::Slot *home = blocks.blockOf(pos);
        if (home->data == nullptr)
            continue;
        if (oldlight == 0) {
            // Nothing is darker than 0: every neighbour is a source.
            forNeighbours(
                blocks, home, pos, [](FloodBlocks::Slot *) { return false; },
                [&](FloodBlocks::Slot *slot, MapNode *, v3s16 n2pos) { add_source(slot, n2pos); });
            continue;
        }
        // A neighbour in a block cleared without torches holds light 0, which unlights nothing, or
        // sunlight, which no light exceeds: that makes it a source, and it is one already. Visiting it
        // changes nothing.
        auto cleared = [](FloodBlocks::Slot *slot) { return slot->cleared_without_torches; };
        forNeighbours(blocks, home, pos, cleared, [&](FloodBlocks::Slot *slot, MapNode *at, v3s16 n2pos) {
            MapNode n2 = *at;
            u8 light2 = n2.getLight(bank);
            if (light2 < oldlight) {
                if (n2.lightPropagates() && light2 != 0) {
                    n2.setLight(bank, 0);
                    FloodBlocks::store(slot, at, n2);
                    unlighted_nodes.push_back(unlightEntry(n2pos, light2));
                    FloodBlocks::markModified(slot, modified_blocks);
                }
            } else {
                // As bright as what was removed: it lights the emptied area again.
                add_source(slot, n2pos);
            }
        });
    }
}

// The whole unlighting flood from from (an unlight set, emptied on the way).
template <typename AddSource>
void unspreadFlood(FloodBlocks &blocks, LightBank bank, UnlightSet &from, AddSource add_source,
                   std::map<v3s16, MapBlock *> &modified_blocks) {
    UnlightSet next;
    while (!from.empty()) {
        next.clear();
        unspreadPass(blocks, bank, from, next, add_source, modified_blocks);
        makeUnlightSet(next);
        from.swap(next);
    }
}

// The lighting flood's visit of the nodes of row (a bit for each node along X) of row (y, z) of home's
// block, all at once, with the same effect as visiting them one by one in the order of X. False, having
// changed nothing, when a node of the row would raise the next one along X that is in the row too: the
// later one would then spread its raised light, so the nodes must be visited one by one.
//
// Otherwise no node of the row changes the light of a node of the row before that one is visited, so
// each node reads the light it had when the row began. Every neighbour of a node across Y or Z is a
// neighbour of no other node of the row; the node between two nodes along X is raised by the lower one
// before the higher one reads it, as one by one. Visits to different neighbours commute (see
// spreadPass), so the six directions are taken one after the other, each for the whole row.
template <LightBank bank>
bool spreadRow(FloodBlocks &blocks, FloodBlocks::Slot *home, u32 y, u32 z, u16 row, u32 next,
               std::map<v3s16, MapBlock *> &modified_blocks) {
    const u32 last = MAP_BLOCKSIZE - 1;
    const s32 SY = MAP_BLOCKSIZE, SZ = MAP_BLOCKSIZE * MAP_BLOCKSIZE; // index steps
    const u32 i0 = z * SZ + y * SY;
    u8 light[MAP_BLOCKSIZE], newlight[MAP_BLOCKSIZE], brighter[MAP_BLOCKSIZE];
    const u16 passes = MapBlock::lightsOf16(home->data + i0, bank, light);
#if defined(__SSE2__)
    // Lights are at most 16, so the signed byte comparisons order them right.
    const __m128i own = _mm_loadu_si128(reinterpret_cast<const __m128i *>(light));
    const __m128i newlight_v = _mm_min_epu8(_mm_subs_epu8(own, _mm_set1_epi8(1)), _mm_set1_epi8(LIGHT_MAX - 1));
    const __m128i stays = _mm_or_si128(_mm_cmpeq_epi8(own, _mm_setzero_si128()),
                                       _mm_cmpeq_epi8(own, _mm_set1_epi8(LIGHT_MAX)));
    const __m128i brighter_v = _mm_add_epi8(own, _mm_andnot_si128(stays, _mm_set1_epi8(1)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(newlight), newlight_v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(brighter), brighter_v);
#else
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++) {
        newlight[k] = diminish_light(light[k]);
        brighter[k] = undiminish_light(light[k]);
    }
#endif
    // Bit k of the lanes whose node is brighter than the visiting node k could make it (bright), or darker
    // than what it gives (darker), of the 16 neighbour lights n.
    auto compare = [&](const u8(&n)[MAP_BLOCKSIZE], u32 &bright, u32 &darker) {
#if defined(__SSE2__)
        const __m128i nv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(n));
        bright = (u32)_mm_movemask_epi8(_mm_cmpgt_epi8(nv, brighter_v));
        darker = (u32)_mm_movemask_epi8(_mm_cmpgt_epi8(newlight_v, nv));
#else
        bright = 0;
        darker = 0;
        for (u32 k = 0; k < MAP_BLOCKSIZE; k++) {
            bright |= (u32)(n[k] > brighter[k]) << k;
            darker |= (u32)(n[k] < newlight[k]) << k;
        }
#endif
    };
    u8 along[MAP_BLOCKSIZE]; // the lights of the neighbours along X, lane k for node k's neighbour
    for (u32 k = 0; k < last; k++)
        along[k] = light[k + 1];
    along[last] = 0;
    u32 bright, darker;
    compare(along, bright, darker);
    if ((darker & row & (u32)(row >> 1) & (u32)(passes >> 1) & 0x7fff) != 0)
        return false;

    // The raises (bit k: to newlight[k]) and brighter neighbours of a neighbour row whose lane k is
    // node j0 + k of slot's block.
    auto apply = [&](FloodBlocks::Slot *slot, u32 j0, u32 bright_lanes, u32 raised_lanes) {
        if ((bright_lanes | raised_lanes) == 0)
            return;
        for (u32 r = raised_lanes; r != 0; r &= r - 1) {
            const u32 k = (u32)__builtin_ctz(r);
            slot->data[j0 + k].setLight(bank, newlight[k]);
        }
        if (raised_lanes != 0)
            slot->block->setChangedFlag();
        FloodBlocks::markModified(slot, modified_blocks);
    };
    // A neighbour row across Y or Z, at index step s (in the block) or across face d.
    auto acrossRows = [&](u32 d, bool inside, s32 s) {
        FloodBlocks::Slot *slot = home;
        u32 j0 = (u32)(i0 + s);
        if (!inside) {
            slot = blocks.acrossFace(home, d);
            if (slot->data == nullptr)
                return;
            j0 = (u32)(i0 - (s32)last * s);
        }
        u8 n[MAP_BLOCKSIZE];
        const u32 n_passes = MapBlock::lightsOf16(slot->data + j0, bank, n);
        u32 b, dk;
        compare(n, b, dk);
        b &= row;
        dk &= row & n_passes & ~b;
        apply(slot, j0, b, dk);
        if ((b | dk) != 0) {
            blocks.addRowToFrontier(next, slot, j0, (u16)(b | dk));
            FloodBlocks::unsettleRow(slot, j0, (u16)dk);
        }
    };
    // The neighbour across the X face of node k, node j of the block across face d.
    auto acrossX = [&](u32 d, u32 k, u32 j) {
        if ((row >> k & 1) == 0)
            return;
        FloodBlocks::Slot *slot = blocks.acrossFace(home, d);
        if (slot->data == nullptr)
            return;
        MapNode *at = &slot->data[j];
        const u8 light2 = at->getLight(bank);
        if (light2 > brighter[k]) {
            blocks.addToFrontier(next, slot, j);
            FloodBlocks::markModified(slot, modified_blocks);
        } else if (light2 < newlight[k] && at->lightPropagates()) {
            at->setLight(bank, newlight[k]);
            slot->block->setChangedFlag();
            blocks.addRaisedToFrontier(next, slot, j);
            FloodBlocks::markModified(slot, modified_blocks);
        }
    };
    // Along X within the row: the raises update light, which the visits towards -X then read.
    auto alongRow = [&](u32 from, u32 b, u32 dk, s32 s) {
        b &= from;
        dk &= from & (s > 0 ? (u32)passes >> 1 : (u32)passes << 1) & ~b;
        for (u32 r = dk; r != 0; r &= r - 1) {
            const u32 k = (u32)__builtin_ctz(r);
            light[k + s] = newlight[k];
        }
        apply(home, (u32)(i0 + s), b, dk);
        const u32 to = s > 0 ? (b | dk) << 1 : (b | dk) >> 1;
        if (to != 0) {
            blocks.addRowToFrontier(next, home, i0, (u16)to);
            FloodBlocks::unsettleRow(home, i0, (u16)(s > 0 ? dk << 1 : dk >> 1));
        }
    };
    // In the neighbour order +Z, +Y, +X, -Z, -Y, -X.
    acrossRows(0, z < last, SZ);
    acrossRows(1, y < last, SY);
    alongRow(row & 0x7fffu, bright, darker, 1);
    acrossX(2, last, i0);
    acrossRows(3, z > 0, -SZ);
    acrossRows(4, y > 0, -SY);
    along[0] = 0;
    for (u32 k = 1; k < MAP_BLOCKSIZE; k++)
        along[k] = light[k - 1];
    compare(along, bright, darker);
    alongRow(row & 0xfffeu, bright, darker, -1);
    acrossX(5, 0, i0 + last);
    return true;
}

// One pass of the lighting flood: every node of frontier f, collecting the next frontier in the other one.
//
// The pass visits the frontier's blocks in key order and each block's nodes in index order, where the
// flood once visited all its nodes in key order. The result is the same: visiting a node reads its own
// light and reads and raises only its six neighbours (a raise takes the larger light; whether a neighbour
// joins the next frontier or is marked depends only on its light and the visited node's, and the next
// frontier and modified_blocks are sets). So two nodes of a frontier that are not neighbours can be
// visited in either order with the same effect, whether or not they share a neighbour; and of two
// neighbours, the one lower in X, Y or Z comes first in both orders (the lower block first, or the lower
// index within a block). Both orders keep every pair that does not commute in place, so they end alike.
//
// The bank is a template argument, so that reading and writing light needs no test of it; neighbours are
// found by their index (the block's size is a power of two, so the steps along X, Y and Z are 1, 16 and
// 256), with the block across a face looked up only at that face.
template <LightBank bank>
void spreadPass(FloodBlocks &blocks, u32 f, std::map<v3s16, MapBlock *> &modified_blocks) {
    std::vector<FloodBlocks::Slot *> &list = blocks.frontier(f);
    std::sort(list.begin(), list.end(), [](const FloodBlocks::Slot *a, const FloodBlocks::Slot *b) {
        return posKey(a->blockpos) < posKey(b->blockpos);
    });
    const u32 next = f ^ 1;
    const u32 last = MAP_BLOCKSIZE - 1;
    const s32 SY = MAP_BLOCKSIZE, SZ = MAP_BLOCKSIZE * MAP_BLOCKSIZE; // index steps
    for (FloodBlocks::Slot *home : list) {
        home->listed[f] = false;
        u16(*rows)[MAP_BLOCKSIZE] = home->frontier[f];
        MapNode *data = home->data;
        // Only the rows holding nodes are visited, in the same order. The pass adds only to the next
        // frontier, so the rows of this one are known before it starts.
        for (u32 z = 0; z < MAP_BLOCKSIZE; z++) {
            u32 with_nodes = home->frontier_rows[f][z];
            home->frontier_rows[f][z] = 0;
            for (; with_nodes != 0; with_nodes &= with_nodes - 1) {
                const u32 y = (u32)__builtin_ctz(with_nodes);
                // A node visited before whose light has not been raised since is left out: its visit
                // raises nothing (its neighbours hold at least its light less one since then, lights only
                // rise in the flood, and whether light passes a node does not change), and the brighter
                // neighbours it would add were added then, or raised since, and so have been visited
                // since or are in a frontier, or left out alike, up to the brightest of them.
                u32 row = rows[z][y] & ~home->settled[z][y];
                home->settled[z][y] |= rows[z][y];
                rows[z][y] = 0;
                if (row == 0)
                    continue;
                // Rows of three nodes or more are visited all at once.
                const u32 but_lowest = row & (row - 1);
                if ((but_lowest & (but_lowest - 1)) != 0 &&
                    spreadRow<bank>(blocks, home, y, z, (u16)row, next, modified_blocks))
                    continue;
                for (; row != 0; row &= row - 1) {
                    const u32 x = (u32)__builtin_ctz(row);
                    const u32 i = z * SZ + y * SY + x;
                    const u8 oldlight = data[i].getLight(bank);
                    const u8 newlight = diminish_light(oldlight);
                    const u8 brighter = undiminish_light(oldlight);
                    auto visit = [&](FloodBlocks::Slot *slot, u32 j) {
                        MapNode *at = &slot->data[j];
                        const u8 light2 = at->getLight(bank);
                        if (light2 > brighter) {
                            // Brighter than this node could make it: it spreads back on its turn.
                            blocks.addToFrontier(next, slot, j);
                            FloodBlocks::markModified(slot, modified_blocks);
                        } else if (light2 < newlight && at->lightPropagates()) {
                            at->setLight(bank, newlight);
                            slot->block->setChangedFlag();
                            blocks.addRaisedToFrontier(next, slot, j);
                            FloodBlocks::markModified(slot, modified_blocks);
                        }
                    };
                    // The neighbour of direction d at index step s, in the block or across its face (where
                    // the index wraps by 15 steps back).
                    auto step = [&](u32 d, bool inside, s32 s) {
                        if (inside) {
                            visit(home, (u32)(i + s));
                            return;
                        }
                        FloodBlocks::Slot *other = blocks.acrossFace(home, d);
                        if (other->data != nullptr)
                            visit(other, (u32)(i - (s32)last * s));
                    };
                    // In the neighbour order +Z, +Y, +X, -Z, -Y, -X.
                    step(0, z < last, SZ);
                    step(1, y < last, SY);
                    step(2, x < last, 1);
                    step(3, z > 0, -SZ);
                    step(4, y > 0, -SY);
                    step(5, x > 0, -1);
                }
            }
        }
    }
    list.clear();
}

// The whole lighting flood from frontier 0 (emptied on the way).
void spreadFlood(FloodBlocks &blocks, LightBank bank, std::map<v3s16, MapBlock *> &modified_blocks) {
    for (u32 f = 0; !blocks.frontier(f).empty(); f ^= 1)
        if (bank == LIGHTBANK_DAY)
            spreadPass<LIGHTBANK_DAY>(blocks, f, modified_blocks);
        else
            spreadPass<LIGHTBANK_NIGHT>(blocks, f, modified_blocks);
}

// The surface of a block's nodes (the nodes on its six faces) before relighting: bit x of dark[z][y] for
// every surface node (x, y, z) of light 0 in the bank, and an unlight entry for every other one, appended
// in key order (x, then y, then z) to unlight. The rows of 16 nodes on the faces across Z and Y are read
// a row at a time, the two ends of the other rows node by node.
void recordSurface(const MapNode *data, LightBank bank, v3s16 pos_relative,
                   u16 (&dark)[MAP_BLOCKSIZE][MAP_BLOCKSIZE], UnlightSet &unlight) {
    const u32 last = MAP_BLOCKSIZE - 1;
    const u16 ends = (u16)(1u | 1u << last);
    u16 face_rows[MAP_BLOCKSIZE]; // [z] bit y
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        face_rows[z] = z == 0 || z == last ? (u16)0xffff : ends;
    u16 enough[MAP_BLOCKSIZE][MAP_BLOCKSIZE], passes[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
        sunlit[MAP_BLOCKSIZE][MAP_BLOCKSIZE], lit[MAP_BLOCKSIZE][MAP_BLOCKSIZE]; // [z][y] bit x
    MapBlock::lightBitsOfRows(data, face_rows, bank, enough, passes, sunlit, lit);
    u16 lit_along_z[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}; // [x][y] bit z: a lit surface node
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++) {
            u16 row_lit;
            if ((face_rows[z] >> y & 1) != 0) {
                row_lit = lit[z][y];
                dark[z][y] = (u16)~row_lit;
            } else {
                const MapNode *row = data + MapBlock::index(v3s16(0, (s16)y, (s16)z));
                row_lit = (u16)((row[0].getLight(bank) != 0) | (row[last].getLight(bank) != 0) << last);
                dark[z][y] = (u16)(ends & ~row_lit);
            }
            for (u32 row = row_lit; row != 0; row &= row - 1)
                lit_along_z[__builtin_ctz(row)][y] |= (u16)(1u << z);
        }
    // Within the block a key is the key of its node (0,0,0) plus the offsets in their fields.
    const PosKey base = posKey(pos_relative);
    for (u32 x = 0; x < MAP_BLOCKSIZE; x++)
        for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
            for (u32 row = lit_along_z[x][y]; row != 0; row &= row - 1) {
                const u32 z = (u32)__builtin_ctz(row);
                const u8 oldlight = data[MapBlock::index(v3s16((s16)x, (s16)y, (s16)z))].getLight(bank);
                unlight.push_back((base + ((u64)x << 32) + ((u64)y << 16) + z) << 8 | oldlight);
            }
}

void updateDayNightDiffs(std::map<v3s16, MapBlock *> &modified_blocks) {
    for (auto &i : modified_blocks)
        i.second->updateDayNightDiff();
}

} // namespace

void Map::unspreadLight(LightBank bank, std::map<v3s16, u8> &from_nodes, std::map<v3s16, bool> &light_sources,
                        std::map<v3s16, MapBlock *> &modified_blocks) {
    UnlightSet from;
    from.reserve(from_nodes.size());
    for (const auto &i : from_nodes)
        from.push_back(unlightEntry(i.first, i.second));
    KeySet sources;
    FloodBlocks blocks(*this);
    unspreadFlood(
        blocks, bank, from, [&](FloodBlocks::Slot *, v3s16 p) { sources.push_back(posKey(p)); },
        modified_blocks);
    makeKeySet(sources);
    auto hint = light_sources.begin();
    for (PosKey key : sources)
        hint = std::next(light_sources.insert(hint, std::make_pair(keyPos(key), true)));
}

void Map::unLightNeighbors(LightBank bank, v3s16 pos, u8 lightwas, std::map<v3s16, bool> &light_sources,
                           std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, u8> from_nodes;
    from_nodes.insert(std::make_pair(pos, lightwas));
    unspreadLight(bank, from_nodes, light_sources, modified_blocks);
}

void Map::spreadLight(LightBank bank, std::map<v3s16, bool> &from_nodes,
                      std::map<v3s16, MapBlock *> &modified_blocks) {
    // from_nodes is only read: the same sources may serve the other bank next. Those outside blocks with
    // nodes light nothing.
    FloodBlocks blocks(*this);
    for (const auto &i : from_nodes) {
        FloodBlocks::Slot *slot = blocks.blockOf(i.first);
        if (slot->data != nullptr) {
            const v3s16 rel = i.first - slot->base;
            blocks.addToFrontier(0, slot, rel.X, rel.Y, rel.Z);
        }
    }
    spreadFlood(blocks, bank, modified_blocks);
}

void Map::lightNeighbors(LightBank bank, v3s16 pos, std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, bool> from_nodes;
    from_nodes.insert(std::make_pair(pos, true));
    spreadLight(bank, from_nodes, modified_blocks);
}

v3s16 Map::getBrightestNeighbour(LightBank bank, v3s16 p) {
    u8 brightest_light = 0;
    v3s16 brightest_pos(0, 0, 0);
    bool found_something = false;
    for (const v3s16 &dir : g_light_dirs) {
        v3s16 n2p = p + dir;
        MapNode n2;
        try {
            n2 = getNode(n2p);
        } catch (InvalidPositionException &) {
            continue;
        }
        if (!found_something || n2.getLight(bank) > brightest_light) {
            brightest_light = n2.getLight(bank);
            brightest_pos = n2p;
            found_something = true;
        }
    }
    if (!found_something)
        throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
    return brightest_pos;
}

s16 Map::propagateSunlight(v3s16 start, std::map<v3s16, MapBlock *> &modified_blocks) {
    // Counted wider than a coordinate so that the bottom of the coordinate range ends the column.
    s32 y = start.Y;
    for (; y >= -32768; y--) {
        v3s16 pos(start.X, (s16)y, start.Z);
        v3s16 blockpos = getNodeBlockPos(pos);
        MapBlock *block;
        try {
            block = getBlockNoCreate(blockpos);
        } catch (InvalidPositionException &) {
            break;
        }
        v3s16 relpos = pos - blockpos * MAP_BLOCKSIZE;
        // A dummy block throws here, ending the call.
        MapNode n = block->getNode(relpos);
        if (!n.sunlightPropagates())
            break;
        n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
        block->setNode(relpos, n);
        modified_blocks.insert(std::make_pair(blockpos, block));
    }
    return (s16)(y + 1);
}

void Map::updateLighting(LightBank bank, std::map<v3s16, MapBlock *> &a_blocks,
                         std::map<v3s16, MapBlock *> &modified_blocks) {
    if (bank != LIGHTBANK_DAY && bank != LIGHTBANK_NIGHT)
        ASSERT(0);
    // The unlight set is gathered as a plain list and made a set once, before the floods: it keeps the
    // first light recorded for a position, as the ordered map it stands for would (a block relit twice
    // records its surface twice). The sources only matter as a set.
    // One block cache serves the whole relighting; it also holds the first sources as bitmaps.
    FloodBlocks blocks(*this);
    UnlightSet unlight_from;

    for (auto &i : a_blocks) {
        MapBlock *block = i.second;
        for (;;) {
            if (block->isDummy())
                break;
            v3s16 pos = block->getPos();
            v3s16 pos_relative = block->getPosRelative();
            modified_blocks.insert(std::make_pair(pos, block));

            // The surface keeps its old light for unlighting what it lit outside; it is recorded in key
            // order (x, then y, then z), so that a single block's unlight set needs no sorting. The block
            // has nodes, so every in-block access would succeed: the nodes are worked on in place.
            // A block relit again in the same call records nothing: the first light recorded for a
            // position is the one kept. Surface nodes that were dark unlight nothing and only make their
            // neighbours sources; those are added at once.
            MapNode *data = block->getData();
            FloodBlocks::Slot *slot = blocks.blockOf(pos_relative);
            if (!slot->surface_recorded) {
                slot->surface_recorded = true;
                u16 dark[MAP_BLOCKSIZE][MAP_BLOCKSIZE]; // [z][y] bit x
                recordSurface(data, bank, pos_relative, dark, unlight_from);
                blocks.addSourcesAround(slot, dark);
            }
            // Then the bank is cleared. A light source anywhere in the block lights it again; the
            // unlighting from the surface reaches only those next to it.
            u16 torches[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}, passes[MAP_BLOCKSIZE][MAP_BLOCKSIZE]; // [z][y] bit x
            block->clearLight(bank, torches, passes);
            blocks.clearedRows(slot);
            memcpy(slot->cleared_passes, passes, sizeof passes);
            memset(slot->cleared_sunlit, 0, sizeof passes);
            blocks.addSources(slot, torches);
            u32 any_torch = 0;
            for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
                for (u32 y = 0; y < MAP_BLOCKSIZE; y++)
                    any_torch |= torches[z][y];
            slot->cleared_without_torches = any_torch == 0;
            block->setChangedFlag();

            if (bank == LIGHTBANK_NIGHT)
                break;
            // The sunlight of the block; when the block below no longer agrees with it, relight that one
            // too.
            u16 sunlit[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {}; // [z][y] bit x
            bool below_agrees = block->propagateSunlight(sunlit);
            memcpy(slot->cleared_sunlit, sunlit, sizeof sunlit);
            blocks.addSources(slot, sunlit);
            if (below_agrees)
                break;
            pos.Y--;
            block = getBlockNoCreateNoEx(pos);
            if (block == nullptr)
                ASSERT(0);
        }
    }

    makeUnlightSet(unlight_from);
    unspreadFlood(
        blocks, bank, unlight_from, [&](FloodBlocks::Slot *slot, v3s16 p) { blocks.addSource(slot, p); },
        modified_blocks);
    // The sources are only spread from: idle ones are left out.
    blocks.takeSources(bank, 0);
    spreadFlood(blocks, bank, modified_blocks);
}

void Map::updateLighting(std::map<v3s16, MapBlock *> &a_blocks,
                         std::map<v3s16, MapBlock *> &modified_blocks) {
    updateLighting(LIGHTBANK_DAY, a_blocks, modified_blocks);
    updateLighting(LIGHTBANK_NIGHT, a_blocks, modified_blocks);
    updateDayNightDiffs(modified_blocks);
}

void Map::addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks) {
    v3s16 toppos = p + v3s16(0, 1, 0);
    v3s16 bottompos = p + v3s16(0, -1, 0);

    // Without a readable node above, the node is taken to stand in sunlight.
    bool node_under_sunlight = true;
    try {
        if (getNode(toppos).getLight(LIGHTBANK_DAY) != LIGHT_SUN)
            node_under_sunlight = false;
    } catch (InvalidPositionException &) {
    }

    // Anything but a torch turns the grass under it into mud.
    if (n.d != CONTENT_TORCH) {
        try {
            MapNode bottomnode = getNode(bottompos);
            if (bottomnode.d == CONTENT_GRASS || bottomnode.d == CONTENT_GRASS_FOOTSTEPS) {
                bottomnode.d = CONTENT_MUD;
                setNode(bottompos, bottomnode);
            }
        } catch (InvalidPositionException &) {
        }
    }

    std::map<v3s16, bool> light_sources;
    for (LightBank bank : g_light_banks) {
        u8 lightwas = getNode(p).getLight(bank);
        v3s16 blockpos = getNodeBlockPos(p);
        MapBlock *block = getBlockNoCreate(blockpos);
        ASSERT(block != nullptr);
        modified_blocks.insert(std::make_pair(blockpos, block));
        // Darken what the old node lit; the brighter border becomes a source for relighting.
        unLightNeighbors(bank, p, lightwas, light_sources, modified_blocks);
        n.setLight(bank, 0);
    }
    setNode(p, n);

    // The sunlight that fell through p no longer reaches the nodes under it.
    if (node_under_sunlight) {
        for (s32 y = p.Y - 1; y >= -32768; y--) {
            v3s16 n2pos(p.X, (s16)y, p.Z);
            MapNode n2;
            try {
                n2 = getNode(n2pos);
            } catch (InvalidPositionException &) {
                break;
            }
            if (n2.getLight(LIGHTBANK_DAY) != LIGHT_SUN)
                break;
            unLightNeighbors(LIGHTBANK_DAY, n2pos, LIGHT_SUN, light_sources, modified_blocks);
            n2.setLight(LIGHTBANK_DAY, 0);
            setNode(n2pos, n2);
        }
    }

    for (LightBank bank : g_light_banks)
        spreadLight(bank, light_sources, modified_blocks);

    updateDayNightDiffs(modified_blocks);
}

void Map::removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks) {
    v3s16 toppos = p + v3s16(0, 1, 0);

    bool node_under_sunlight = true;
    try {
        if (getNode(toppos).getLight(LIGHTBANK_DAY) != LIGHT_SUN)
            node_under_sunlight = false;
    } catch (InvalidPositionException &) {
    }

    std::map<v3s16, bool> light_sources;
    // In case the node gave light of its own.
    for (LightBank bank : g_light_banks)
        unLightNeighbors(bank, p, getNode(p).getLight(bank), light_sources, modified_blocks);

    MapNode air(CONTENT_AIR, 0, 0);
    setNode(p, air);

    for (LightBank bank : g_light_banks)
        spreadLight(bank, light_sources, modified_blocks);

    v3s16 blockpos = getNodeBlockPos(p);
    MapBlock *block = getBlockNoCreate(blockpos);
    ASSERT(block != nullptr);
    modified_blocks.insert(std::make_pair(blockpos, block));

    if (node_under_sunlight) {
        // Sunlight falls through the opened node; the lit column then lights its sides.
        s16 ybottom = propagateSunlight(p, modified_blocks);
        for (s32 y = p.Y; y >= ybottom; y--)
            lightNeighbors(LIGHTBANK_DAY, v3s16(p.X, (s16)y, p.Z), modified_blocks);
    } else {
        MapNode n = getNode(p);
        n.setLight(LIGHTBANK_DAY, 0);
        setNode(p, n);
    }

    for (LightBank bank : g_light_banks) {
        v3s16 n2p = getBrightestNeighbour(bank, p);
        try {
            getNode(n2p);
        } catch (InvalidPositionException &) {
            continue;
        }
        lightNeighbors(bank, n2p, modified_blocks);
    }

    updateDayNightDiffs(modified_blocks);
}
