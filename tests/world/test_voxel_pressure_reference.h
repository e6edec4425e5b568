// The water pressure rules as they were first written: every area update and every pressure search clears
// the pressure marks of the whole manipulator; the write-back looks at every voxel. Frozen here as the reference against which faster versions
// are checked (same pressures, same marks, same active water). Do not change it.
#pragma once

#include <vector>

#include "common/exceptions.h"
#include "common/utility.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/voxel.h"

// frozenUpdateAreaWaterPressure drives the rules: for each liquid voxel not yet settled,
// frozenGetWaterPressure finds the pressure and frozenSpreadWaterPressure writes it outward;
// frozenBlitBack then takes the result to the map. They share the marks in m_flags:
// VOXEL_PRESSURE_CHECKED belongs to a single search, VOXEL_SPREAD_CHECKED to a whole area update.
// An emerge may grow the box, so indices and node references must not be kept across one.
class FrozenPressureManipulator : public MapVoxelManipulator {
public:
    explicit FrozenPressureManipulator(Map *map) : MapVoxelManipulator(map) {}

    using VoxelManipulator::m_area;
    using VoxelManipulator::m_data;
    using VoxelManipulator::m_flags;

    // One level of the pressure search. dir is the direction being tried, and stays put while a
    // deeper level runs, so that its result can be corrected for that direction.
    struct FrozenFrame {
        v3s16 p;
        s32 recur_count;
        s32 dir;
    };
    static bool isAirOrTorch(u8 d) { return d == CONTENT_AIR || d == CONTENT_TORCH; }
    // Up is entry 0 and down entry 5 in both tables below, and the pressure corrections rely on
    // that. The sides are ordered differently in the two, which decides the order of visits.
    static constexpr int DIR_ABOVE = 0;
    static constexpr int DIR_BELOW = 5;
    static constexpr int PRESSURE_SEARCH_MAX_NESTING = 10000;
    static constexpr int PRESSURE_SPREAD_MAX_NESTING = 10;
    const v3s16 g_pressure_dirs[6] = {v3s16(0, 1, 0), v3s16(0, 0, 1),  v3s16(0, 0, -1),
                                      v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0)};
    const v3s16 g_spread_dirs[6] = {v3s16(0, 1, 0),  v3s16(-1, 0, 0), v3s16(1, 0, 0),
                                    v3s16(0, 0, -1), v3s16(0, 0, 1),  v3s16(0, -1, 0)};

    // Searches depth first, on its own stack, for endless water of pressure 1, the surface.
    // Returns the pressure at p, or -1 if no surface was found; highest_y then holds the highest Y
    // entered. With p at Y 7 and the surface straight above at Y 10, the levels at 9, 8 and 7 give
    // 2, 3 and 4.
    int frozenGetWaterPressure(v3s16 p, s16 &highest_y, int recur_count) {
        // Enters the search at q: marks it, raises highest_y, and tells whether the search goes on from it
        // (false: it gives -1 at once).
        auto enter = [&](v3s16 q) {
            // The start is entered before its surroundings are emerged, so it may still lie
            // outside the box.
            if (m_area.contains(q))
                m_flags[m_area.index(q)] |= VOXEL_PRESSURE_CHECKED;
            if (q.Y > highest_y)
                highest_y = q.Y;
        };

        enter(p);
        if (recur_count > PRESSURE_SEARCH_MAX_NESTING)
            return -1;
        // Brings all six neighbours into the box, so that p2 can be indexed below.
        emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), 1);

        std::vector<FrozenFrame> stack;
        stack.push_back(FrozenFrame{p, recur_count + 1, 0});
        bool returning = false; // the frame above the top one just finished with result
        int result = -1;

        while (!stack.empty()) {
            FrozenFrame &f = stack.back();
            int pr = -1;
            // A found pressure goes on to the correction for f.dir; after a failure the next
            // direction is tried.
            if (returning) {
                returning = false;
                if (result != -1)
                    pr = result;
                else
                    f.dir++;
            }
            bool descended = false;
            if (pr == -1) {
                for (; f.dir < 6; f.dir++) {
                    v3s16 p2 = f.p + g_pressure_dirs[f.dir];
                    u8 f2 = flagsAt(p2);
                    if (f2 & (VOXEL_INEXISTENT | VOXEL_PRESSURE_CHECKED))
                        continue;
                    const MapNode &n2 = m_data[m_area.index(p2)];
                    if (!content_liquid(n2.d))
                        continue;
                    // The surface itself is not entered: it gets no mark and does not raise
                    // highest_y.
                    if (n2.d == CONTENT_ENDLESS_WATER && n2.pressure == 1) {
                        pr = 1;
                        break;
                    }
                    // Search from p2.
                    enter(p2);
                    // At the nesting limit p2 is not searched further, but it stays marked and
                    // counts for highest_y.
                    if (f.recur_count > PRESSURE_SEARCH_MAX_NESTING)
                        continue; // p2 gives -1 at once
                    s32 child_count = f.recur_count + 1;
                    emerge(VoxelArea(p2 - v3s16(1, 1, 1), p2 + v3s16(1, 1, 1)), 1);
                    stack.push_back(FrozenFrame{p2, child_count, 0}); // f is invalid from here on
                    descended = true;
                    break;
                }
            }
            if (descended)
                continue;
            if (pr != -1) {
                // The result belongs to the neighbour in f.dir. Below a neighbour the pressure is
                // one more, up to 255; above it one less, but not under 1; sideways it is the
                // same.
                if (f.dir == DIR_ABOVE) {
                    if (pr != 255)
                        pr += 1;
                } else if (f.dir == DIR_BELOW) {
                    if (pr != 1)
                        pr -= 1;
                }
            }
            result = pr;
            returning = true;
            stack.pop_back();
        }
        return result;
    }

    // Writes pr at p and carries it on to liquid neighbours, one less upward and one more
    // downward. Air and torches that the water may flow into are entered in active_nodes.
    void frozenSpreadWaterPressure(v3s16 p, int pr, VoxelArea request_area, ActiveNodes &active_nodes,
                                       int recur_count) {
        // At most 11 nested levels: plain recursion is bounded here.
        if (recur_count > PRESSURE_SPREAD_MAX_NESTING)
            return;
        recur_count++;

        if (m_area.contains(p)) {
            s32 i = m_area.index(p);
            m_flags[i] |= VOXEL_SPREAD_CHECKED;
            m_data[i].pressure = (u8)pr;
        }

        // Comes after the write, so p keeps its new pressure and mark even if the volume limit
        // stops the spread here.
        emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), 2);

        for (int d = 0; d < 6; d++) {
            v3s16 p2 = p + g_spread_dirs[d];
            u8 f2 = flagsAt(p2);
            if (f2 & (VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED))
                continue;
            const MapNode &n2 = m_data[m_area.index(p2)];
            if (isAirOrTorch(n2.d)) {
                // Water may flow down at any pressure, sideways from 2, and up from 3 unless
                // climbing is disabled.
                bool activate;
                if (d == DIR_BELOW)
                    activate = true;
                else if (d == DIR_ABOVE)
                    activate = pr >= 3 && !m_disable_water_climb;
                else
                    activate = pr >= 2;
                if (activate)
                    active_nodes[p2] = 1;
            } else if (content_liquid(n2.d)) {
                int pr2 = pr;
                if (d == DIR_ABOVE)
                    pr2 = pr - 1 < 0 ? 0 : pr - 1;
                else if (d == DIR_BELOW)
                    pr2 = pr + 1 > 255 ? 255 : pr + 1;
                // Outside the requested area the spread goes on only where the pressure changes;
                // inside it also visits voxels that are already right, so that they get marked. n2
                // must not be used after this call, which may grow the box.
                if (pr2 != n2.pressure || request_area.contains(p2))
                    frozenSpreadWaterPressure(p2, pr2, request_area, active_nodes, recur_count);
            }
        }
    }

    // With checked3_is_clear the caller vouches that no marks are left from earlier updates.
    void frozenUpdateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes, bool checked3_is_clear) {
        emerge(a, 3);
        if (!checked3_is_clear)
            clearFlag(VOXEL_PRESSURE_CHECKED | VOXEL_SPREAD_CHECKED);
        // After the clearing above, the first search need not clear again; if that was skipped, it
        // clears its own mark first.
        bool pressure_checked_clear = !checked3_is_clear;

        if (a.hasEmptyExtent())
            return;
        for (s16 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
            for (s16 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++)
                for (s16 x = a.MinEdge.X; x <= a.MaxEdge.X; x++) {
                    v3s16 p(x, y, z);
                    // The area may grow while searching: index afresh.
                    u8 f = flagsAt(p);
                    // A voxel reached by an earlier spread already has its pressure.
                    if (f & (VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED))
                        continue;
                    if (!content_liquid(m_data[m_area.index(p)].d))
                        continue;

                    // Marks of the previous search would count as visited and block this one. The
                    // spread marks stay.
                    if (!pressure_checked_clear)
                        clearFlag(VOXEL_PRESSURE_CHECKED);
                    pressure_checked_clear = false;

                    // If the volume limit stops a search or a spread, the update goes on with the
                    // next voxel.
                    try {
                        s16 highest_y = -32768;
                        int pr = frozenGetWaterPressure(p, highest_y, 0);
                        if (pr == -1) {
                            ASSERT(highest_y != -32768);
                            // Without a surface the highest water entered counts as one of
                            // pressure 1: with the top at Y 10, water at Y 1 gets 10 - 1 + 1 = 10.
                            // The cap keeps it within the u8 it is stored in.
                            pr = highest_y - p.Y + 1;
                            if (pr > 255)
                                pr = 255;
                        }
                        frozenSpreadWaterPressure(p, pr, a, active_nodes, 0);
                    } catch (ProcessingLimitException &) {
                    }
                }
    }

    // The write-back as first written: every voxel of the box, in Z, Y, X order.
    void frozenBlitBack(std::map<v3s16, MapBlock *> &modified_blocks) {
        if (m_area.hasEmptyExtent())
            return;

        // The last block looked up (null when it cannot be found).
        bool have_last = false;
        v3s16 last_blockpos;
        MapBlock *block = nullptr;

        // The counters are s32 so that a box ending at 32767 ends the loops.
        for (s32 z = m_area.MinEdge.Z; z <= m_area.MaxEdge.Z; z++)
            for (s32 y = m_area.MinEdge.Y; y <= m_area.MaxEdge.Y; y++)
                for (s32 x = m_area.MinEdge.X; x <= m_area.MaxEdge.X; x++) {
                    v3s16 p(x, y, z);
                    s32 i = m_area.index(p);
                    if (m_flags[i] & (VOXEL_NOT_LOADED | VOXEL_INEXISTENT))
                        continue;
                    v3s16 blockpos = getNodeBlockPos(p);
                    // Neighbours along X mostly share a block, so the lookup is repeated only when
                    // the block position changes. A missing or placeholder block is remembered as
                    // null and its voxels are skipped.
                    if (!have_last || blockpos != last_blockpos) {
                        block = m_map->getBlockNoCreateNoEx(blockpos);
                        if (block != nullptr && block->isDummy())
                            block = nullptr;
                        last_blockpos = blockpos;
                        have_last = true;
                    }
                    if (block == nullptr)
                        continue;
                    v3s16 relpos = p - blockpos * MAP_BLOCKSIZE;
                    MapNode n = block->getNode(relpos);
                    // Only a real difference is written, so a block whose nodes are all equal is
                    // not reported as modified.
                    if (n != m_data[i]) {
                        block->setNode(relpos, m_data[i]);
                        modified_blocks[blockpos] = block;
                    }
                }
    }

};
