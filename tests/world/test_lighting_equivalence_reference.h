// The map's lighting as it was before its fast paths: a frozen copy, kept only as the reference against
// which the equivalence test checks the map's own lighting (same node data, same modified_blocks, same
// exceptions). It works through the public node and block access only, and carries its own copy of the
// block's sunlight pass, so that changes there are checked too.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/debug.h"
#include "common/utility.h"
#include "world/map.h"

namespace frozen_lighting {

// The six face neighbours. The order matters in getBrightestNeighbour, which keeps the first of
// equally bright nodes.
const v3s16 g_dirs[6] = {v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
                         v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0)};
const LightBank g_banks[2] = {LIGHTBANK_DAY, LIGHTBANK_NIGHT};

// Gives the brightest level a neighbour may have without being able to raise a node of this level:
// for light 5 that is 6, so a neighbour at 7 counts as a source for it in spreadPass. 0 and
// LIGHT_MAX come back unchanged.
inline u8 undiminish(u8 light) {
    if (light == 0 || light == LIGHT_MAX)
        return light;
    return light + 1;
}

// Remembers the block of the last successful look-up, since neighbouring nodes mostly share one.
// It holds a plain pointer, so it must not outlive a change to which blocks the map holds; each
// pass makes its own.
struct BlockCache {
    explicit BlockCache(Map &map) : map(map) {}
    bool fetch(v3s16 blockpos) {
        // The null test is needed because blockpos_last says nothing before the first successful
        // look-up.
        if (block != nullptr && blockpos == blockpos_last)
            return true;
        MapBlock *found = map.getBlockNoCreateNoEx(blockpos);
        // A failed look-up leaves the remembered block in place, so stepping over the edge of the
        // loaded area and back costs no new search for it.
        if (found == nullptr)
            return false;
        block = found;
        blockpos_last = blockpos;
        // The new block may not be in modified_blocks yet. If it is, the later insert leaves the
        // existing entry alone.
        in_modified = false;
        return true;
    }
    // On true, block holds p and relpos is p inside it: node X = -1 is in block -1 and gives -1 +
    // 16 = 15. On false relpos is not written, and block may be a dummy or an unrelated block, so
    // callers must skip the node.
    bool holdNode(v3s16 p, v3s16 &relpos) {
        v3s16 blockpos = getNodeBlockPos(p);
        if (!fetch(blockpos) || block->isDummy())
            return false;
        relpos = p - blockpos * MAP_BLOCKSIZE;
        return true;
    }
    // Records the block of the latest fetch, so it has to be called before holdNode moves on to
    // the next neighbour.
    void markModified(std::map<v3s16, MapBlock *> &modified_blocks) {
        if (in_modified)
            return;
        modified_blocks.insert(std::make_pair(blockpos_last, block));
        in_modified = true;
    }
    Map &map;
    MapBlock *block = nullptr;
    v3s16 blockpos_last;
    bool in_modified = false;
};

// The nodes of one pass with a value for each. It is filled by appending, so it may be unsorted
// and hold duplicates until makeOrderedSet has run.
template <typename T> using Frontier = std::vector<std::pair<v3s16, T>>;

// Leaves the list as inserting its entries one by one into a std::map would: sorted by position,
// with the first entry winning. (p,7), (q,3), (p,5) keeps p with 7. The sort must be stable for
// that, and std::unique needs equal positions side by side.
template <typename T> void makeOrderedSet(Frontier<T> &frontier) {
    auto less = [](const std::pair<v3s16, T> &a, const std::pair<v3s16, T> &b) { return a.first < b.first; };
    auto same = [](const std::pair<v3s16, T> &a, const std::pair<v3s16, T> &b) { return a.first == b.first; };
    std::stable_sort(frontier.begin(), frontier.end(), less);
    frontier.erase(std::unique(frontier.begin(), frontier.end(), same), frontier.end());
}

