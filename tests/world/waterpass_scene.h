// The server's periodic water pass over a world generated around the spawn: the scene (blocks emerged as
// the emerge thread does for clients at the spawn, which leaves the water sources of new seas active), the
// pass as the server runs it (flow of the active set, then relighting the modified blocks) and a digest
// of what a pass leaves (every node of the scene's blocks, the active set, the modified blocks).
// Header only; used by the water pass benchmark and the tests that pin the pass's results.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "common/exceptions.h"
#include "support/digest.h"
#include "support/emergework.h"
#include "support/testutil.h"
#include "world/waterflow.h"

struct WaterScene {
    TempDir dir;
    std::unique_ptr<ServerMap> map;
    ActiveNodes active;
    // Every block the emerging touched.
    std::set<v3s16> blocks;
    // Kept between passes as the server keeps it.
    v3s16 next_start = v3s16(-32768, -32768, -32768);
};

// Emerges the blocks within radius blocks of the spawn block (height within half of it) that the scene
// does not hold yet, as for a client at the spawn.
inline void emergeAtSpawn(WaterScene &scene, s16 radius) {
    for (v3s16 p : requestOrder(spawnBlock(*scene.map), radius)) {
        if (scene.blocks.count(p) != 0)
            continue;
        std::map<v3s16, MapBlock *> modified;
        MapBlock *b = emergeLikeThread(*scene.map, p, scene.active, modified);
        if (b != nullptr)
            scene.blocks.insert(b->getPos());
        for (const auto &m : modified)
            scene.blocks.insert(m.first);
    }
}

// A world of seed with the blocks within radius of the spawn emerged.
inline void makeWaterScene(WaterScene &scene, unsigned seed, s16 radius) {
    scene.map = makeSeededMap(scene.dir.path(), seed);
    emergeAtSpawn(scene, radius);
}

// One pass as the server runs it; the blocks it changed (flow and lighting) are added to modified.
inline void runWaterPass(WaterScene &scene, u32 timelimit, std::map<v3s16, MapBlock *> &modified,
                         std::ostream &log) {
    std::map<v3s16, MapBlock *> flowed;
    flowActiveWater(scene.map.get(), scene.active, g_settings.getBool("disable_water_climb"), timelimit,
                    scene.next_start, flowed, log);
    try {
        std::map<v3s16, MapBlock *> lit;
        scene.map->updateLighting(flowed, lit);
        flowed.insert(lit.begin(), lit.end());
    } catch (InvalidPositionException &) {
    }
    modified.insert(flowed.begin(), flowed.end());
}

// The nodes of the scene's blocks, in the blocks' order.
inline std::vector<MapNode> sceneNodes(WaterScene &scene) {
    std::vector<MapNode> nodes;
    for (v3s16 bp : scene.blocks) {
        MapBlock *b = scene.map->getBlockNoCreateNoEx(bp);
        if (b == nullptr || b->isDummy())
            continue;
        nodes.insert(nodes.end(), b->getData(), b->getData() + MapBlock::nodecount);
    }
    return nodes;
}

// How many nodes differ between two sceneNodes of the same scene.
inline u64 changedNodes(const std::vector<MapNode> &a, const std::vector<MapNode> &b) {
    u64 n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

// A position, coordinate by coordinate.
inline void addPos(Digest &d, v3s16 p) {
    d.addValue(p.X);
    d.addValue(p.Y);
    d.addValue(p.Z);
}

// What a pass leaves: every node (content, light, pressure) of the scene's blocks, the active set, the
// modified blocks and where the next pass starts.
inline u64 passDigest(WaterScene &scene, const std::map<v3s16, MapBlock *> &modified) {
    Digest d;
    for (v3s16 bp : scene.blocks) {
        MapBlock *b = scene.map->getBlockNoCreateNoEx(bp);
        addPos(d, bp);
        if (b == nullptr || b->isDummy())
            continue;
        for (u32 i = 0; i < MapBlock::nodecount; i++) {
            const MapNode &n = b->getData()[i];
            u8 bytes[3] = {n.d, n.param, n.pressure};
            d.add(bytes, 3);
        }
    }
    d.addValue((u64)scene.active.size());
    for (const auto &a : scene.active) {
        addPos(d, a.first);
        d.addValue(a.second);
    }
    d.addValue((u64)modified.size());
    for (const auto &m : modified) {
        addPos(d, m.first);
        d.addValue((u8)(scene.map->getBlockNoCreateNoEx(m.first) == m.second));
    }
    addPos(d, scene.next_start);
    return d.value();
}
