// The block search as it was before its shells were precomputed: a frozen copy, kept only as the reference
// against which the differential test checks searchBlocks (same blocks in the same order, same emerge
// requests, same nearest unsent shell). It builds every shell as a list on each walk, as it always did, and
// reads the client's records through the same context as searchBlocks.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <list>
#include <vector>

#include "mapgen/sectorgen.h"
#include "server/blocksending.h"

namespace frozen_blocksearch {

inline void getFacePositions(std::list<v3s16> &list, u16 d) {
    if (d == 0) {
        list.push_back(v3s16(0, 0, 0));
        return;
    }
    if (d == 1) {
        static const v3s16 dirs[26] = {
            {0, 1, 0},  {0, 0, 1},   {-1, 0, 0}, {1, 0, 0},    {0, 0, -1},  {0, -1, 0}, {-1, 0, 1},
            {1, 0, 1},  {-1, 0, -1}, {1, 0, -1}, {-1, -1, 0},  {1, -1, 0},  {0, -1, 1}, {0, -1, -1},
            {-1, 1, 0}, {1, 1, 0},   {0, 1, 1},  {0, 1, -1},   {-1, 1, 1},  {1, 1, 1},  {-1, 1, -1},
            {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1},
        };
        for (const v3s16 &dir : dirs)
            list.push_back(dir);
        return;
    }
    s16 sd = (s16)d;
    for (s16 y = 0; y <= sd - 1; y++) {
        for (s16 z = -sd; z <= sd; z++) {
            list.push_back(v3s16(sd, y, z));
            list.push_back(v3s16(-sd, y, z));
            if (y != 0) {
                list.push_back(v3s16(sd, -y, z));
                list.push_back(v3s16(-sd, -y, z));
            }
        }
        for (s16 x = -sd + 1; x <= sd - 1; x++) {
            list.push_back(v3s16(x, y, sd));
            list.push_back(v3s16(x, y, -sd));
            if (y != 0) {
                list.push_back(v3s16(x, -y, sd));
                list.push_back(v3s16(x, -y, -sd));
            }
        }
    }
    for (s16 x = -sd; x <= sd; x++) {
        for (s16 z = -sd; z <= sd; z++) {
            list.push_back(v3s16(x, -sd, z));
            list.push_back(v3s16(x, sd, z));
        }
    }
}

// The walk of RemoteClient::GetNextBlocks from d_start on, with search.d_max already bounded.
template <typename Context>
s32 searchBlocks(const BlockSearch &search, Context &context, u16 peer_id,
                 std::vector<PrioritySortedBlockTransfer> &dest) {
    v3s16 center = search.center;
    u32 num_blocks_selected = search.selected;
    s32 new_nearest_unsent_d = -1;
    for (s32 d = search.d_start; d <= search.d_max; d++) {
        std::list<v3s16> list;
        getFacePositions(list, (u16)d);
        for (const v3s16 &offset : list) {
            v3s16 p = center + offset;

            u16 limit = d < 2 ? search.limit_near : search.limit_far;
            if (num_blocks_selected >= limit)
                goto queue_full;

            if (context.inFlight(p))
                continue;
            if (isOverGenerationLimit(p.X) || isOverGenerationLimit(p.Y) || isOverGenerationLimit(p.Z))
                continue;
            if (context.sent(p))
                continue;

            bool generate = abs(p.Y - center.Y) <= search.d_max_gen / 2 && d <= search.d_max_gen;

            BlockPresence presence = context.presence(p);
            bool block_is_invalid = presence != BlockPresence::LOADED;
            if (!generate && presence == BlockPresence::DUMMY)
                continue;

            if (new_nearest_unsent_d == -1 || d < new_nearest_unsent_d)
                new_nearest_unsent_d = d;

            if (block_is_invalid) {
                context.emerge(p, generate);
                continue;
            }

            dest.push_back(PrioritySortedBlockTransfer((f32)d, p, peer_id));
            num_blocks_selected++;
        }
    }
queue_full:
    return new_nearest_unsent_d;
}

} // namespace frozen_blocksearch
