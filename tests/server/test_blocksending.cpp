// Block sending: the shells of the search, nearest first, the per-client and server-wide limits, the far
// limit after building, the search's reset on moving, and the bookkeeping of what each client has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/socket.h"
#include "server/blocksending.h"
#include "server_fixture.h"

namespace {

s16 shellOf(v3s16 offset) {
    return (s16)std::max({abs(offset.X), abs(offset.Y), abs(offset.Z)});
}

std::vector<v3s16> facePositions(u16 d) {
    std::list<v3s16> list;
    getFacePositions(list, d);
    return std::vector<v3s16>(list.begin(), list.end());
}

class BlockSendingTest : public ServerTest {
protected:
    // Most cases here take the fixed limits at today's values, as a configuration that names them does.
    BlockSendingTest() {
        g_settings.set("max_simultaneous_block_sends_per_client", "1");
        g_settings.set("max_simultaneous_block_sends_server_total", "4");
    }
    void adaptive() {
        g_settings.unset("max_simultaneous_block_sends_per_client");
        g_settings.unset("max_simultaneous_block_sends_server_total");
    }
    // Blocks of air in memory at every offset up to radius r around center (shells up to r).
    void fillAround(v3s16 center, s16 r, s16 min_shell = 0) {
        server();
        for (s16 z = -r; z <= r; z++)
            for (s16 y = -r; y <= r; y++)
                for (s16 x = -r; x <= r; x++)
                    if (shellOf(v3s16(x, y, z)) >= min_shell &&
                        map->getBlockNoCreateNoEx(center + v3s16(x, y, z)) == nullptr)
                        map->makeBlock(center + v3s16(x, y, z));
    }
    // Puts the player of c in the middle of block p.
    void moveTo(BotClient &c, v3s16 p) {
        v3f pos = intToFloat(p * MAP_BLOCKSIZE + v3s16(8, 8, 8));
        c.send(makeToServerPlayerState(pos, v3f(), 0, 0));
        exchange();
    }
    // One round of block sending (without world time) and the replies.
    void sendRound() {
        server().AsyncRunStep();
        exchange();
    }
    // Rounds until one brings no block to any client.
    void sendUntilQuiet() {
        for (int i = 0; i < 1000; i++) {
            size_t before = arrivals();
            sendRound();
            if (arrivals() == before)
                return;
        }
        FAIL() << "blocks kept coming";
    }
    size_t arrivals() {
        size_t n = 0;
        for (auto &c : clients)
            n += c->block_arrivals.size();
        return n;
    }
    RemoteClient &client(BotClient &c) {
        RemoteClient *r = server().getClientNoEx(peerIdOf(c));
        EXPECT_NE(r, nullptr);
        return *r;
    }
    BotClient &joinAt(const std::string &name, v3s16 p, bool acknowledge = true) {
        BotClient &c = joinClient(name);
        c.acknowledge_blocks = acknowledge;
        moveTo(c, p);
        return c;
    }
};

} // namespace

TEST(FacePositions, ShellsAreCompleteAndInOrder) {
    EXPECT_EQ(facePositions(0), std::vector<v3s16>{v3s16(0, 0, 0)});
    // Faces, then the edges of the middle layer, of the floor, of the ceiling, then the corners.
    const std::vector<v3s16> one = {
        {0, 1, 0},  {0, 0, 1},   {-1, 0, 0}, {1, 0, 0},    {0, 0, -1},  {0, -1, 0}, {-1, 0, 1},
        {1, 0, 1},  {-1, 0, -1}, {1, 0, -1}, {-1, -1, 0},  {1, -1, 0},  {0, -1, 1}, {0, -1, -1},
        {-1, 1, 0}, {1, 1, 0},   {0, 1, 1},  {0, 1, -1},   {-1, 1, 1},  {1, 1, 1},  {-1, 1, -1},
        {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1},
    };
    EXPECT_EQ(facePositions(1), one);

    for (u16 d = 1; d <= 6; d++) {
        std::vector<v3s16> v = facePositions(d);
        size_t edge = 2 * d + 1;
        EXPECT_EQ(v.size(), edge * edge * edge - (edge - 2) * (edge - 2) * (edge - 2)) << d;
        EXPECT_EQ(std::set<v3s16>(v.begin(), v.end()).size(), v.size()) << d;
        for (v3s16 p : v)
            EXPECT_EQ(shellOf(p), d) << p;
    }

    // From the second shell on: side walls from the player's height outward, floor and ceiling last.
    std::vector<v3s16> two = facePositions(2);
    EXPECT_EQ(std::vector<v3s16>(two.begin(), two.begin() + 4),
              (std::vector<v3s16>{{2, 0, -2}, {-2, 0, -2}, {2, 0, -1}, {-2, 0, -1}}));
    EXPECT_EQ(two[10], v3s16(-1, 0, 2)); // after both walls of x = +-2 come the walls of z = +-2
    EXPECT_EQ(two[16], v3s16(2, 1, -2));
    EXPECT_EQ(two[17], v3s16(-2, 1, -2));
    EXPECT_EQ(two[18], v3s16(2, -1, -2));
    EXPECT_EQ(two[two.size() - 2], v3s16(2, -2, 2));
    EXPECT_EQ(two.back(), v3s16(2, 2, 2));
    for (u16 d = 2; d <= 5; d++) {
        std::vector<v3s16> v = facePositions(d);
        int last_height = 0;
        size_t walls = v.size() - (2 * d + 1) * (2 * d + 1) * 2;
        for (size_t i = 0; i < walls; i++) {
            EXPECT_LT(abs(v[i].Y), d);
            EXPECT_GE(abs(v[i].Y), last_height) << d << " " << i;
            last_height = abs(v[i].Y);
        }
        for (size_t i = walls; i < v.size(); i++)
            EXPECT_EQ(abs(v[i].Y), d);
    }
}

