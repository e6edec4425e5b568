// Pins the server's water pass over generated worlds: the blocks around the spawn of a new world are
// emerged in two rounds (the water sources they settle become active), each round followed by a pass with
// a time limit that is never reached, as the server runs it (flow of the active set, relighting of the
// modified blocks). After each pass a digest of every node of the emerged blocks, the active set left, the
// modified blocks, the next start, the flow mirroring counter and the next rand() value (which counts the
// draws) must be what the pass gave when these digests were recorded. Faster passes must give the same
// world.
#include <gtest/gtest.h>

#include "test_voxel_util.h"
#include "world/waterpass_scene.h"

namespace {

const bool SANITIZED = SANITIZED_BUILD;
const u32 NO_TIME_LIMIT = 60000;

struct PassCase {
    unsigned seed;
    s16 first_radius, second_radius;
    u64 digests[2];
    bool sanitized; // also run under the sanitizers
};

} // namespace

TEST(WaterPassDigest, SameWorldAsRecorded) {
    // Every one of these worlds has water to flow near the spawn (checked below).
    const PassCase cases[] = {
        {1, 3, 4, {0x8691778e56335fbdULL, 0x6f0dcb749c078f21ULL}, false},
        {2, 2, 4, {0x4cdf588fac7bac84ULL, 0xddc8f284ba33aa1fULL}, false},
        {3, 3, 4, {0x4da6d912690bafecULL, 0xb50b696f3ef55077ULL}, false},
        {5, 1, 3, {0x78d0962b9f7801d8ULL, 0x4dbb0c56a0cfad0eULL}, true},
    };
    LogCapture log;
    for (const PassCase &c : cases) {
        if (SANITIZED && !c.sanitized)
            continue;
        WaterScene scene;
        scene.map = makeSeededMap(scene.dir.path(), c.seed);
        // From here on the draws of generation and of the flows follow from this seed.
        srand(c.seed * 7 + 1);
        TestVoxelManipulator::mirrorCounter() = 0;
        const s16 radii[2] = {c.first_radius, c.second_radius};
        for (int round = 0; round < 2; round++) {
            emergeAtSpawn(scene, radii[round]);
            const size_t active_before = scene.active.size();
            std::map<v3s16, MapBlock *> modified;
            runWaterPass(scene, NO_TIME_LIMIT, modified, dstream);
            for (const auto &m : modified)
                scene.blocks.insert(m.first);
            Digest d;
            d.addValue(passDigest(scene, modified));
            d.addValue(TestVoxelManipulator::mirrorCounter());
            d.addValue(rand());
            // Every pass had water to flow, and flowed it all.
            EXPECT_GT(active_before, 0u) << "seed " << c.seed << " round " << round;
            EXPECT_TRUE(scene.active.empty()) << "seed " << c.seed << " round " << round;
            EXPECT_EQ(d.value(), c.digests[round]) << "seed " << c.seed << " round " << round << ": 0x" << std::hex
                                                   << d.value();
        }
    }
}
