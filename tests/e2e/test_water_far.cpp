// Two players of the real server far apart, both making water flow at the same time: each place's water
// flows and reaches its player in resent blocks, and the server stays up within a memory bound.
#include <gtest/gtest.h>

#include <vector>

#include "block_bot.h"
#include "server_process.h"

namespace {

const int TIMEOUT_MS = 60000;
// A flat sea floor four nodes down everywhere, nothing on it, and a small reach, so that every place has
// water and blocks come quickly.
const char *FAR_CONFIG = "server_map_save_interval = 3600\n"
                         "height_base = constant -4\n"
                         "height_randmax = constant 0\n"
                         "plants_amount = 0\n"
                         "ravines_amount = 0\n"
                         "coal_amount = 0\n"
                         "max_block_send_distance = 2\n"
                         "max_block_generate_distance = 2\n";
// The second place, in nodes on X and Z. The box over both places would hold over 2^32 nodes (16 GiB of
// voxels), beyond any allocation and past the range of 32-bit volumes and indices.
const s16 FAR = 16000;
// The server's resident memory stays below this (sanitizers keep shadow memory and freed blocks).
const long RSS_LIMIT_KB = (SANITIZED ? 1536 : 512) * 1024;

// Finds, in the column at (x, z) of the blocks bot received, a diggable node with water right above it.
bool findSeaFloor(Bot &bot, s16 x, s16 z, v3s16 &floor) {
    for (s16 y = 15; y > -32; y--) {
        MapNode above = bot.node(v3s16(x, y + 1, z));
        MapNode n = bot.node(v3s16(x, y, z));
        if (content_liquid(above.d) && content_diggable(n.d) && !content_liquid(n.d)) {
            floor = v3s16(x, y, z);
            return true;
        }
    }
    return false;
}

class FarWater : public testing::Test {
protected:
    FarWater() { sockets_init(); }
};

} // namespace

TEST_F(FarWater, TwoPlayersFarApartBothMakeWaterFlow) {
    ServerProcess server(FAR_CONFIG);
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    Bot a("alice"), b("bob");
    ASSERT_TRUE(a.bot.join(address, a.name, TIMEOUT_MS)) << server.output();
    ASSERT_TRUE(b.bot.join(address, b.name, TIMEOUT_MS)) << server.output();

    // Bob goes far away (positions are in tenths of a node), just above the sea.
    const v3f far_position(FAR * 10.0f, 10.0f, FAR * 10.0f);
    auto runBoth = [&](const std::function<bool()> &done) {
        for (int i = 0; i < TIMEOUT_MS / 20; i++) {
            if (done())
                return true;
            if (!processAlive(server.pid()))
                return false;
            if (i % 10 == 0)
                b.bot.sendPlayerState(far_position, v3f(0, 0, 0), 0, 0);
            a.bot.runUntil([] { return false; }, 10);
            b.bot.runUntil([] { return false; }, 10);
        }
        return done();
    };

    // Each finds the sea floor in a few columns beside it, in the blocks it was sent.
    const s16 columns[] = {2, 5, 8};
    std::vector<v3s16> floors_a(3), floors_b(3);
    ASSERT_TRUE(runBoth([&] {
        for (int i = 0; i < 3; i++)
            if (!findSeaFloor(a, columns[i], 2, floors_a[i]) || !findSeaFloor(b, FAR + columns[i], FAR + 2, floors_b[i]))
                return false;
        return true;
    })) << server.output();

    // Round by round both dig at once, so that water is active in both places in the same flow pass; the
    // water fills both holes, and each player gets the changed block again.
    for (int i = 0; i < 3; i++) {
        v3s16 pa = floors_a[i], pb = floors_b[i];
        int arrivals_a = a.arrivals[getNodeBlockPos(pa)];
        int arrivals_b = b.arrivals[getNodeBlockPos(pb)];
        a.bot.send(makeToServerNodeAction(NODE_ACTION_DIGGING_COMPLETED, pa, pa + v3s16(0, 1, 0), 0));
        b.bot.send(makeToServerNodeAction(NODE_ACTION_DIGGING_COMPLETED, pb, pb + v3s16(0, 1, 0), 0));
        ASSERT_TRUE(runBoth([&] { return content_liquid(a.node(pa).d) && content_liquid(b.node(pb).d); }))
            << "round " << i << "\n" << server.output();
        EXPECT_GT(a.arrivals[getNodeBlockPos(pa)], arrivals_a);
        EXPECT_GT(b.arrivals[getNodeBlockPos(pb)], arrivals_b);
    }

    // The server is alive, answers, and stayed within its memory.
    ASSERT_TRUE(processAlive(server.pid())) << server.output();
    long peak = processMemoryKb(server.pid(), "VmHWM");
    printf("server VmHWM: %ld kB\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, RSS_LIMIT_KB);
    EXPECT_EQ(server.stop(), 0) << server.output();
}