// Takes light away one step outwards. Each entry of from is a node with the light it used to have.
// A darker neighbour may have got its light from there, so it is zeroed and queued with its old
// level; one at least as bright is a source for the later spreading. With oldlight 10, a neighbour
// at 9 is zeroed and queued, one at 10 becomes a source, and one at 0 is left alone.
template <typename Range>
void unspreadPass(Map &map, LightBank bank, const Range &from, Frontier<u8> &unlighted_nodes,
                  std::map<v3s16, bool> &light_sources, std::map<v3s16, MapBlock *> &modified_blocks) {
    BlockCache cache(map);
    Frontier<bool> new_sources;
    for (const auto &j : from) {
        v3s16 pos = j.first;
        u8 oldlight = j.second;
        v3s16 relpos;
        // The starting node has to exist too, though only its position is used; relpos is
        // overwritten for each neighbour.
        if (!cache.holdNode(pos, relpos))
            continue;
        for (const v3s16 &dir : g_dirs) {
            v3s16 n2pos = pos + dir;
            if (!cache.holdNode(n2pos, relpos))
                continue;
            MapNode n2 = cache.block->getNode(relpos);
            u8 light2 = n2.getLight(bank);
            bool changed = false;
            if (light2 < oldlight) {
                // Skipping dark nodes is what ends the unspreading: a node is queued only when its
                // light drops from above zero to zero.
                if (n2.lightPropagates() && light2 != 0) {
                    n2.setLight(bank, 0);
                    cache.block->setNode(relpos, n2);
                    unlighted_nodes.emplace_back(n2pos, light2);
                    changed = true;
                }
            } else {
                // With oldlight 0 no neighbour can be darker, so each one that can be reached
                // lands here.
                new_sources.emplace_back(n2pos, true);
            }
            if (changed)
                cache.markModified(modified_blocks);
        }
    }
    makeOrderedSet(new_sources);
    // Positions already in light_sources stay, so the set can be gathered over several calls.
    for (const auto &source : new_sources)
        light_sources.insert(source);
}

// Carries light one step outwards from the nodes of from. Only their positions count; the bool
// beside them is not read.
template <typename Range>
void spreadPass(Map &map, LightBank bank, const Range &from, Frontier<bool> &lighted_nodes,
                std::map<v3s16, MapBlock *> &modified_blocks) {
    BlockCache cache(map);
    for (const auto &j : from) {
        v3s16 pos = j.first;
        v3s16 relpos;
        if (!cache.holdNode(pos, relpos))
            continue;
        // The level is read now, not when the node was queued, so a node raised earlier in this
        // pass spreads its new light, and a source that was zeroed meanwhile spreads none.
        u8 oldlight = cache.block->getNode(relpos).getLight(bank);
        u8 newlight = diminish_light(oldlight);
        for (const v3s16 &dir : g_dirs) {
            v3s16 n2pos = pos + dir;
            if (!cache.holdNode(n2pos, relpos))
                continue;
            MapNode n2 = cache.block->getNode(relpos);
            u8 light2 = n2.getLight(bank);
            bool changed = false;
            // The neighbour is too bright to be lit from here; it should light this node instead.
            // It is queued unchanged and does so in the next pass. Its block counts as modified
            // although no node was written, and modified_blocks must match in this as well.
            if (light2 > undiminish(oldlight)) {
                lighted_nodes.emplace_back(n2pos, true);
                changed = true;
            }
            // Light only rises here, and a node that already has newlight is not queued again, so
            // the spreading comes to an end.
            if (light2 < newlight && n2.lightPropagates()) {
                n2.setLight(bank, newlight);
                cache.block->setNode(relpos, n2);
                lighted_nodes.emplace_back(n2pos, true);
                changed = true;
            }
            if (changed)
                cache.markModified(modified_blocks);
        }
    }
}

// To be called once the light of both banks is final, as the flags are computed from the nodes as
// they stand.
inline void updateDayNightDiffs(std::map<v3s16, MapBlock *> &modified_blocks) {
    for (auto &i : modified_blocks)
        i.second->updateDayNightDiff();
}

// Repeats unspreadPass ring by ring until no node loses light. Afterwards the area is dark and
// light_sources holds the brighter nodes around it, from which spreadLight must fill it again. The
// starting nodes are not zeroed for being in from_nodes; the callers see to their light.
inline void unspreadLight(Map &map, LightBank bank, std::map<v3s16, u8> &from_nodes,
                          std::map<v3s16, bool> &light_sources,
                          std::map<v3s16, MapBlock *> &modified_blocks) {
    Frontier<u8> current, next;
    unspreadPass(map, bank, from_nodes, next, light_sources, modified_blocks);
    while (!next.empty()) {
        makeOrderedSet(next);
        // The swap hands the finished ring to current and reuses the older buffer, which still
        // holds the previous ring and so must be cleared.
        current.swap(next);
        next.clear();
        unspreadPass(map, bank, current, next, light_sources, modified_blocks);
    }
}

