// The water rules written as plain recursions, straight from their definition: the reference against
// which the manipulator's work-stack versions are checked (same visits, same results). Only for small
// scenes: their depth is the thread's stack.
#pragma once

#include "common/utility.h"
#include "test_voxel_util.h"

// Works on the inherited storage, flags and static mirroring counter, so its state can be compared
// voxel by voxel. A flow moves one node, has the area update settle the pressures around it
// through the search, and then calls itself for the emptied source and the neighbours.
class RecursiveWaterReference : public TestVoxelManipulator {
public:
    // Depth-first search for endless water from p. Returns the pressure at p, or -1 if none was
    // reached, with highest_y raised to the highest node visited. The caller starts highest_y at
    // the lowest value and clears VOXEL_PRESSURE_CHECKED.
    int refGetWaterPressure(v3s16 p, s16 &highest_y, int recur_count) {
        // Marked before the limit is tested, so the node where the search gives up still counts as
        // visited.
        m_flags[m_area.index(p)] |= VOXEL_PRESSURE_CHECKED;
        if (p.Y > highest_y)
            highest_y = p.Y;
        if (recur_count > 10000)
            return -1;
        recur_count++;
        emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), 1);
        // Up comes first and down last. The order decides which way is found first and which marks
        // are left behind.
        static const v3s16 dirs[6] = {v3s16(0, 1, 0), v3s16(0, 0, 1),  v3s16(0, 0, -1),
                                      v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0)};
        for (int i = 0; i < 6; i++) {
            v3s16 p2 = p + dirs[i];
            u8 f = m_flags[m_area.index(p2)];
            if (f & (VOXEL_INEXISTENT | VOXEL_PRESSURE_CHECKED))
                continue;
            MapNode &n = m_data[m_area.index(p2)];
            if (!content_liquid(n.d))
                continue;
            int pr;
            // A source of pressure 1 is used without being visited, so it is neither marked nor
            // counted in highest_y.
            if (n.d == CONTENT_ENDLESS_WATER && n.pressure == 1) {
                pr = 1;
            } else {
                pr = refGetWaterPressure(p2, highest_y, recur_count);
                // A branch without a source stays marked, so the other directions do not enter it
                // again.
                if (pr == -1)
                    continue;
            }
            // Coming from above, p is one deeper; from below, one shallower, kept within 1 to 255.
            // Water right under the source gets 1 + 1 = 2.
            if (i == 0 && pr != 255)
                pr += 1;
            else if (i == 5 && pr != 1)
                pr -= 1;
            return pr;
        }
        return -1;
    }

    void refUpdateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes, bool checked3_is_clear) {
        emerge(a, 3);
        if (!checked3_is_clear)
            clearFlag(VOXEL_PRESSURE_CHECKED | VOXEL_SPREAD_CHECKED);
        bool first = true;
        for (s16 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
            for (s16 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++)
                for (s16 x = a.MinEdge.X; x <= a.MaxEdge.X; x++) {
                    v3s16 p(x, y, z);
                    u8 f = m_flags[m_area.index(p)];
                    // Nodes that an earlier spread has reached have their pressure already, so a
                    // connected body is not searched again from each of its nodes.
                    if (f & (VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED))
                        continue;
                    if (!content_liquid(m_data[m_area.index(p)].d))
                        continue;
                    // Every search needs the marks of the one before removed. The first can rely
                    // on the clearing above.
                    if (!(first && !checked3_is_clear))
                        clearFlag(VOXEL_PRESSURE_CHECKED);
                    first = false;
                    s16 highest_y = -32768;
                    int pr = refGetWaterPressure(p, highest_y, 0);
                    // No endless water: the pressure is the depth below the highest node visited,
                    // such as 2 - 0 + 1 = 3 at the bottom of a column of three.
                    if (pr == -1) {
                        pr = highest_y - p.Y + 1;
                        if (pr > 255)
                            pr = 255;
                    }
                    // The inherited function, which stores pr, marks the nodes as spread and adds
                    // active positions.
                    spreadWaterPressure(p, pr, a, active_nodes, 0);
                }
    }

    bool refFlowWater(v3s16 removed_pos, ActiveNodes &active_nodes, int recursion_depth, bool debugprint,
                      u32 stoptime) {
        static const s16 mirror[4][2] = {{1, -1}, {-1, 1}, {1, 1}, {-1, -1}};
        const s16 *m = mirror[mirrorCounter() % 4];
        // Moves on even when the call is refused below, so the counter tells how many calls were
        // made.
        mirrorCounter()++;
        const v3s16 base[6] = {v3s16(0, 1, 0),  v3s16(0, 0, -1), v3s16(0, 0, 1),
                               v3s16(-1, 0, 0), v3s16(1, 0, 0),  v3s16(0, -1, 0)};
        // Only X and Z are mirrored, so index 0 is up and index 5 down in all four variants.
        v3s16 dirs[6];
        for (int i = 0; i < 6; i++)
            dirs[i] = v3s16(base[i].X * m[0], base[i].Y, base[i].Z * m[1]);

        emerge(VoxelArea(removed_pos - v3s16(1, 1, 1), removed_pos + v3s16(1, 1, 1)), 4);
        s32 ri = m_area.index(removed_pos);
        if (m_flags[ri] & (VOXEL_INEXISTENT | VOXEL_FLOWED))
            return false;
        if (m_data[ri].d != CONTENT_AIR && m_data[ri].d != CONTENT_TORCH)
            return false;

        int found = -1;
        for (int i = 0; i < 6; i++) {
            if (i == 5 && m_disable_water_climb)
                continue;
            v3s16 p2 = removed_pos + dirs[i];
            u8 f = m_flags[m_area.index(p2)];
            if (f & (VOXEL_INEXISTENT | VOXEL_FLOWED))
                continue;
            MapNode &n = m_data[m_area.index(p2)];
            if (!content_liquid(n.d))
                continue;
            if (i == 0) {
                found = i;
                break;
            } else if (i == 5) {
                if (n.pressure < 3)
                    return false;
                found = i;
                break;
            } else if (n.pressure >= 2) {
                found = i;
                break;
            }
        }
        if (found == -1)
            return false;

        v3s16 source = removed_pos + dirs[found];
        s32 si = m_area.index(source);
        MapNode src_n = m_data[si];
        u8 src_f = m_flags[si];
        MapNode removed_n = m_data[ri];
        u8 removed_f = m_flags[ri];
        // Only the content and the flags change places; light and pressure stay with their
        // position. The source receives flags without VOXEL_FLOWED, so it can be filled in turn.
        bool used_up = src_n.d != CONTENT_ENDLESS_WATER;
        if (used_up) {
            m_data[si].d = removed_n.d;
            m_flags[si] = removed_f;
        }
        m_data[ri].d = src_n.d;
        m_flags[ri] = src_f;
        // Read from the copy, because the node itself already holds the water's content.
        m_data[ri].param = removed_n.getLight(LIGHTBANK_DAY) | (removed_n.getLight(LIGHTBANK_NIGHT) << 4);
        m_flags[ri] |= VOXEL_FLOWED;
        // Endless water left at pressure 1 here would end a search as if it were a source.
        if (found == 0 && m_data[ri].pressure == 1)
            m_data[ri].pressure = 2;

        VoxelArea a(removed_pos - v3s16(1, 1, 1), removed_pos + v3s16(1, 1, 1));
        a.addArea(VoxelArea(source - v3s16(1, 1, 1), source + v3s16(1, 1, 1)));
        refUpdateAreaWaterPressure(a, active_nodes, false);

        // Comes before the time check, so a chain of sources is moved to its end even if time is
        // up.
        if (used_up)
            refFlowWater(source, active_nodes, recursion_depth + 1, debugprint, stoptime);

        if (stoptime != 0) {
            u32 now = getTimeMs();
            // The second test runs only while now is below stoptime, so the unsigned difference
            // cannot wrap.
            if (now >= stoptime || stoptime - now > 100000)
                throw ProcessingLimitException("flowWater stoptime reached");
        }

        // Backwards through the directions, so water goes down first and up last.
        for (int i = 5; i >= 0; i--) {
            if (m_disable_water_climb && i == 0)
                return true;
            v3s16 p2 = removed_pos + dirs[i];
            u8 f = m_flags[m_area.index(p2)];
            if (f & VOXEL_INEXISTENT)
                continue;
            u8 d = m_data[m_area.index(p2)].d;
            if (d != CONTENT_AIR && d != CONTENT_TORCH)
                continue;
            // The restarts come to an end because each success marks one more position as flowed,
            // and marked positions are refused.
            if (refFlowWater(p2, active_nodes, recursion_depth + 1, debugprint, stoptime))
                i = 6; // the loop's decrement makes it 5: start again from below
        }
        return true;
    }

    // The driver: the flows of the active positions, from one chosen by rand(), every voxel's
    // VOXEL_FLOWED cleared before each.
    void refFlowDriver(ActiveNodes &active_nodes, u32 timelimit) {
        if (active_nodes.empty())
            return;
        u32 stoptime = getTimeMs() + timelimit;
        // Drawn once, then counted down to 0 by the loop. The index stays inside the set as long
        // as flows only add to it.
        u32 index = (u32)rand() % active_nodes.size();
        try {
            while (!active_nodes.empty()) {
                clearFlag(VOXEL_FLOWED);
                auto it = active_nodes.begin();
                std::advance(it, index);
                v3s16 p = it->first;
                // Taken out before the flow, so the flow may add the same position again, and a
                // stopped one is not kept for the next call.
                active_nodes.erase(it);
                refFlowWater(p, active_nodes, 0, false, stoptime);
                if (index != 0)
                    index--;
            }
        } catch (ProcessingLimitException &) {
        }
    }
};