TEST_F(BlockSendingTest, NearestFirstWithOneBlockInFlight) {
    g_settings.set("max_block_send_distance", "2");
    fillAround(v3s16(0, 0, 0), 2);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0), false);

    // Unacknowledged, the client holds its one block in flight and gets no other.
    for (int i = 0; i < 3; i++)
        sendRound();
    EXPECT_EQ(c.block_arrivals, std::vector<v3s16>{v3s16(0, 0, 0)});
    EXPECT_EQ(client(c).blocksSendingCount(), 1u);

    c.send(makeToServerBlockList(TOSERVER_GOTBLOCKS, {v3s16(0, 0, 0)}));
    c.acknowledge_blocks = true;
    exchange();
    sendUntilQuiet();
    ASSERT_EQ(c.block_arrivals.size(), 125u);
    EXPECT_EQ(c.blocks.size(), 125u);
    for (size_t i = 1; i < c.block_arrivals.size(); i++)
        EXPECT_LE(shellOf(c.block_arrivals[i - 1]), shellOf(c.block_arrivals[i])) << i;
    // Within a shell, the search order.
    std::vector<v3s16> one = facePositions(1);
    EXPECT_EQ(std::vector<v3s16>(c.block_arrivals.begin() + 1, c.block_arrivals.begin() + 27), one);

    // Everything in reach is sent: the search finds nothing and keeps its shell.
    EXPECT_EQ(client(c).blocksSentCount(), 125u);
    EXPECT_EQ(client(c).blocksSendingCount(), 0u);
    EXPECT_EQ(client(c).nearestUnsentD(), 2);
    sendRound();
    EXPECT_EQ(client(c).nearestUnsentD(), 2);
}

TEST_F(BlockSendingTest, LimitsSendTheNearestCandidate) {
    // Three clients with blocks to send from shells 0, 2 and 3 of their places.
    server();
    fillAround(v3s16(0, 0, 0), 1);
    fillAround(v3s16(10, 0, 0), 2, 2);
    fillAround(v3s16(20, 0, 0), 3, 3);
    BotClient &a = joinAt("a", v3s16(0, 0, 0), false);
    BotClient &b = joinAt("b", v3s16(10, 0, 0), false);
    BotClient &c = joinAt("c", v3s16(20, 0, 0), false);

    // One per client: each gets its nearest block.
    sendRound();
    EXPECT_EQ(a.block_arrivals, std::vector<v3s16>{v3s16(0, 0, 0)});
    EXPECT_EQ(b.block_arrivals, std::vector<v3s16>{v3s16(12, 0, -2)});
    EXPECT_EQ(c.block_arrivals, std::vector<v3s16>{v3s16(23, 0, -3)});

    // Two per client but four in total with three in flight: one more block, the nearest candidate.
    g_settings.set("max_simultaneous_block_sends_per_client", "2");
    sendRound();
    EXPECT_EQ(a.block_arrivals, (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 1, 0)}));
    EXPECT_EQ(b.block_arrivals.size(), 1u);
    EXPECT_EQ(c.block_arrivals.size(), 1u);
    sendRound();
    EXPECT_EQ(arrivals(), 4u);
}

TEST_F(BlockSendingTest, UnacknowledgedBlocksGiveUpTheServerWideSlots) {
    // Four clients that acknowledge nothing, as many as the server-wide slots, join before a fifth that
    // does; each has blocks to send around its own place.
    g_settings.set("max_block_send_distance", "1");
    std::vector<BotClient *> silent;
    for (s16 i = 0; i < 4; i++) {
        fillAround(v3s16(10 * i, 0, 0), 1);
        silent.push_back(&joinAt("silent" + std::to_string(i), v3s16(10 * i, 0, 0), false));
    }
    fillAround(v3s16(0, 0, 20), 1);
    BotClient &alice = joinAt("alice", v3s16(0, 0, 20));
    sendRound();
    for (BotClient *c : silent)
        EXPECT_EQ(c->block_arrivals.size(), 1u);
    EXPECT_EQ(alice.block_arrivals.size(), 0u);

    // Unacknowledged for longer than the slot time-out, their blocks leave the slots to alice, while
    // their own limit still holds them at one block each.
    for (int i = 0; i < 80 && alice.blocks.size() < 27; i++) {
        server().step(0.5f);
        server().AsyncRunStep();
        exchange();
    }
    EXPECT_EQ(alice.blocks.size(), 27u);
    for (BotClient *c : silent) {
        EXPECT_EQ(c->block_arrivals.size(), 1u);
        EXPECT_EQ(client(*c).blocksSendingCount(), 1u);
        EXPECT_EQ(client(*c).blocksHoldingSlotsCount(), 0u);
    }

    // A changed block is taken back and sent again, without a slot of its own: the client has still
    // acknowledged nothing.
    for (BotClient *c : silent) {
        std::map<v3s16, MapBlock *> changed{{c->block_arrivals[0], nullptr}};
        client(*c).SetBlocksNotSent(changed);
    }
    sendRound();
    for (BotClient *c : silent) {
        EXPECT_EQ(c->block_arrivals.size(), 2u);
        EXPECT_EQ(client(*c).blocksHoldingSlotsCount(), 0u);
    }

    // A block acknowledged late is taken as usual, and the client goes on.
    silent[0]->acknowledge_blocks = true;
    silent[0]->send(makeToServerBlockList(TOSERVER_GOTBLOCKS, {silent[0]->block_arrivals[1]}));
    exchange();
    EXPECT_EQ(client(*silent[0]).blocksSentCount(), 1u);
    sendRound();
    EXPECT_EQ(silent[0]->block_arrivals.size(), 3u);
    EXPECT_EQ(client(*silent[0]).blocksHoldingSlotsCount(), 0u); // acknowledged at once
}