// Removes the light that pos gave when its level was lightwas. The node at pos may still have that
// light, and can then end up in light_sources itself.
inline void unLightNeighbors(Map &map, LightBank bank, v3s16 pos, u8 lightwas,
                             std::map<v3s16, bool> &light_sources,
                             std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, u8> from_nodes;
    from_nodes.insert(std::make_pair(pos, lightwas));
    unspreadLight(map, bank, from_nodes, light_sources, modified_blocks);
}

// Repeats spreadPass until nothing more brightens. from_nodes gives positions only, so one set
// serves both banks, each pass reading the light of its own bank.
inline void spreadLight(Map &map, LightBank bank, std::map<v3s16, bool> &from_nodes,
                        std::map<v3s16, MapBlock *> &modified_blocks) {
    Frontier<bool> current, next;
    spreadPass(map, bank, from_nodes, next, modified_blocks);
    while (!next.empty()) {
        makeOrderedSet(next);
        current.swap(next);
        next.clear();
        spreadPass(map, bank, current, next, modified_blocks);
    }
}

// Spreads from pos, but also works inwards: a neighbour much brighter than pos is queued by
// spreadPass and then lights pos.
inline void lightNeighbors(Map &map, LightBank bank, v3s16 pos,
                           std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, bool> from_nodes;
    from_nodes.insert(std::make_pair(pos, true));
    spreadLight(map, bank, from_nodes, modified_blocks);
}

