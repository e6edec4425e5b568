// The map's light: the flood that spreads light, the flood that removes it, the relighting of whole blocks
// and the local updates after one node is placed or removed.
//
// Both floods work frontier by frontier: every pass visits one ordered set of positions and collects the next
// set, so the work is a loop whose depth does not grow with the lit area.
#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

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

// The last block fetched by a flood pass. Consecutive positions of an ordered set mostly lie in one block,
// so a new block is looked up only when the block position changes. in_modified records whether the block
// now held has been added to modified_blocks since it was fetched. The last few block positions found
// missing are remembered too: lighting creates and deletes no blocks, so looking them up again within the
// pass would only fail again (and a failed look-up costs an exception).
struct FloodBlockCache {
    explicit FloodBlockCache(Map &map) : map(map) {}

    // True when the block at blockpos is held (it may be a dummy); false when it is missing, in which case
    // the block held before stays.
    bool fetch(v3s16 blockpos) {
        if (block != nullptr && blockpos == blockpos_last)
            return true;
        for (u32 i = 0; i < missing_count; i++)
            if (missing[i] == blockpos)
                return false;
        try {
            block = map.getBlockNoCreate(blockpos);
        } catch (InvalidPositionException &) {
            missing[missing_next] = blockpos;
            missing_next = (missing_next + 1) % MISSING_SLOTS;
            if (missing_count < MISSING_SLOTS)
                missing_count++;
            return false;
        }
        blockpos_last = blockpos;
        in_modified = false;
        return true;
    }

    // Fetches the block of world position p; true when it has nodes, with p's in-block position in relpos.
    bool holdNode(v3s16 p, v3s16 &relpos) {
        v3s16 blockpos = getNodeBlockPos(p);
        if (!fetch(blockpos) || block->isDummy())
            return false;
        relpos = p - blockpos * MAP_BLOCKSIZE;
        return true;
    }

    // Adds the block held to modified_blocks, once per fetch (an existing entry is kept).
    void markModified(std::map<v3s16, MapBlock *> &modified_blocks) {
        if (in_modified)
            return;
        modified_blocks.insert(std::make_pair(blockpos_last, block));
        in_modified = true;
    }

    static const u32 MISSING_SLOTS = 8;

    Map &map;
    MapBlock *block = nullptr;
    v3s16 blockpos_last;
    bool in_modified = false;
    v3s16 missing[MISSING_SLOTS];
    u32 missing_count = 0;
    u32 missing_next = 0;
};

// The next frontier of a flood, collected as a list and then made an ordered set: sorted by position, the
// first entry of each position kept (as inserting into an ordered map would).
template <typename T> using Frontier = std::vector<std::pair<v3s16, T>>;

template <typename T> void makeOrderedSet(Frontier<T> &frontier) {
    auto less = [](const std::pair<v3s16, T> &a, const std::pair<v3s16, T> &b) { return a.first < b.first; };
    auto same = [](const std::pair<v3s16, T> &a, const std::pair<v3s16, T> &b) { return a.first == b.first; };
    // Entries of a set of sources all carry true, so which duplicate stays does not matter there.
    if constexpr (std::is_same<T, bool>::value)
        std::sort(frontier.begin(), frontier.end(), less);
    else
        std::stable_sort(frontier.begin(), frontier.end(), less);
    frontier.erase(std::unique(frontier.begin(), frontier.end(), same), frontier.end());
}

// One pass of the unlighting flood over from (ascending positions with the light they had).
template <typename Range>
void unspreadPass(Map &map, LightBank bank, const Range &from, Frontier<u8> &unlighted_nodes,
                  std::map<v3s16, bool> &light_sources, std::map<v3s16, MapBlock *> &modified_blocks) {
    FloodBlockCache cache(map);
    // The flood never reads light_sources, so its new entries are collected and merged in order at the end.
    Frontier<bool> new_sources;
    for (const auto &j : from) {
        v3s16 pos = j.first;
        u8 oldlight = j.second;
        v3s16 relpos;
        if (!cache.holdNode(pos, relpos))
            continue;
        for (const v3s16 &dir : g_light_dirs) {
            v3s16 n2pos = pos + dir;
            if (!cache.holdNode(n2pos, relpos))
                continue;
            MapNode n2 = cache.block->getNode(relpos);
            u8 light2 = n2.getLight(bank);
            bool changed = false;
            if (light2 < oldlight) {
                if (n2.lightPropagates() && light2 != 0) {
                    n2.setLight(bank, 0);
                    cache.block->setNode(relpos, n2);
                    unlighted_nodes.emplace_back(n2pos, light2);
                    changed = true;
                }
            } else {
                // As bright as what was removed: it lights the emptied area again.
                new_sources.emplace_back(n2pos, true);
            }
            if (changed)
                cache.markModified(modified_blocks);
        }
    }
    makeOrderedSet(new_sources);
    auto hint = light_sources.begin();
    for (const auto &source : new_sources)
        hint = std::next(light_sources.insert(hint, source));
}