TEST_F(BlockSendingTest, BuildingHoldsBackFarShells) {
    g_settings.set("max_block_send_distance", "2");
    fillAround(v3s16(0, 0, 0), 2);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0));

    // Just built: only shells 0 and 1 until the building time has passed.
    client(c).m_time_since_building.set(0);
    sendUntilQuiet();
    EXPECT_EQ(c.blocks.size(), 27u);
    client(c).m_time_since_building.set(1.9f);
    sendUntilQuiet();
    EXPECT_EQ(c.blocks.size(), 27u);
    client(c).m_time_since_building.set(2.0f);
    sendUntilQuiet();
    EXPECT_EQ(c.blocks.size(), 125u);
}

TEST_F(BlockSendingTest, MovingRestartsTheSearchAndKeepsWhatWasSent) {
    g_settings.set("max_block_send_distance", "1");
    fillAround(v3s16(0, 0, 0), 1);
    fillAround(v3s16(10, 0, 0), 1);
    fillAround(v3s16(11, 0, 0), 1);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0));
    sendUntilQuiet();
    ASSERT_EQ(c.block_arrivals.size(), 27u);
    EXPECT_EQ(client(c).nearestUnsentD(), 1);

    // Far away the search starts again at the player's own block.
    c.block_arrivals.clear();
    moveTo(c, v3s16(10, 0, 0));
    sendUntilQuiet();
    ASSERT_EQ(c.block_arrivals.size(), 27u);
    EXPECT_EQ(c.block_arrivals.front(), v3s16(10, 0, 0));

    // One block on: only the layer that came into reach, nothing acknowledged again.
    c.block_arrivals.clear();
    moveTo(c, v3s16(11, 0, 0));
    sendUntilQuiet();
    EXPECT_EQ(c.block_arrivals.size(), 9u);
    for (v3s16 p : c.block_arrivals)
        EXPECT_EQ(p.X, 12) << p;
}

TEST_F(BlockSendingTest, DeletedBlocksAreSentAgain) {
    g_settings.set("max_block_send_distance", "1");
    fillAround(v3s16(0, 0, 0), 1);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0));
    sendUntilQuiet();
    ASSERT_EQ(c.block_arrivals.size(), 27u);

    c.block_arrivals.clear();
    c.send(makeToServerBlockList(TOSERVER_DELETEDBLOCKS, {v3s16(1, 1, 1), v3s16(0, -1, 0)}));
    exchange();
    sendUntilQuiet();
    EXPECT_EQ(c.block_arrivals, (std::vector<v3s16>{v3s16(0, -1, 0), v3s16(1, 1, 1)}));
}

TEST_F(BlockSendingTest, OnlyBlocksInFlightAreAcknowledged) {
    fillAround(v3s16(0, 0, 0), 0);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0), false);

    // Acknowledgements of blocks never sent are not kept, however many come.
    std::vector<v3s16> made_up;
    for (s16 i = 0; i < 255; i++)
        made_up.push_back(v3s16(i, -i, 100));
    {
        LogCapture log;
        for (int k = 0; k < 4; k++)
            c.send(makeToServerBlockList(TOSERVER_GOTBLOCKS, made_up));
        exchange();
    }
    EXPECT_EQ(client(c).blocksSentCount(), 0u);

    // A block that changed while in flight goes again after the client acknowledges the old data.
    sendRound();
    ASSERT_EQ(c.block_arrivals.size(), 1u);
    std::map<v3s16, MapBlock *> changed{{v3s16(0, 0, 0), nullptr}};
    client(c).SetBlocksNotSent(changed);
    c.send(makeToServerBlockList(TOSERVER_GOTBLOCKS, {v3s16(0, 0, 0)}));
    exchange();
    EXPECT_EQ(client(c).blocksSentCount(), 0u);
    sendRound();
    EXPECT_EQ(c.block_arrivals, (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 0, 0)}));
}

TEST_F(BlockSendingTest, DistancesAreBounded) {
    // A configured distance of thousands of shells: the search ends at the bound (32).
    g_settings.set("max_block_send_distance", "30000");
    g_settings.set("max_block_generate_distance", "30000");
    fillAround(v3s16(0, 0, 0), 0);
    map->makeBlock(v3s16(0, 0, 32));
    map->makeBlock(v3s16(0, 0, 33));
    BotClient &c = joinAt("alice", v3s16(0, 0, 0));
    sendRound();
    // One search from shell 0 to the bound, with every block in between missing.
    sendRound();
    sendRound();
    EXPECT_EQ(c.block_arrivals, (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 0, 32)}));
}

TEST_F(BlockSendingTest, GenerateRuleTakesTheConfiguredDistance) {
    // Send distance 20; everything in reach is known as sent but one dummy block. The search considers
    // the dummy (and remembers its shell) only when it may generate it: |dY| <= generate distance / 2 and
    // shell <= generate distance, with the configured distance also beyond the bound of the search.
    const struct {
        const char *generate_distance;
        v3s16 dummy;
        s16 nearest_after; // 0: the dummy was passed over
    } cases[] = {
        {"40", v3s16(0, 17, 18), 18},  {"34", v3s16(0, -17, 18), 18}, {"33", v3s16(0, 17, 18), 0},
        {"40", v3s16(20, -20, 0), 20}, {"18", v3s16(-18, 9, 0), 18},  {"17", v3s16(0, 8, -18), 0},
    };
    const s16 r = 20;
    g_settings.set("max_block_send_distance", "20");
    BotClient &bot = joinAt("alice", v3s16(0, 0, 0));
    RemoteClient &remote = client(bot);
    for (s16 z = -r; z <= r; z++)
        for (s16 y = -r; y <= r; y++)
            for (s16 x = -r; x <= r; x++) {
                remote.SentBlock(v3s16(x, y, z));
                remote.GotBlock(v3s16(x, y, z));
            }
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.generate_distance) + " " + testing::PrintToString(c.dummy));
        g_settings.set("max_block_generate_distance", c.generate_distance);
        map->makeDummyBlock(c.dummy);
        remote.SetBlockNotSent(c.dummy);
        ASSERT_EQ(remote.nearestUnsentD(), 0);
        server().AsyncRunStep();
        EXPECT_EQ(remote.nearestUnsentD(), c.nearest_after);
        EXPECT_EQ(remote.blocksSendingCount(), 0u);
        // Back to a map without the dummy and a client that has everything.
        MapBlock *dummy = map->getBlockNoCreateNoEx(c.dummy);
        map->getSectorNoGenerate(v2s16(c.dummy.X, c.dummy.Z))->removeBlock(dummy);
        delete dummy;
        remote.SentBlock(c.dummy);
        remote.GotBlock(c.dummy);
    }
}

