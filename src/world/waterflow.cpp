#include "world/waterflow.h"

#include <algorithm>
#include <deque>

#include "common/exceptions.h"
#include "common/utility.h"
#include "world/map.h"

namespace {

// A box of block positions, inclusive.
struct BlockBox {
    v3s16 min, max;

    // The blocks of this box grown by b, with the blocks around them (which a manipulator loads for
    // positions at a block's faces).
    s64 volumeWith(v3s16 b) const {
        s64 ex = (s64)std::max(max.X, b.X) - std::min(min.X, b.X) + 3;
        s64 ey = (s64)std::max(max.Y, b.Y) - std::min(min.Y, b.Y) + 3;
        s64 ez = (s64)std::max(max.Z, b.Z) - std::min(min.Z, b.Z) + 3;
        return ex * ey * ez;
    }
    void add(v3s16 b) {
        min = v3s16(std::min(min.X, b.X), std::min(min.Y, b.Y), std::min(min.Z, b.Z));
        max = v3s16(std::max(max.X, b.X), std::max(max.Y, b.Y), std::max(max.Z, b.Z));
    }
};

} // namespace

std::vector<ActiveNodes> groupActiveNodes(const ActiveNodes &active_nodes) {
    // The active positions of each block, in the set's order, and whether the block has its cluster.
    struct Block {
        std::vector<v3s16> positions;
        bool assigned = false;
    };
    std::map<v3s16, Block> blocks;
    for (const auto &i : active_nodes)
        blocks[getNodeBlockPos(i.first)].positions.push_back(i.first);

    std::vector<ActiveNodes> clusters;
    const s32 d = WATER_CLUSTER_LINK_BLOCKS;
    for (auto &seed : blocks) {
        if (seed.second.assigned)
            continue;
        seed.second.assigned = true;
        BlockBox box{seed.first, seed.first};
        std::vector<Block *> members;
        std::deque<std::map<v3s16, Block>::iterator> queue;
        queue.push_back(blocks.find(seed.first));
        while (!queue.empty()) {
            auto b = queue.front();
            queue.pop_front();
            members.push_back(&b->second);
            v3s16 bp = b->first;
            // The blocks within reach: for each X and Y, one run of Z in the ordered map.
            for (s32 x = bp.X - d; x <= bp.X + d; x++)
                for (s32 y = bp.Y - d; y <= bp.Y + d; y++) {
                    if (x < -32768 || x > 32767 || y < -32768 || y > 32767)
                        continue;
                    s16 z0 = (s16)std::max<s32>(-32768, bp.Z - d);
                    s16 z1 = (s16)std::min<s32>(32767, bp.Z + d);
                    auto end = blocks.upper_bound(v3s16((s16)x, (s16)y, z1));
                    for (auto n = blocks.lower_bound(v3s16((s16)x, (s16)y, z0)); n != end; ++n) {
                        if (n->second.assigned)
                            continue;
                        // A block that would make the cluster too big is left for a cluster of its own.
                        if (box.volumeWith(n->first) > WATER_CLUSTER_MAX_BLOCKS)
                            continue;
                        box.add(n->first);
                        n->second.assigned = true;
                        queue.push_back(n);
                    }
                }
        }
        ActiveNodes cluster;
        for (Block *m : members)
            for (v3s16 p : m->positions)
                cluster.emplace_hint(cluster.end(), p, 1);
        clusters.push_back(std::move(cluster));
    }
    // Clusters come from seeds in ascending order, so they are ordered by their first positions.
    return clusters;
}

void flowActiveWater(Map *map, ActiveNodes &active_nodes, bool disable_water_climb, u32 timelimit,
                     v3s16 &next_start, std::map<v3s16, MapBlock *> &modified_blocks, std::ostream &log) {
    if (active_nodes.empty())
        return;
    std::vector<ActiveNodes> clusters = groupActiveNodes(active_nodes);
    active_nodes.clear();
    const size_t count = clusters.size();
    std::vector<v3s16> firsts;
    for (const ActiveNodes &c : clusters)
        firsts.push_back(c.begin()->first);
    // Every cluster, flowed or not, holds what is still to flow: all of it goes back into the set.
    auto put_back = [&] {
        for (const ActiveNodes &c : clusters)
            active_nodes.insert(c.begin(), c.end());
    };

    size_t first = std::lower_bound(firsts.begin(), firsts.end(), next_start) - firsts.begin();
    if (first == count)
        first = 0;
    const u32 start_ms = getTimeMs();
    size_t done = 0;
    try {
        for (; done < count; done++) {
            u32 elapsed = getTimeMs() - start_ms;
            // The first cluster always runs, so that some water flows in every pass.
            if (done > 0 && elapsed >= timelimit)
                break;
            u32 left = elapsed >= timelimit ? 0 : timelimit - elapsed;
            u32 share = std::max<u32>(1, left / (u32)(count - done));

            ActiveNodes &cluster = clusters[(first + done) % count];
            // Until it is written back, the cluster's flow may be lost: then its positions stay active.
            ActiveNodes taken = cluster;
            try {
                MapVoxelManipulator v(map);
                v.m_disable_water_climb = disable_water_climb;
                try {
                    v.flowWater(cluster, 0, false, share);
                    v.blitBack(modified_blocks);
                } catch (InvalidPositionException &e) {
                    // Water that reached a block being unloaded or a placeholder.
                    if (log_allowed("Server: Water flow stopped at a missing node", log))
                        log << getTimestamp() << ": Server: Water flow stopped at a missing node: " << e.what()
                            << std::endl;
                }
            } catch (...) {
                cluster.insert(taken.begin(), taken.end());
                throw;
            }
        }
    } catch (...) {
        put_back();
        next_start = firsts[(first + done) % count];
        throw;
    }
    put_back();
    // Not every cluster was reached: the next pass starts at the first that was not. Otherwise the turn
    // moves on by one.
    next_start = firsts[(first + (done < count ? done : 1)) % count];
}