// One pass of the lighting flood over from (ascending positions).
template <typename Range>
void spreadPass(Map &map, LightBank bank, const Range &from, Frontier<bool> &lighted_nodes,
                std::map<v3s16, MapBlock *> &modified_blocks) {
    FloodBlockCache cache(map);
    for (const auto &j : from) {
        v3s16 pos = j.first;
        v3s16 relpos;
        if (!cache.holdNode(pos, relpos))
            continue;
        u8 oldlight = cache.block->getNode(relpos).getLight(bank);
        u8 newlight = diminish_light(oldlight);
        for (const v3s16 &dir : g_light_dirs) {
            v3s16 n2pos = pos + dir;
            if (!cache.holdNode(n2pos, relpos))
                continue;
            MapNode n2 = cache.block->getNode(relpos);
            u8 light2 = n2.getLight(bank);
            bool changed = false;
            // Brighter than this node could make it: it spreads back on its turn.
            if (light2 > undiminish_light(oldlight)) {
                lighted_nodes.emplace_back(n2pos, true);
                changed = true;
            }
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

void updateDayNightDiffs(std::map<v3s16, MapBlock *> &modified_blocks) {
    for (auto &i : modified_blocks)
        i.second->updateDayNightDiff();
}

} // namespace

void Map::unspreadLight(LightBank bank, std::map<v3s16, u8> &from_nodes, std::map<v3s16, bool> &light_sources,
                        std::map<v3s16, MapBlock *> &modified_blocks) {
    Frontier<u8> current, next;
    unspreadPass(*this, bank, from_nodes, next, light_sources, modified_blocks);
    while (!next.empty()) {
        makeOrderedSet(next);
        current.swap(next);
        next.clear();
        unspreadPass(*this, bank, current, next, light_sources, modified_blocks);
    }
}

void Map::unLightNeighbors(LightBank bank, v3s16 pos, u8 lightwas, std::map<v3s16, bool> &light_sources,
                           std::map<v3s16, MapBlock *> &modified_blocks) {
    std::map<v3s16, u8> from_nodes;
    from_nodes.insert(std::make_pair(pos, lightwas));
    unspreadLight(bank, from_nodes, light_sources, modified_blocks);
}

void Map::spreadLight(LightBank bank, std::map<v3s16, bool> &from_nodes,
                      std::map<v3s16, MapBlock *> &modified_blocks) {
    // from_nodes is only read: the same sources may serve the other bank next.
    Frontier<bool> current, next;
    spreadPass(*this, bank, from_nodes, next, modified_blocks);
    while (!next.empty()) {
        makeOrderedSet(next);
        current.swap(next);
        next.clear();
        spreadPass(*this, bank, current, next, modified_blocks);
    }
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
    std::map<v3s16, bool> light_sources;
    std::map<v3s16, u8> unlight_from;

    for (auto &i : a_blocks) {
        MapBlock *block = i.second;
        for (;;) {
            if (block->isDummy())
                break;
            v3s16 pos = block->getPos();
            v3s16 pos_relative = block->getPosRelative();
            modified_blocks.insert(std::make_pair(pos, block));

            // Clear the bank; the surface keeps its old light for unlighting what it lit outside.
            for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
                for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                    for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
                        v3s16 p(x, y, z);
                        try {
                            MapNode n = block->getNode(p);
                            u8 oldlight = n.getLight(bank);
                            n.setLight(bank, 0);
                            block->setNode(p, n);
                            if (x == 0 || x == MAP_BLOCKSIZE - 1 || y == 0 || y == MAP_BLOCKSIZE - 1 ||
                                z == 0 || z == MAP_BLOCKSIZE - 1)
                                unlight_from.insert(std::make_pair(pos_relative + p, oldlight));
                            // A light source anywhere in the block lights it again; the unlighting from
                            // the surface reaches only those next to it.
                            if (n.lightSource() != 0)
                                light_sources.insert(std::make_pair(pos_relative + p, true));
                        } catch (InvalidPositionException &) {
                            dstream << "updateLighting(): InvalidPositionException" << std::endl;
                        }
                    }

            if (bank == LIGHTBANK_NIGHT)
                break;
            // The sunlight of the block; when the block below no longer agrees with it, relight that one
            // too.
            if (block->propagateSunlight(light_sources))
                break;
            pos.Y--;
            block = getBlockNoCreateNoEx(pos);
            if (block == nullptr)
                ASSERT(0);
        }
    }

    unspreadLight(bank, unlight_from, light_sources, modified_blocks);
    spreadLight(bank, light_sources, modified_blocks);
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