// Positions that cannot be read are skipped, and if none can be read it throws. found_something
// lets an existing but dark neighbour be returned rather than the initial (0,0,0).
inline v3s16 getBrightestNeighbour(Map &map, LightBank bank, v3s16 p) {
    u8 brightest_light = 0;
    v3s16 brightest_pos(0, 0, 0);
    bool found_something = false;
    for (const v3s16 &dir : g_dirs) {
        v3s16 n2p = p + dir;
        MapNode n2;
        try {
            n2 = map.getNode(n2p);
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

// Fills the column from start downwards with sunlight and returns the lowest Y it lit. From Y = 10
// with a blocking node at 7, it lights 10, 9 and 8 and returns 8. If start itself blocks, the
// result is start.Y + 1, which makes a loop from start.Y down to it empty.
inline s16 propagateSunlight(Map &map, v3s16 start, std::map<v3s16, MapBlock *> &modified_blocks) {
    // Wider than a coordinate, because an s16 would wrap below -32768 and the loop would not end.
    s32 y = start.Y;
    for (; y >= -32768; y--) {
        v3s16 pos(start.X, (s16)y, start.Z);
        v3s16 blockpos = getNodeBlockPos(pos);
        MapBlock *block;
        try {
            block = map.getBlockNoCreate(blockpos);
        } catch (InvalidPositionException &) {
            break;
        }
        v3s16 relpos = pos - blockpos * MAP_BLOCKSIZE;
        MapNode n = block->getNode(relpos);
        if (!n.sunlightPropagates())
            break;
        n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
        block->setNode(relpos, n);
        modified_blocks.insert(std::make_pair(blockpos, block));
    }
    return (s16)(y + 1);
}

// MapBlock::propagateSunlight as it was.
inline bool blockPropagateSunlight(MapBlock *block, std::map<v3s16, bool> &light_sources) {
    if (block->isDummy())
        return true;
    MapNode *data = block->getData();
    bool block_below_is_valid = true;
    v3s16 pos_relative = block->getPosRelative();
    for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
            bool no_sunlight = false;
            try {
                // Y = MAP_BLOCKSIZE is the lowest node of the block above. When that cannot be
                // read, the underground flag decides whether the column starts in sunlight.
                MapNode n = block->getNodeParent(v3s16(x, MAP_BLOCKSIZE, z));
                no_sunlight = n.getLight(LIGHTBANK_DAY) != LIGHT_SUN;
            } catch (InvalidPositionException &) {
                no_sunlight = block->getIsUnderground();
            }
            s16 y = MAP_BLOCKSIZE - 1;
            if (!no_sunlight) {
                for (; y >= 0; y--) {
                    MapNode &n = data[MapBlock::index(v3s16(x, y, z))];
                    if (!n.sunlightPropagates())
                        break;
                    n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
                    // Each sunlit node becomes a source, so that spreadLight carries the light
                    // sideways into shaded places.
                    light_sources.insert(std::make_pair(pos_relative + v3s16(x, y, z), true));
                }
            }
            // y is -1 here only if sunlight passed the whole column. This must be taken before the
            // next loop, which can also run down to -1.
            bool sunlight_should_go_down = (y == -1);
            // Clears day light below the point where the sunlight stopped, through nodes that pass
            // light, up to the first that does not.
            for (; y >= 0; y--) {
                MapNode &n = data[MapBlock::index(v3s16(x, y, z))];
                if (!n.lightPropagates())
                    break;
                n.setLight(LIGHTBANK_DAY, 0);
            }
            // Compares the node below with what this column now sends down. A mismatch, either
            // way, means the block below needs a new pass too. One is enough, so later columns
            // skip the check; a missing node below is no mismatch.
            if (block_below_is_valid) {
                try {
                    MapNode n = block->getNodeParent(v3s16(x, -1, z));
                    if (n.lightPropagates()) {
                        bool sunlit = n.getLight(LIGHTBANK_DAY) == LIGHT_SUN;
                        if (sunlit != sunlight_should_go_down)
                            block_below_is_valid = false;
                    }
                } catch (InvalidPositionException &) {
                }
            }
        }
    }
    return block_below_is_valid;
}

// Relights whole blocks in one bank: darkens them, lets sunlight in from above, takes back the
// light they had given to their surroundings, then spreads from all sources found.
inline void updateLighting(Map &map, LightBank bank, std::map<v3s16, MapBlock *> &a_blocks,
                           std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, bool> light_sources;
    std::map<v3s16, u8> unlight_from;
    for (auto &i : a_blocks) {
        MapBlock *block = i.second;
        // Goes down from the given block for as long as the sunlight reaching the block below has
        // changed.
        for (;;) {
            if (block->isDummy())
                break;
            v3s16 pos = block->getPos();
            v3s16 pos_relative = block->getPosRelative();
            modified_blocks.insert(std::make_pair(pos, block));
            for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
                for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                    for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
                        v3s16 p(x, y, z);
                        MapNode n = block->getNode(p);
                        u8 oldlight = n.getLight(bank);
                        n.setLight(bank, 0);
                        block->setNode(p, n);
                        // Only border nodes can have lit nodes outside the block; the inside is
                        // zeroed anyway. If a block is visited twice, insert keeps the light of
                        // the first visit, which is the one from before the relighting.
                        if (x == 0 || x == MAP_BLOCKSIZE - 1 || y == 0 || y == MAP_BLOCKSIZE - 1 || z == 0 ||
                            z == MAP_BLOCKSIZE - 1)
                            unlight_from.insert(std::make_pair(pos_relative + p, oldlight));
                        if (n.lightSource() != 0)
                            light_sources.insert(std::make_pair(pos_relative + p, true));
                    }
            // Sunlight belongs to the day bank, so the night bank has no reason to go on
            // downwards.
            if (bank == LIGHTBANK_NIGHT)
                break;
            if (blockPropagateSunlight(block, light_sources))
                break;
            pos.Y--;
            // The block below is there: blockPropagateSunlight returns false only after reading a
            // node of it.
            block = map.getBlockNoCreateNoEx(pos);
            if (block == nullptr)
                ASSERT(0);
        }
    }
    // Unspreading comes first, as it also adds the surrounding sources that spreadLight needs.
    unspreadLight(map, bank, unlight_from, light_sources, modified_blocks);
    spreadLight(map, bank, light_sources, modified_blocks);
}

inline void updateLighting(Map &map, std::map<v3s16, MapBlock *> &a_blocks,
                           std::map<v3s16, MapBlock *> &modified_blocks) {
    updateLighting(map, LIGHTBANK_DAY, a_blocks, modified_blocks);
    updateLighting(map, LIGHTBANK_NIGHT, a_blocks, modified_blocks);
    updateDayNightDiffs(modified_blocks);
}