TEST(BlockWindow, GrowsWithAcknowledgementsAndHalvesOnLateBlocks) {
    RemoteClient c;
    c.setLinkRTT(0.1f);
    // One block until the client has acknowledged one; then slow start from BLOCK_WINDOW_START: every
    // acknowledged block widens the window by one, up to the bound.
    EXPECT_FALSE(c.acknowledging());
    s16 x = 0;
    std::vector<u16> windows;
    while (windows.size() < 8) {
        u16 w = c.blockWindow();
        windows.push_back(w);
        std::vector<v3s16> sent;
        for (u16 i = 0; i < w; i++) {
            sent.push_back(v3s16(x++, 0, 0));
            c.SentBlock(sent.back());
        }
        for (v3s16 p : sent)
            c.GotBlock(p);
    }
    EXPECT_EQ(windows, (std::vector<u16>{1, 3, 6, 12, 24, 48, 64, 64}));
    EXPECT_TRUE(c.acknowledging());

    // A block late past BLOCK_LATE_RTTS round trips halves the window, once a round trip at most.
    for (u16 i = 0; i < 64; i++)
        c.SentBlock(v3s16(x++, 0, 0));
    c.ageBlocksSending(0.5f);
    EXPECT_EQ(c.blockWindow(), 64);
    c.ageBlocksSending(0.6f);
    EXPECT_EQ(c.blockWindow(), 32);
    c.SentBlock(v3s16(x++, 0, 0));
    c.ageBlocksSending(1.0f);
    c.SentBlock(v3s16(x++, 0, 0));
    c.ageBlocksSending(0.05f);
    EXPECT_EQ(c.blockWindow(), 16);
    EXPECT_TRUE(c.acknowledging());
    // Halved to 8; but BLOCK_SLOT_TIMEOUT has passed without an acknowledgement: one block until one comes.
    c.ageBlocksSending(1.1f);
    EXPECT_FALSE(c.acknowledging());
    EXPECT_EQ(c.blockWindow(), 1);

    // Above the halved threshold it grows by one a window's worth of acknowledgements.
    for (s16 p = 0; p < x; p++)
        c.GotBlock(v3s16(p, 0, 0));
    EXPECT_TRUE(c.acknowledging());
    EXPECT_EQ(c.blockWindow(), 14); // the 66 in flight: 8 + 9 + ... + 13 acknowledgements

    // A client that acknowledges nothing ends at one block.
    for (int i = 0; i < 10; i++) {
        c.SentBlock(v3s16(x++, 0, 0));
        c.ageBlocksSending(1.1f);
    }
    EXPECT_EQ(c.blockWindow(), 1);
}

// A round trip that grows above the link's own (a queue building up on the way) first stops the window's
// growth, then halves it, at most once a round trip; back at the link's own it grows again.
TEST(BlockWindow, QueueingHoldsThenHalvesTheWindow) {
    RemoteClient c;
    s16 x = 0;
    auto acknowledgeOne = [&] {
        c.SentBlock(v3s16(x, 0, 0));
        c.GotBlock(v3s16(x++, 0, 0));
    };
    c.setLinkRTT(0.1f);
    for (int i = 0; i < 6; i++)
        acknowledgeOne();
    ASSERT_EQ(c.blockWindow(), 8);

    const struct {
        f32 rtt;
        f32 age;       // seconds of ageing after the acknowledgement
        u16 window;    // then
    } steps[] = {
        {0.2f + BLOCK_QUEUE_DELAY * 0.5f, 0.2f, 9}, // within the slack: it grows
        {0.2f + BLOCK_QUEUE_DELAY * 1.5f, 0.2f, 9}, // a queue: it holds
        {0.2f + BLOCK_QUEUE_DELAY * 2.5f, 0.2f, 4}, // a long queue: halved...
        {0.2f + BLOCK_QUEUE_DELAY * 2.5f, 0.1f, 4}, // ...not again within a round trip
        {0.2f + BLOCK_QUEUE_DELAY * 2.5f, 0.3f, 2},
    };
    for (const auto &s : steps) {
        c.setLinkRTT(s.rtt);
        acknowledgeOne();
        c.ageBlocksSending(s.age);
        EXPECT_EQ(c.blockWindow(), s.window) << s.rtt << " " << s.age;
    }
    // The queue has gone: above the halved threshold, 2 + 1/2 + 1/2.5 + 1/2.9.
    c.setLinkRTT(0.1f);
    for (int i = 0; i < 3; i++)
        acknowledgeOne();
    EXPECT_EQ(c.blockWindow(), 3);

    // A longer round trip that lasts becomes the link's own: after a few minutes the window grows again.
    c.setLinkRTT(0.4f);
    for (int i = 0; i < 300; i++) {
        acknowledgeOne();
        c.ageBlocksSending(1.0f);
    }
    u16 before = c.blockWindow();
    for (int i = 0; i < 8; i++)
        acknowledgeOne();
    EXPECT_GT(c.blockWindow(), before);
}

// A client that acknowledges nothing holds what its window gives in flight.
struct NamedLimits {
    const char *per_client; // null: not in the configuration
    const char *server_total;
    u32 in_flight;
};

class NamedLimitsTest : public BlockSendingTest, public testing::WithParamInterface<NamedLimits> {};

