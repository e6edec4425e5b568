// The periodic flowing of a map's active water in bounded pieces.
//
// The active positions are grouped into clusters of nearby blocks; each cluster flows on a manipulator of
// its own, which is written back before the next one is loaded, so no manipulator spans the distance
// between two places where water flows. A cluster whose positions all lie in one group flows exactly as
// one manipulator over the whole set would (same draws of rand(), same order of visits).
//
// Thread safety: none; the caller holds the lock that guards the map and the active set.
#pragma once

#include <map>
#include <ostream>
#include <vector>

#include "common/types.h"
#include "world/voxel.h"

class Map;
class MapBlock;

// Active positions whose blocks are at most this many blocks apart (on every axis) fall into one cluster:
// the manipulators of two such positions would load common blocks, so they share one.
const s16 WATER_CLUSTER_LINK_BLOCKS = 2;
// The most blocks a cluster's box (its blocks and the blocks around them) spans when it is formed; a group
// of linked positions that is larger is cut into several clusters. A quarter of
// VoxelManipulator::MAX_VOLUME, so that its flows have room to grow.
const s64 WATER_CLUSTER_MAX_BLOCKS = 1024;

// Splits active_nodes into clusters, in the order of their first positions (each cluster's positions in
// the set's order). Every position lands in exactly one cluster.
std::vector<ActiveNodes> groupActiveNodes(const ActiveNodes &active_nodes);

// Flows the active water of map for at most about timelimit ms, cluster by cluster, each cluster getting
// an equal share of the time that is left (the first one always runs). Positions not reached stay in
// active_nodes (with the ones the flows activated). next_start is kept by the caller between passes: the
// pass starts with the first cluster whose first position is not below it (or the first cluster), and it
// is left at the first cluster not reached, so that every place gets its turn when there is not time for
// all. Changed blocks are added to modified_blocks. A cluster whose flow meets a missing node
// (InvalidPositionException) is logged to log and not written back, and the pass goes on. Whatever else
// escapes (std::bad_alloc) leaves in active_nodes every position whose flow was not written back, and
// what was written back in modified_blocks.
void flowActiveWater(Map *map, ActiveNodes &active_nodes, bool disable_water_climb, u32 timelimit,
                     v3s16 &next_start, std::map<v3s16, MapBlock *> &modified_blocks, std::ostream &log);