// Places n at p and repairs the light around it. The block of p must exist, since getNode(p) is
// called outside any try and its exception goes to the caller.
inline void addNodeAndUpdate(Map &map, v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks) {
    v3s16 toppos = p + v3s16(0, 1, 0);
    v3s16 bottompos = p + v3s16(0, -1, 0);
    // Stays true when the node above cannot be read, so a missing block above counts as sunlight.
    bool node_under_sunlight = true;
    try {
        if (map.getNode(toppos).getLight(LIGHTBANK_DAY) != LIGHT_SUN)
            node_under_sunlight = false;
    } catch (InvalidPositionException &) {
    }
    if (n.d != CONTENT_TORCH) {
        try {
            MapNode bottomnode = map.getNode(bottompos);
            if (bottomnode.d == CONTENT_GRASS || bottomnode.d == CONTENT_GRASS_FOOTSTEPS) {
                bottomnode.d = CONTENT_MUD;
                map.setNode(bottompos, bottomnode);
            }
        } catch (InvalidPositionException &) {
        }
    }
    // Shared by both banks and by the shaded column below; the set holds positions, and each
    // bank's light is read when spreading.
    std::map<v3s16, bool> light_sources;
    for (LightBank bank : g_banks) {
        // Has to happen while the old node is in place, since its light tells which neighbours it
        // may have lit.
        u8 lightwas = map.getNode(p).getLight(bank);
        v3s16 blockpos = getNodeBlockPos(p);
        MapBlock *block = map.getBlockNoCreate(blockpos);
        modified_blocks.insert(std::make_pair(blockpos, block));
        unLightNeighbors(map, bank, p, lightwas, light_sources, modified_blocks);
        n.setLight(bank, 0);
    }
    map.setNode(p, n);
    if (node_under_sunlight) {
        // Takes the sunlight out of the column below p, down to the first node without it or the
        // first that is missing.
        for (s32 y = p.Y - 1; y >= -32768; y--) {
            v3s16 n2pos(p.X, (s16)y, p.Z);
            MapNode n2;
            try {
                n2 = map.getNode(n2pos);
            } catch (InvalidPositionException &) {
                break;
            }
            if (n2.getLight(LIGHTBANK_DAY) != LIGHT_SUN)
                break;
            // The sunlit node below is not darker than LIGHT_SUN, so it is noted as a source, but
            // the next step zeroes it before anything spreads.
            unLightNeighbors(map, LIGHTBANK_DAY, n2pos, LIGHT_SUN, light_sources, modified_blocks);
            n2.setLight(LIGHTBANK_DAY, 0);
            map.setNode(n2pos, n2);
        }
    }
    // Only now, with all old light gone, may light spread. Sources that are dark by now still
    // help: their brighter neighbours get queued and light them.
    for (LightBank bank : g_banks)
        spreadLight(map, bank, light_sources, modified_blocks);
    updateDayNightDiffs(modified_blocks);
}

inline void removeNodeAndUpdate(Map &map, v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks) {
    v3s16 toppos = p + v3s16(0, 1, 0);
    bool node_under_sunlight = true;
    try {
        if (map.getNode(toppos).getLight(LIGHTBANK_DAY) != LIGHT_SUN)
            node_under_sunlight = false;
    } catch (InvalidPositionException &) {
    }
    std::map<v3s16, bool> light_sources;
    // The old light must be read before air replaces the node.
    for (LightBank bank : g_banks)
        unLightNeighbors(map, bank, p, map.getNode(p).getLight(bank), light_sources, modified_blocks);
    MapNode air(CONTENT_AIR, 0, 0);
    // The air goes in dark in both banks and gets its light from the spreading that follows.
    map.setNode(p, air);
    for (LightBank bank : g_banks)
        spreadLight(map, bank, light_sources, modified_blocks);
    v3s16 blockpos = getNodeBlockPos(p);
    MapBlock *block = map.getBlockNoCreate(blockpos);
    modified_blocks.insert(std::make_pair(blockpos, block));
    if (node_under_sunlight) {
        s16 ybottom = propagateSunlight(map, p, modified_blocks);
        // Each node of the newly sunlit column lights its surroundings.
        for (s32 y = p.Y; y >= ybottom; y--)
            lightNeighbors(map, LIGHTBANK_DAY, v3s16(p.X, (s16)y, p.Z), modified_blocks);
    } else {
        // Without sunlight above, the day light at p is cleared and comes back from the brightest
        // neighbour below.
        MapNode n = map.getNode(p);
        n.setLight(LIGHTBANK_DAY, 0);
        map.setNode(p, n);
    }
    for (LightBank bank : g_banks) {
        // Spreading from the brightest neighbour brings light into the opened node.
        v3s16 n2p = getBrightestNeighbour(map, bank, p);
        try {
            map.getNode(n2p);
        } catch (InvalidPositionException &) {
            continue;
        }
        lightNeighbors(map, bank, n2p, modified_blocks);
    }
    updateDayNightDiffs(modified_blocks);
}

} // namespace frozen_lighting
