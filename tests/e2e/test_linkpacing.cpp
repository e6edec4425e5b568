// A client of the real server behind a relay that delays every datagram and drops a few: it gets the
// blocks in reach nearest first, each of them, and not many more times than once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "botclient/botclient.h"
#include "net/socket.h"
#include "server_process.h"
#include "support/delayrelay.h"

namespace {

const int TIMEOUT_MS = 25000;

s16 shellOf(v3s16 offset) {
    return (s16)std::max({abs(offset.X), abs(offset.Y), abs(offset.Z)});
}

struct Link {
    double rtt_ms;
    double loss;
};

class LinkPacingTest : public testing::TestWithParam<Link> {};

TEST_P(LinkPacingTest, BlocksComeNearestFirstThroughADelayingRelay) {
    sockets_init();
    // Reach 2 around the player's block: 125 blocks, generated first by a client without the relay.
    ServerProcess server("server_map_save_interval = 3600\nmax_block_send_distance = 2\n");
    ASSERT_TRUE(server.start()) << server.output();
    {
        BotClient warm;
        ASSERT_TRUE(warm.join(Address(127, 0, 0, 1, server.port()), "warm", TIMEOUT_MS));
        ASSERT_TRUE(warm.runUntil([&] { return warm.blocks.size() >= 125; }, TIMEOUT_MS));
        warm.disconnect();
    }

    DelayRelay relay(server.port(), GetParam().rtt_ms, GetParam().loss, 60);
    BotClient c;
    ASSERT_TRUE(c.join(Address(127, 0, 0, 1, relay.port()), "alice", TIMEOUT_MS)) << c.join_error;
    v3s16 center = getNodeBlockPos(c.init_position - v3s16(0, 1, 0));
    EXPECT_TRUE(c.runUntil([&] { return c.blocks.size() >= 125; }, TIMEOUT_MS)) << c.blocks.size();

    // Every block of the generated reach, in order of shells: the window changes how many are in
    // flight, never which come first.
    std::vector<v3s16> first_arrivals;
    std::set<v3s16> seen;
    for (v3s16 p : c.block_arrivals)
        if (seen.insert(p).second)
            first_arrivals.push_back(p);
    ASSERT_EQ(first_arrivals.size(), 125u);
    EXPECT_EQ(first_arrivals.front(), center);
    s16 last = 0;
    for (v3s16 p : first_arrivals) {
        EXPECT_LE(shellOf(p - center), 2) << p;
        EXPECT_GE(shellOf(p - center), last) << p;
        last = std::max(last, shellOf(p - center));
    }
    // Blocks the transport resends reach the client once; only changed blocks come again.
    EXPECT_LE(c.block_arrivals.size(), 2 * 125u);
    c.disconnect();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

// Under the sanitizers only the slower link of the two.
const Link LINKS[] = {{100, 0.01}, {50, 0.01}};
INSTANTIATE_TEST_SUITE_P(Links, LinkPacingTest, testing::ValuesIn(LINKS, LINKS + (SANITIZED ? 1 : 2)));

} // namespace
