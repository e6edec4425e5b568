// Two players on one world over loopback: digging and placing under spawn, chat, object data, and water
// that flows after a dig and reaches the clients in resent blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "../server/server_fixture.h"
#include "block_bot.h"
#include "server_process.h"

namespace {

// Generous under the sanitizers, whose servers generate and answer far more slowly.
const int TIMEOUT_MS = SANITIZED ? 90000 : 30000;

// Runs both bots in turns until done holds; false after the time-out.
bool runBoth(Bot &a, Bot &b, const std::function<bool()> &done) {
    for (int i = 0; i < TIMEOUT_MS / 20; i++) {
        if (done())
            return true;
        a.bot.runUntil([] { return false; }, 10);
        b.bot.runUntil([] { return false; }, 10);
    }
    return done();
}

// A few rounds of receiving on both.
void pumpBoth(Bot &a, Bot &b, int rounds) {
    for (int i = 0; i < rounds; i++) {
        a.bot.runUntil([] { return false; }, 10);
        b.bot.runUntil([] { return false; }, 10);
    }
}

bool hasNode(const std::vector<std::pair<v3s16, MapNode>> &nodes, v3s16 p, u8 content) {
    for (const auto &n : nodes)
        if (n.first == p && n.second.d == content)
            return true;
    return false;
}

class PlayEndToEnd : public testing::Test {
protected:
    PlayEndToEnd() {
        sockets_init();
        g_settings = Settings();
        set_default_settings(g_settings);
        if (!g_material_properties_initialized)
            initializeMaterialProperties();
    }
};

} // namespace

TEST_F(PlayEndToEnd, TwoPlayersDigPlaceChatAndSeeEachOther) {
    // Flat ground above the sea: a world drawn at random may put the origin over water deeper than the
    // search for ground below reaches.
    ServerProcess server("server_map_save_interval = 3600\n"
                         "height_base = constant 5\n"
                         "height_randmax = constant 0\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    Bot a("alice"), b("bob");
    ASSERT_TRUE(a.bot.join(address, a.name, TIMEOUT_MS)) << server.output();
    ASSERT_TRUE(b.bot.join(address, b.name, TIMEOUT_MS)) << server.output();

    // The ground under spawn: the highest diggable node of the origin's column at or below the player.
    v3s16 top = a.bot.init_position;
    v3s16 ground;
    auto findGround = [&] {
        for (s16 y = top.Y; y > top.Y - 32; y--) {
            MapNode n = a.node(v3s16(0, y, 0));
            if (n.d == CONTENT_UNKNOWN)
                return false;
            if (content_diggable(n.d)) {
                ground = v3s16(0, y, 0);
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(runBoth(a, b, findGround)) << server.output();
    u8 content = a.node(ground).d;
    std::string material = "MaterialItem " + std::to_string(content) + " 1";

    // Alice digs it: bob hears of it, alice gets the material.
    a.bot.send(makeToServerNodeAction(NODE_ACTION_DIGGING_COMPLETED, ground, ground + v3s16(0, 1, 0), 0));
    ASSERT_TRUE(runBoth(a, b, [&] {
        return std::count(b.bot.removed_nodes.begin(), b.bot.removed_nodes.end(), ground) == 1 &&
               a.bot.inventory.find(material) != std::string::npos;
    })) << a.bot.inventory;
    EXPECT_TRUE(a.bot.removed_nodes.empty());

    // And places it back: both receive the node; the material is used.
    a.bot.send(makeToServerNodeAction(NODE_ACTION_PLACE, ground - v3s16(0, 1, 0), ground, 0));
    ASSERT_TRUE(runBoth(a, b, [&] {
        return hasNode(a.bot.added_nodes, ground, content) && hasNode(b.bot.added_nodes, ground, content);
    }));
    EXPECT_TRUE(runBoth(a, b, [&] { return a.bot.inventory.find(material) == std::string::npos; }));

    // Chat reaches bob only.
    a.bot.send(makeChatMessage(TOSERVER_CHAT, L"over here"));
    EXPECT_TRUE(runBoth(a, b, [&] { return b.hasChat(L"<alice> over here"); }));
    // Alice's own line would have been sent with bob's.
    pumpBoth(a, b, 10);
    EXPECT_FALSE(a.hasChat(L"<alice> over here"));

    // Object data lists both players to both.
    auto listsBoth = [&](Bot &p) {
        std::vector<u16> ids;
        for (const auto &i : p.bot.object_players)
            ids.push_back(i.first);
        std::sort(ids.begin(), ids.end());
        std::vector<u16> expected{a.id(), b.id()};
        std::sort(expected.begin(), expected.end());
        return ids == expected;
    };
    EXPECT_TRUE(runBoth(a, b, [&] { return listsBoth(a) && listsBoth(b); }));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// The server in this process on a world built for the test, with its threads running and the bots on
// loopback: a pool of water two deep in block (0,0,0), walled off from an empty channel that runs on into
// block (1,0,0).
TEST_F(PlayEndToEnd, WaterFlowsAfterADigAndTheChangedBlocksAreResent) {
    TestMap *map = new TestMap;
    for (s16 bx = -1; bx <= 1; bx++)
        for (s16 by = -1; by <= 0; by++)
            for (s16 bz = -1; bz <= 1; bz++)
                map->makeBlock(v3s16(bx, by, bz));
    const s16 z = 5;
    for (s16 x = 5; x <= 21; x++)
        for (s16 dz = -1; dz <= 1; dz++)
            for (s16 y = 1; y <= 3; y++) {
                bool pool = x >= 6 && x <= 13 && dz == 0 && y >= 2;
                bool channel = x >= 15 && x <= 20 && dz == 0 && y == 2;
                MapNode n = pool      ? MapNode(CONTENT_WATER, 0, (u8)(4 - y))
                            : channel ? MapNode(CONTENT_AIR)
                                      : MapNode(CONTENT_STONE);
                map->setNode(v3s16(x, y, z + dz), n);
            }
    const v3s16 wall(14, 2, z);
    const std::vector<v3s16> channel = {v3s16(15, 2, z), v3s16(16, 2, z), v3s16(17, 2, z)};

    u16 port = freeLoopbackPort();
    Server server(map, new UDPSocket());
    server.start(port);
    Address address(127, 0, 0, 1, port);
    Bot a("alice"), b("bob");
    ASSERT_TRUE(a.bot.join(address, a.name, TIMEOUT_MS));
    ASSERT_TRUE(b.bot.join(address, b.name, TIMEOUT_MS));
    // The server steps the world as the main loop does, from this thread.
    auto stepAndRun = [&](const std::function<bool()> &done) {
        for (int i = 0; i < TIMEOUT_MS / 30; i++) {
            if (done())
                return true;
            server.step(0.03f);
            a.bot.runUntil([] { return false; }, 15);
            b.bot.runUntil([] { return false; }, 15);
        }
        return done();
    };
    ASSERT_TRUE(
        stepAndRun([&] { return a.node(wall).d == CONTENT_STONE && b.node(channel[2]).d == CONTENT_AIR; }));
    int arrivals_before = b.arrivals[v3s16(1, 0, 0)];

    a.bot.send(makeToServerNodeAction(NODE_ACTION_DIGGING_COMPLETED, wall, wall, 0));
    // Both see the water where there was air, in blocks sent again after the dig.
    EXPECT_TRUE(stepAndRun([&] {
        for (Bot *p : {&a, &b})
            for (v3s16 c : channel)
                if (!content_liquid(p->node(c).d))
                    return false;
        return true;
    }));
    EXPECT_GT(b.arrivals[v3s16(1, 0, 0)], arrivals_before);
}