TEST_P(NamedLimitsTest, AreFixedAndDefaultsAdapt) {
    const NamedLimits &k = GetParam();
    adaptive();
    if (k.per_client)
        g_settings.set("max_simultaneous_block_sends_per_client", k.per_client);
    if (k.server_total)
        g_settings.set("max_simultaneous_block_sends_server_total", k.server_total);
    g_settings.set("max_block_send_distance", "2");
    fillAround(v3s16(0, 0, 0), 2);
    BotClient &c = joinAt("silent", v3s16(0, 0, 0), false);
    for (int i = 0; i < 5; i++)
        sendRound();
    EXPECT_EQ(client(c).blocksSendingCount(), k.in_flight);
    EXPECT_EQ(c.block_arrivals.size(), k.in_flight);
}

INSTANTIATE_TEST_SUITE_P(BlockSending, NamedLimitsTest,
                         testing::Values(NamedLimits{nullptr, nullptr, 1},
                                         NamedLimits{"3", nullptr, 3}, NamedLimits{nullptr, "4", 1},
                                         NamedLimits{"6", "5", 5}),
                         [](const testing::TestParamInfo<NamedLimits> &info) {
                             auto part = [](const char *v) { return std::string(v != nullptr ? v : "Unset"); };
                             return "PerClient" + part(info.param.per_client) + "Total" +
                                    part(info.param.server_total);
                         });

TEST_F(BlockSendingTest, AdaptiveWindowKeepsNearestFirst) {
    adaptive();
    g_settings.set("max_block_send_distance", "3");
    fillAround(v3s16(0, 0, 0), 3);
    BotClient &c = joinAt("alice", v3s16(0, 0, 0));
    // Each round sends a window's worth; the acknowledgements come back before the next.
    size_t most_in_a_round = 0;
    for (int i = 0; i < 1000 && c.blocks.size() < 343; i++) {
        size_t before = c.block_arrivals.size();
        sendRound();
        most_in_a_round = std::max(most_in_a_round, c.block_arrivals.size() - before);
    }
    ASSERT_EQ(c.blocks.size(), 343u);
    EXPECT_GE(most_in_a_round, 32u);
    EXPECT_LE(most_in_a_round, (size_t)BLOCK_WINDOW_MAX);
    s16 last = 0;
    for (v3s16 p : c.block_arrivals) {
        EXPECT_GE(shellOf(p), last) << p;
        last = std::max(last, shellOf(p));
    }
}

TEST_F(BlockSendingTest, UploadRateBoundsTheBlocksSent) {
    // One byte a second: the first block spends the budget for far longer than the test runs.
    adaptive();
    g_settings.set("max_block_send_rate", "1");
    g_settings.set("max_block_send_distance", "1");
    fillAround(v3s16(0, 0, 0), 1);
    fillAround(v3s16(10, 0, 0), 1);
    joinAt("a", v3s16(0, 0, 0));
    joinAt("b", v3s16(10, 0, 0));
    for (int i = 0; i < 20; i++)
        sendRound();
    EXPECT_EQ(arrivals(), 1u);
}

// The bytes the transport holds for the largest block message c received: its data, the message's header
// and each datagram's headers.
u32 largestBlockMessage(const BotClient &c) {
    u32 most = 0;
    for (const auto &b : c.block_data) {
        u32 size = (u32)b.second.size() + 8;
        most = std::max(most, size + 32 * (size / 400 + 1));
    }
    return most;
}

// What the transport holds unacknowledged for peer_id, in bytes.
u32 heldFor(Server &server, u16 peer_id) {
    u32 bytes = 0;
    server.withConnection([&](con::Connection &connection) {
        con::Peer *peer = connection.GetPeerNoEx(peer_id);
        bytes = peer == nullptr ? 0 : peer->outgoingReliableBytes();
    });
    return bytes;
}

// Joined peers that never answer again (neither the transport nor with GOTBLOCKS), while every block in
// their reach keeps changing and is taken back from them: each holds one block in flight and no more
// than QUIET_CLIENT_UNACKNOWLEDGED_BYTES at the transport (and a message over), and the player beside
// them gets all of its blocks.
TEST_F(BlockSendingTest, SilentJoinedPeersHoldOneBlockAndLittleData) {
    adaptive();
    g_settings.set("max_block_send_distance", "2");
    fillAround(v3s16(0, 0, 0), 2);
    const size_t SILENT = 4;
    std::vector<BotClient *> silent;
    for (size_t i = 0; i < SILENT; i++)
        silent.push_back(&joinAt("silent" + std::to_string(i), v3s16(0, 0, 0)));
    BotClient &player = joinAt("player", v3s16(0, 0, 0));
    std::map<v3s16, bool> reach;
    for (s16 z = -2; z <= 2; z++)
        for (s16 y = -2; y <= 2; y++)
            for (s16 x = -2; x <= 2; x++)
                reach[v3s16(x, y, z)] = true;

    u32 held_most = 0, in_flight_most = 0;
    for (int round = 0; round < 400; round++) {
        server().step(0.05f);
        server().AsyncRunStep();
        // Only the player answers.
        for (int i = 0; i < 20; i++) {
            pump();
            bool any = false;
            while (player.receive())
                any = true;
            if (!any && net.inbox(server_address).empty())
                break;
        }
        for (BotClient *c : silent) {
            held_most = std::max(held_most, heldFor(server(), peerIdOf(*c)));
            in_flight_most = std::max(in_flight_most, client(*c).blocksSendingCount());
            client(*c).SetBlocksNotSent(reach);
        }
    }
    u32 largest_message = largestBlockMessage(player);
    EXPECT_EQ(player.blocks.size(), reach.size());
    EXPECT_FALSE(player.server_gone);
    EXPECT_EQ(in_flight_most, 1u);
    EXPECT_LE(held_most, QUIET_CLIENT_UNACKNOWLEDGED_BYTES + largest_message);
    EXPECT_GT(held_most, QUIET_CLIENT_UNACKNOWLEDGED_BYTES / 2) << "the blocks taken back were sent again";
}

