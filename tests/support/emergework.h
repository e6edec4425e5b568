// The emerge thread's work on a new world, without the server around it: a seeded server map whose files
// stay in memory, the order in which a client joining at the spawn asks for blocks, and the work done for
// each block (generation, water pressure of the block and of what generation changed, relighting).
// Header only; used by the benchmarks and by the tests that pin the generated world.
#pragma once

#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/defaultsettings.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "common/utility.h"
#include "server/server.h"
#include "storage/mapfiles.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/voxel.h"

// A new server map under dir, made right after srand(seed) as the server makes its map after seeding at
// start-up. Once made it keeps its files in memory.
inline std::unique_ptr<ServerMap> makeSeededMap(const std::string &dir, unsigned seed) {
    set_default_settings(g_settings);
    srand(seed);
    std::unique_ptr<ServerMap> map(new ServerMap(dir + "/map", HMParams(), MapParams()));
    map->setFiles(new MemoryMapFiles());
    return map;
}

// The block a player placed one node above the ground at the origin stands in.
inline v3s16 spawnBlock(ServerMap &map) {
    MapSector *sector = map.emergeSector(v2s16(0, 0));
    f32 h = sector->getGroundHeight(v2s16(0, 0));
    s16 y = h > GROUND_HEIGHT_VALID_MIN ? (s16)(h + 1) : 1;
    return getNodeBlockPos(v3s16(0, y, 0));
}

// The blocks the block search generates for a client at center, in the order it asks for them: shells
// nearest first, within the generate rule (distance at most gen_distance, height within half of it).
inline std::vector<v3s16> requestOrder(v3s16 center, s16 gen_distance) {
    std::vector<v3s16> order;
    for (s16 d = 0; d <= gen_distance; d++) {
        std::list<v3s16> shell;
        getFacePositions(shell, (u16)d);
        for (const v3s16 &offset : shell)
            if (abs(offset.Y) <= gen_distance / 2)
                order.push_back(center + offset);
    }
    return order;
}

// Water pressure of one block as the server recomputes it.
inline void settleBlockWater(Map &map, MapBlock *block, ActiveNodes &active,
                             std::map<v3s16, MapBlock *> &modified_blocks) {
    MapVoxelManipulator v(&map);
    v.m_disable_water_climb = g_settings.getBool("disable_water_climb");
    v3s16 corner = block->getPosRelative();
    VoxelArea area(corner, corner + v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));
    try {
        v.updateAreaWaterPressure(area, active);
    } catch (ProcessingLimitException &) {
    }
    v.blitBack(modified_blocks);
}

// Seconds of the calling thread's CPU time spent in each part of the work.
struct EmergePhases {
    double generate = 0, water = 0, light = 0;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
};

// The emerge thread's work for one request; returns the block (null when it was not got). Adds the time
// of each part to *phases when given.
inline MapBlock *emergeLikeThread(ServerMap &map, v3s16 p, ActiveNodes &active,
                                  std::map<v3s16, MapBlock *> &modified_blocks, EmergePhases *phases = nullptr) {
    double t0 = phases != nullptr ? EmergePhases::now() : 0;
    std::map<v3s16, MapBlock *> changed_blocks;
    std::map<v3s16, MapBlock *> lighting_invalidated_blocks;
    MapBlock *block;
    try {
        block = map.emergeBlock(p, false, changed_blocks, lighting_invalidated_blocks);
    } catch (InvalidPositionException &) {
        return nullptr;
    }
    if (block->isDummy())
        return nullptr;
    double t1 = phases != nullptr ? EmergePhases::now() : 0;
    settleBlockWater(map, block, active, modified_blocks);
    for (auto &i : changed_blocks)
        settleBlockWater(map, i.second, active, modified_blocks);
    for (auto &i : changed_blocks)
        modified_blocks[i.first] = i.second;
    double t2 = phases != nullptr ? EmergePhases::now() : 0;
    map.updateLighting(lighting_invalidated_blocks, modified_blocks);
    if (phases != nullptr) {
        double t3 = EmergePhases::now();
        phases->generate += t1 - t0;
        phases->water += t2 - t1;
        phases->light += t3 - t2;
    }
    return block;
}