// With many clients each one's unacknowledged data stays within its even share of half the transport's
// bound (and one message over): blocks alone never take the transport to its bound, where it would drop
// the largest holders.
TEST_F(BlockSendingTest, EachClientHoldsItsShareOfTheTransportBound) {
    adaptive();
    g_settings.set("max_block_send_distance", "3");
    fillAround(v3s16(0, 0, 0), 3);
    // Enough clients that the even share is below the bound per client (1/CLIENT_UNACKNOWLEDGED_SHARE).
    const u32 BOUND = 32 * 1024;
    const u32 CLIENTS = 16;
    server().withConnection([&](con::Connection &connection) { connection.setMaxOutgoingReliableBytes(BOUND); });
    std::vector<BotClient *> players;
    for (u32 i = 0; i < CLIENTS; i++)
        players.push_back(&joinAt("p" + std::to_string(i), v3s16(0, 0, 0)));
    u32 share = BOUND / (2 * CLIENTS);
    ASSERT_LE(share, BOUND / CLIENT_UNACKNOWLEDGED_SHARE / 2);

    u32 held_most = 0, largest_message = 0;
    for (int round = 0; round < 2000; round++) {
        bool all = true;
        for (BotClient *c : players)
            all = all && c->blocks.size() == 343;
        if (all)
            break;
        server().AsyncRunStep();
        for (BotClient *c : players)
            held_most = std::max(held_most, heldFor(server(), peerIdOf(*c)));
        exchange();
    }
    for (BotClient *c : players) {
        EXPECT_EQ(c->blocks.size(), 343u);
        largest_message = std::max(largest_message, largestBlockMessage(*c));
    }
    EXPECT_LE(held_most, share + largest_message);
    EXPECT_GT(held_most, share / 2);
}

// On a fast link (a smallest round trip of a millisecond) a queue of a few milliseconds already holds and
// then halves the window: what the blocks queue ahead of the client's other messages stays that short.
TEST(BlockWindow, OnAFastLinkAShortQueueHoldsTheWindow) {
    const struct {
        f32 base;   // the link's own round trip
        f32 queue;  // what a queue adds to it
        int change; // then: +1 grows, 0 holds, -1 halves
    } cases[] = {
        {0.001f, 0.5f * BLOCK_QUEUE_DELAY_MIN, 1},  {0.001f, 1.5f * BLOCK_QUEUE_DELAY_MIN, 0},
        {0.001f, 2.5f * BLOCK_QUEUE_DELAY_MIN, -1}, {0.010f, 0.015f, 0},
        {0.010f, 0.025f, -1},                       {0.100f, 0.5f * BLOCK_QUEUE_DELAY, 1},
        {0.100f, 1.5f * BLOCK_QUEUE_DELAY, 0},      {0.100f, 2.5f * BLOCK_QUEUE_DELAY, -1},
    };
    for (const auto &k : cases) {
        RemoteClient c;
        s16 x = 0;
        auto acknowledgeOne = [&] {
            c.SentBlock(v3s16(x, 0, 0));
            c.GotBlock(v3s16(x++, 0, 0));
        };
        c.setLinkRTT(k.base);
        for (int i = 0; i < 6; i++)
            acknowledgeOne();
        ASSERT_EQ(c.blockWindow(), 8);
        // The round trip the queue makes: above twice the link's own (BLOCK_QUEUE_RTT_FACTOR).
        c.setLinkRTT(k.base * BLOCK_QUEUE_RTT_FACTOR + k.queue);
        acknowledgeOne();
        c.ageBlocksSending(0.5f); // over a round trip: a cut may come
        EXPECT_EQ(c.blockWindow(), k.change > 0 ? 9 : k.change == 0 ? 8 : 4) << k.base << " " << k.queue;
    }
}

// The server's window: it grows by the blocks acknowledged while it holds blocks back and the socket's
// backlog is short (after a cut too), halves from what is in flight while the backlog is long (once per
// SERVER_WINDOW_CUT_SECONDS), and stays within its bounds.
TEST(ServerBlockWindow, FollowsTheReceiveBacklog) {
    ServerBlockWindow w;
    const u32 LONG = SERVER_BACKLOG_BYTES + 1, SHORT = SERVER_BACKLOG_BYTES / 2;
    EXPECT_EQ(w.limit(), (u32)SERVER_WINDOW_START);
    const struct {
        u32 backlog;
        u32 in_flight; // at the start of the round
        f32 seconds;
        bool limited; // the round stopped at the window
        u32 sent;     // blocks in flight after the round
        u32 limit;    // the window after the round's update
    } rounds[] = {
        {0, 0, 0.001f, true, 64, 64},         // full: the next acknowledgements widen it
        {SHORT, 40, 0.001f, true, 88, 88},    // 24 acknowledged: slow start
        {SHORT + 1, 80, 0.001f, true, 88, 88}, // a backlog on the way: it holds
        {LONG, 88, 0.001f, true, 88, 44},     // a long one: halved from what is in flight
        {LONG, 60, 0.001f, true, 60, 44},     // not again at once
        {LONG, 60, SERVER_WINDOW_CUT_SECONDS, false, 20, 22},
        {0, 10, 0.001f, true, 22, 22}, // acknowledged, but the round before held nothing back
        {0, 0, 0.001f, true, 22, 44},  // after a cut too: it doubles each round trip
    };
    for (const auto &r : rounds) {
        w.update(r.backlog, r.in_flight, r.seconds);
        EXPECT_EQ(w.limit(), r.limit) << r.backlog << " " << r.in_flight;
        w.sent(r.sent, r.limited);
    }
    // A backlog that lasts ends at the least window; no backlog and a full window, at the most.
    for (int i = 0; i < 100; i++) {
        w.update(LONG, 1000, 1.0f);
        w.sent(1000, true);
    }
    EXPECT_EQ(w.limit(), (u32)SERVER_WINDOW_MIN);
    for (int i = 0; i < 100 && w.limit() < (u32)SERVER_WINDOW_MAX; i++) {
        w.update(0, 0, 0.001f);
        w.sent(w.limit(), true);
    }
    EXPECT_EQ(w.limit(), (u32)SERVER_WINDOW_MAX);
}

// What a real socket holds received and unread is what the window follows; something that is no socket
// has none.
TEST(ServerBlockWindow, ReadsTheBacklogOfARealSocket) {
    EXPECT_EQ(socketReceiveBacklog(-1), 0u);
    sockets_init();
    UDPSocket receiver;
    receiver.setBindAddress(0x7f000001);
    receiver.Bind(0);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(receiver.GetHandle(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
    Address to(0x7f000001, ntohs(bound.sin_port));
    EXPECT_EQ(socketReceiveBacklog(receiver.GetHandle()), 0u);
    UDPSocket sender;
    sender.setBindAddress(0x7f000001);
    sender.Bind(0);
    std::vector<u8> datagram(400, 7);
    for (int i = 0; i < 20; i++)
        sender.Send(to, datagram.data(), (int)datagram.size());
    for (int i = 0; i < 100 && socketReceiveBacklog(receiver.GetHandle()) < 20 * 400; i++)
        receiver.WaitData(10);
    EXPECT_GE(socketReceiveBacklog(receiver.GetHandle()), 20u * 400);
    Address from;
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(receiver.Receive(from, datagram.data(), (int)datagram.size()), 400);
    EXPECT_EQ(socketReceiveBacklog(receiver.GetHandle()), 0u);
}

// With the server's window full of blocks that silent peers hold, a player who has nothing in flight still
// gets its blocks, one at a time, nearest first; the silent peers get no more.
TEST_F(BlockSendingTest, AFullServerWindowStillServesEveryClient) {
    adaptive();
    g_settings.set("max_block_send_distance", "1");
    fillAround(v3s16(0, 0, 0), 1);
    std::vector<BotClient *> silent;
    for (u32 i = 0; i < (u32)SERVER_WINDOW_START; i++)
        silent.push_back(&joinAt("silent" + std::to_string(i), v3s16(0, 0, 0), false));
    for (int i = 0; i < 3; i++)
        sendRound();
    auto silentInFlight = [&] {
        u32 n = 0;
        for (BotClient *c : silent)
            n += client(*c).blocksSendingCount();
        return n;
    };
    ASSERT_EQ(silentInFlight(), (u32)SERVER_WINDOW_START);

    BotClient &player = joinAt("player", v3s16(0, 0, 0));
    for (int i = 0; i < 100 && player.blocks.size() < 27; i++)
        sendRound();
    EXPECT_EQ(player.blocks.size(), 27u);
    EXPECT_EQ(silentInFlight(), (u32)SERVER_WINDOW_START);
    s16 last = 0;
    for (v3s16 p : player.block_arrivals) {
        EXPECT_GE(shellOf(p), last) << p;
        last = std::max(last, shellOf(p));
    }
}

// A player whose handshake ends in the server thread's receiving gets its first block right there under the
// adaptive pacing, the nearest of its search, even while a walk of earlier rounds is left over; with the
// fixed limits it waits for the rounds.
TEST_F(BlockSendingTest, AJoinInTheServerThreadsReceivingHasItsFirstBlockAtOnce) {
    g_settings.set("max_block_send_distance", "1");
    fillAround(v3s16(0, 0, 0), 1);
    server().getBlockSender().setRoundTime(std::chrono::steady_clock::duration::zero());
    for (bool adaptive_pacing : {true, false}) {
        SCOPED_TRACE(adaptive_pacing ? "adaptive" : "fixed");
        if (adaptive_pacing) {
            adaptive();
        } else {
            g_settings.set("max_simultaneous_block_sends_per_client", "1");
            g_settings.set("max_simultaneous_block_sends_server_total", "4");
        }
        std::string prefix = adaptive_pacing ? "a" : "f";
        for (int i = 0; i < 3; i++)
            joinClient(prefix + std::to_string(i)).acknowledge_blocks = false;
        // A round cut at its bound: the walks of the others go on in the next rounds.
        sendRound();
        BotClient &c = connectClient();
        c.sendInit(SER_FMT_VER_HIGHEST, prefix + "new");
        exchange();
        c.sendInit2();
        server().ReceiveQueued();
        while (c.receive()) {
        }
        ASSERT_TRUE(c.got_player_list);
        if (adaptive_pacing) {
            EXPECT_EQ(c.block_arrivals, std::vector<v3s16>{v3s16(0, 0, 0)});
            EXPECT_EQ(client(c).blocksSendingCount(), 1u);
            // A repeated INIT2 joins nobody: with nothing in flight, the next block waits for the rounds.
            c.send(makeToServerBlockList(TOSERVER_GOTBLOCKS, {v3s16(0, 0, 0)}));
            exchange();
            ASSERT_EQ(client(c).blocksSendingCount(), 0u);
            c.sendInit2();
            server().ReceiveQueued();
            while (c.receive()) {
            }
            EXPECT_EQ(c.block_arrivals.size(), 1u);
        } else {
            EXPECT_TRUE(c.block_arrivals.empty());
        }
    }
}

// A walk that met nothing to send or emerge in any shell is not repeated on every round: a block that
// comes into memory unmarked waits for the search's restart (a block marked not sent, another center,
// the 5 s timer).
TEST_F(BlockSendingTest, AnExhaustedSearchWaitsForARestart) {
    for (bool adaptive_pacing : {false, true}) {
        SCOPED_TRACE(adaptive_pacing ? "adaptive" : "fixed");
        if (adaptive_pacing)
            adaptive();
        g_settings.set("max_block_send_distance", "1");
        g_settings.set("max_block_generate_distance", "1"); // (0, 1, 1) is not generated, only loaded
        const v3s16 center(adaptive_pacing ? 10 : 0, 0, 0);
        const v3s16 late = center + v3s16(0, 1, 1), marked = center + v3s16(0, -1, 1);
        server();
        map->makeDummyBlock(late);
        map->makeDummyBlock(marked);
        fillAround(center, 1);
        BotClient &c = joinAt(adaptive_pacing ? "b" : "a", center);
        sendUntilQuiet();
        ASSERT_EQ(c.blocks.size(), 25u);

        auto load = [&](v3s16 p) {
            MapBlock *dummy = map->getBlockNoCreateNoEx(p);
            map->getSectorNoGenerate(v2s16(p.X, p.Z))->removeBlock(dummy);
            delete dummy;
            map->makeBlock(p);
        };
        load(late);
        for (int i = 0; i < 5; i++)
            sendRound();
        EXPECT_EQ(c.blocks.count(late), 0u);
        // Any block marked not sent restarts the search, which then meets the other one too.
        load(marked);
        client(c).SetBlockNotSent(marked);
        sendRound();
        sendRound();
        EXPECT_EQ(c.blocks.count(marked), 1u);
        EXPECT_EQ(c.blocks.count(late), 1u);
    }
}

// A client whose peer the transport has already let go of, while its deletion still waits its turn among
// the peer changes, gets no more blocks and keeps nobody else from theirs.
TEST_F(BlockSendingTest, AClientWhosePeerIsGoneIsPassedOverUntilItsDeletion) {
    adaptive();
    const v3s16 a_at(0, 0, 0), b_at(10, 0, 0), c_at(20, 0, 0);
    for (v3s16 center : {a_at, b_at, c_at})
        fillAround(center, 1);
    BotClient &a = joinAt("a", a_at);
    BotClient &b = joinAt("b", b_at);
    BotClient &c = joinAt("c", c_at);
    u16 c_id = peerIdOf(c);
    server().setPeerChangeTime(std::chrono::steady_clock::duration::zero());
    b.disconnect();
    c.disconnect();
    pump(); // one change per call: c's deletion still waits
    ASSERT_NE(server().getClientNoEx(c_id), nullptr);

    EXPECT_NO_THROW(server().AsyncRunStep());
    exchange();
    EXPECT_TRUE(b.blocks.empty());
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_FALSE(a.blocks.empty());
    EXPECT_EQ(server().getClientNoEx(c_id), nullptr);
}

// A round that reaches its time bound stops after a block and the next one goes on from there before any
// walk: each client still gets its blocks in the order of the walk, and a client that leaves in between
// is passed over. The walks are cut by the bound as well, between two clients.
TEST_F(BlockSendingTest, ARoundCutAtItsTimeBoundGoesOnInOrder) {
    adaptive();
    g_settings.set("max_block_send_distance", "2");
    const v3s16 a_at(0, 0, 0), b_at(10, 0, 0), gone_at(20, 0, 0);
    for (v3s16 center : {a_at, b_at, gone_at})
        fillAround(center, 2);
    server().getBlockSender().setRoundTime(std::chrono::steady_clock::duration::zero());
    BotClient &a = joinAt("a", a_at);
    BotClient &b = joinAt("b", b_at);
    BotClient &gone = joinAt("gone", gone_at);
    for (int walked = 1; walked < 3; walked++) {
        sendRound();
        ASSERT_EQ(arrivals(), 0u) << walked;
    }
    sendRound();
    ASSERT_EQ(arrivals(), 1u);
    gone.disconnect();
    exchange();
    for (int i = 0; i < 1000 && a.blocks.size() + b.blocks.size() < 250; i++) {
        size_t before = arrivals();
        sendRound();
        ASSERT_LE(arrivals(), before + 1);
    }
    EXPECT_LE(gone.blocks.size(), 1u);
    for (auto c : {std::make_pair(&a, a_at), std::make_pair(&b, b_at)}) {
        std::vector<v3s16> walk;
        for (s16 d = 0; d <= 2; d++)
            for (v3s16 offset : facePositions(d))
                walk.push_back(c.second + offset);
        EXPECT_EQ(c.first->block_arrivals, walk) << c.second;
    }
}

// Walks cut by the time bound, one client a round, send what one round of all the walks sends and in the
// same order: nothing before every client has been walked, then the nearest candidates of all first.
TEST_F(BlockSendingTest, WalksCutAtTheTimeBoundSendNearestFirstOverAll) {
    g_settings.set("max_simultaneous_block_sends_per_client", "3");
    g_settings.set("max_simultaneous_block_sends_server_total", "100");
    g_settings.set("max_block_send_distance", "2");
    // Blocks from shell 2, shell 1 and shell 0 on of the three clients' places, in the order they join.
    const v3s16 far_at(0, 0, 0), mid_at(10, 0, 0), near_at(20, 0, 0);
    fillAround(far_at, 2, 2);
    fillAround(mid_at, 2, 1);
    fillAround(near_at, 2);
    BotClient &far = joinAt("far", far_at, false);
    BotClient &mid = joinAt("mid", mid_at, false);
    BotClient &near = joinAt("near", near_at, false);
    server().getBlockSender().setRoundTime(std::chrono::steady_clock::duration::zero());

    std::vector<std::pair<BotClient *, v3s16>> order;
    std::map<BotClient *, size_t> seen;
    for (int round = 0; round < 20; round++) {
        sendRound();
        for (BotClient *c : {&far, &mid, &near})
            for (; seen[c] < c->block_arrivals.size(); seen[c]++)
                order.emplace_back(c, c->block_arrivals[seen[c]]);
        if (round < 2) {
            ASSERT_TRUE(order.empty()) << round;
        }
        ASSERT_LE(order.size(), (size_t)round - 1) << "one block a round";
    }
    // Three each (none is acknowledged), nearest first over all clients, each client's in its walk order.
    std::vector<v3s16> one = facePositions(1), two = facePositions(2);
    const std::vector<std::pair<BotClient *, v3s16>> expected = {
        {&near, near_at},           {&mid, mid_at + one[0]},    {&mid, mid_at + one[1]},
        {&mid, mid_at + one[2]},    {&near, near_at + one[0]},  {&near, near_at + one[1]},
        {&far, far_at + two[0]},    {&far, far_at + two[1]},    {&far, far_at + two[2]},
    };
    EXPECT_EQ(order, expected);
}
