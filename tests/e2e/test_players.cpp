// Players keep what they have: a player who digs, walks off and leaves, or who is still connected when the
// server stops, comes back after a restart with the dug material and where they stood.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

#include "botclient/botclient.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "items/materials.h"
#include "server_process.h"
#include "support/pgcluster.h"
#include "support/testutil.h"
#include "world/mapblock.h"

#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/pgmapfiles.h"
#endif

namespace {

// Generous under the sanitizers, whose servers generate and answer far more slowly.
const int TIMEOUT_MS = SANITIZED ? 90000 : 30000;

bool waitForFile(const std::string &path) {
    for (int waited = 0; waited < TIMEOUT_MS; waited += 20) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class PlayersEndToEnd : public testing::Test {
protected:
    PlayersEndToEnd() {
        sockets_init();
        g_settings = Settings();
        set_default_settings(g_settings);
        if (!g_material_properties_initialized)
            initializeMaterialProperties();
    }

    // Digs the highest diggable node of the spawn column (the bot has joined); the material's item text.
    // The dug node's position goes to dug when given.
    std::string digUnderSpawn(BotClient &bot, v3s16 *dug = nullptr) {
        v3s16 top = bot.init_position;
        v3s16 ground;
        u8 content = 0;
        bool found = bot.runUntil(
            [&] {
                for (s16 y = top.Y; y > top.Y - 32; y--) {
                    v3s16 p(0, y, 0);
                    auto data = bot.block_data.find(getNodeBlockPos(p));
                    if (data == bot.block_data.end())
                        return false;
                    MapBlock block(nullptr, data->first);
                    std::istringstream is(data->second, std::ios_base::binary);
                    block.deSerialize(is, bot.init_version);
                    u8 d = block.getNode(p - data->first * MAP_BLOCKSIZE).d;
                    if (content_diggable(d)) {
                        ground = p;
                        content = d;
                        return true;
                    }
                }
                return false;
            },
            TIMEOUT_MS);
        EXPECT_TRUE(found);
        if (dug)
            *dug = ground;
        std::string material = "MaterialItem " + std::to_string(content) + " 1";
        bot.send(makeToServerNodeAction(NODE_ACTION_DIGGING_COMPLETED, ground, ground + v3s16(0, 1, 0), 0));
        EXPECT_TRUE(
            bot.runUntil([&] { return bot.inventory.find(material) != std::string::npos; }, TIMEOUT_MS))
            << bot.inventory;
        return material;
    }

    // Reports a position and waits until the server's object data shows it.
    void walkTo(BotClient &bot, v3f position) {
        bool seen = false;
        for (int i = 0; i < 100 && !seen; i++) {
            bot.sendPlayerState(position, v3f(0, 0, 0), 12.5f, 200.0f);
            bot.runUntil([] { return false; }, 50);
            for (const auto &p : bot.object_players)
                if (p.first == bot.connection().GetPeerID() && std::fabs(p.second.X - position.X) < 1 &&
                    std::fabs(p.second.Z - position.Z) < 1)
                    seen = true;
        }
        EXPECT_TRUE(seen);
    }
};

// The node at p as the bot received it; -1 when its block has not arrived.
int receivedNode(BotClient &bot, v3s16 p) {
    auto data = bot.block_data.find(getNodeBlockPos(p));
    if (data == bot.block_data.end())
        return -1;
    MapBlock block(nullptr, data->first);
    std::istringstream is(data->second, std::ios_base::binary);
    block.deSerialize(is, bot.init_version);
    return block.getNode(p - data->first * MAP_BLOCKSIZE).d;
}

} // namespace

// The same world kept in PostgreSQL: after a stop and a restart the dug node is still dug and the player is
// where they stood with what they dug; no map directory is made, and the password is never shown.
TEST_F(PlayersEndToEnd, AWorldInPostgreSQLKeepsDigsAndPlayersAcrossARestart) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    ServerProcess server("server_map_save_interval = 3600\nmap_backend = postgresql\nmap_postgresql = " +
                         cluster.conninfo(db) + " password=hunter2\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    const v3f place(77.0f, 240.0f, -31.0f);
    v3s16 dug;
    std::string material;
    {
        BotClient ann;
        ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
        material = digUnderSpawn(ann, &dug);
        walkTo(ann, place);
        EXPECT_EQ(server.stop(), 0) << server.output();
    }
    ASSERT_TRUE(server.start()) << server.output();
    BotClient ann;
    ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
    EXPECT_EQ(ann.init_position, floatToInt(place + v3f(0, NODE_UNITS / 2, 0)));
    EXPECT_NE(ann.inventory.find(material), std::string::npos) << ann.inventory;
    // Ann stands far from the dug node now: walk back so that its block is sent.
    walkTo(ann, intToFloat(dug + v3s16(0, 2, 0)));
    EXPECT_TRUE(ann.runUntil([&] { return receivedNode(ann, dug) >= 0; }, TIMEOUT_MS));
    // Dug: air, or water that flowed in; never the material again.
    EXPECT_NE(receivedNode(ann, dug), std::stoi(material.substr(strlen("MaterialItem "))));
    EXPECT_EQ(server.stop(), 0) << server.output();

    EXPECT_NE(server.output().find("Keeping the world in PostgreSQL ("), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("hunter2"), std::string::npos) << server.output();
    EXPECT_NE(access(server.mapDir().c_str(), F_OK), 0) << "no map directory is made";
}

// The database stops under a running server and starts again: the saves meanwhile fail and are retried,
// the server plays on, and what was dug while it was down is stored once it is back (the server is then
// killed, so only what the periodic saves stored counts).
TEST_F(PlayersEndToEnd, AWorldInPostgreSQLLosesNothingWhenTheDatabaseRestartsUnderTheServer) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    ServerProcess server("server_map_save_interval = 1\nmap_backend = postgresql\nmap_postgresql = " +
                         cluster.conninfo(db) + "\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    v3s16 dug;
    std::string material;
    {
        BotClient ann;
        ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
        // The column under spawn has arrived: nothing of it needs the database any more.
        ASSERT_TRUE(ann.runUntil(
            [&] {
                for (s16 y = ann.init_position.Y; y > ann.init_position.Y - 32; y--) {
                    int d = receivedNode(ann, v3s16(0, y, 0));
                    if (d < 0)
                        return false;
                    if (content_diggable((u8)d))
                        return true;
                }
                return false;
            },
            TIMEOUT_MS));
        ASSERT_TRUE(cluster.stop());
        size_t down = server.output().size();
        material = digUnderSpawn(ann, &dug);
        ASSERT_TRUE(server.waitForOutput("Saving the map failed", TIMEOUT_MS, down)) << server.output().substr(down);
        ASSERT_TRUE(cluster.start());
        size_t up = server.output().size();
        // The pass that writes the map writes the players first.
        ASSERT_TRUE(server.waitForOutput("ServerMap: Written:", TIMEOUT_MS, up)) << server.output().substr(up);
        server.stop(SIGKILL);
    }
    ASSERT_TRUE(server.start()) << server.output();
    BotClient ann;
    ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
    EXPECT_NE(ann.inventory.find(material), std::string::npos) << ann.inventory;
    EXPECT_TRUE(ann.runUntil([&] { return receivedNode(ann, dug) >= 0; }, TIMEOUT_MS));
    EXPECT_NE(receivedNode(ann, dug), std::stoi(material.substr(strlen("MaterialItem "))));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// Killed at any moment while it saves, a server on PostgreSQL always finds a world it can load, and every
// stored file it reads is whole: a save pass is one transaction.
TEST_F(PlayersEndToEnd, AWorldInPostgreSQLKilledDuringSavesAlwaysLoadsWhole) {
    const int ROUNDS = SANITIZED ? 3 : 8;
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    ServerProcess server("server_map_save_interval = 0.2\nmax_block_send_distance = 6\n"
                         "max_block_generate_distance = 6\nmap_backend = postgresql\nmap_postgresql = " +
                         cluster.conninfo(db) + "\n");
    Address address(0, 0, 0, 0, 0);
    for (int round = 0; round < ROUNDS; round++) {
        size_t from = server.output().size();
        ASSERT_TRUE(server.start()) << server.output().substr(from);
        address = Address(127, 0, 0, 1, server.port());
        std::string out = server.output().substr(from);
        if (round > 0) {
            EXPECT_NE(out.find("Successfully loaded master heightmap"), std::string::npos) << out;
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        }
        // The bot walks somewhere new each round, so new blocks are generated and saved.
        BotClient bot;
        ASSERT_TRUE(bot.join(address, "walker", TIMEOUT_MS)) << bot.join_error;
        size_t saved = server.output().size();
        walkTo(bot, v3f(round * 160.0f * NODE_UNITS, 20.0f * NODE_UNITS, 0));
        ASSERT_TRUE(server.waitForOutput("ServerMap: Written:", TIMEOUT_MS, saved)) << "round " << round;
        bot.runUntil([] { return false; }, 100 + 150 * (round % 4));
        server.stop(SIGKILL);
    }
    size_t from = server.output().size();
    ASSERT_TRUE(server.start());
    std::string out = server.output().substr(from);
    EXPECT_NE(out.find("Successfully loaded master heightmap"), std::string::npos) << out;
    EXPECT_EQ(server.stop(), 0);
    out = server.output().substr(from);
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

#ifdef CUBEYARD_HAVE_POSTGRESQL
// Started again at once after a kill, a server may find the world still locked by the killed one's database
// session: it waits for the lock to come free rather than calling the world taken by another server.
TEST_F(PlayersEndToEnd, AServerStartedWhileTheWorldIsStillLockedWaitsForTheLock) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    auto holder = std::make_unique<PgMapFiles>(cluster.conninfo(db), "postgresql:world");
    ASSERT_EQ(holder->open(), PgMapFiles::OPENED) << holder->lastError();

    ServerProcess server("map_backend = postgresql\nmap_postgresql = " + cluster.conninfo(db) + "\n");
    std::thread release([&] {
        server.waitForOutput("is locked; waiting up to", TIMEOUT_MS);
        holder.reset();
    });
    bool started = server.start();
    release.join();
    ASSERT_TRUE(started) << server.output();
    EXPECT_EQ(server.output().find("in use by another server"), std::string::npos) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
}
#endif

// A player comes back where they stood with what they had: joining again at once after leaving, after a
// restart, and after a stop while still connected.
TEST_F(PlayersEndToEnd, ComeBackWithTheirItemsAndPlaceAfterLeavingAndAfterAStop) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    const v3f ann_place(123.0f, 250.0f, -57.0f), bob_place(-40.0f, 180.0f, 66.0f);
    std::string ann_material, bob_material;
    v3s16 spawn;
    {
        BotClient ann;
        ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
        spawn = ann.init_position;
        ann_material = digUnderSpawn(ann);
        walkTo(ann, ann_place);
        EXPECT_TRUE(ann.leave(TIMEOUT_MS));
    }
    {
        // Joining again at once she stands where she left, with the material: leaving stores the player
        // before the next message is handled.
        BotClient ann;
        ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
        EXPECT_EQ(ann.init_position, floatToInt(ann_place + v3f(0, NODE_UNITS / 2, 0)));
        EXPECT_NE(ann.inventory.find(ann_material), std::string::npos) << ann.inventory;
        EXPECT_TRUE(ann.leave(TIMEOUT_MS));
        ASSERT_TRUE(waitForFile(server.mapDir() + "/players/ann")) << server.output();
    }
    EXPECT_EQ(server.stop(), 0) << server.output();

    // After the restart ann stands where she left, with the material; a new name starts fresh at spawn.
    ASSERT_TRUE(server.start()) << server.output();
    {
        BotClient ann, bob;
        ASSERT_TRUE(ann.join(address, "ann", TIMEOUT_MS)) << ann.join_error;
        EXPECT_EQ(ann.init_position, floatToInt(ann_place + v3f(0, NODE_UNITS / 2, 0)));
        EXPECT_NE(ann.inventory.find(ann_material), std::string::npos) << ann.inventory;
        ASSERT_TRUE(bob.join(address, "bob", TIMEOUT_MS)) << bob.join_error;
        EXPECT_EQ(bob.init_position, spawn);
        EXPECT_EQ(bob.inventory.find("MaterialItem"), std::string::npos) << bob.inventory;

        // Bob digs and walks, and is still connected when the server stops: the final save keeps him.
        bob_material = digUnderSpawn(bob);
        walkTo(bob, bob_place);
        EXPECT_EQ(server.stop(), 0) << server.output();
    }

    ASSERT_TRUE(server.start()) << server.output();
    BotClient bob;
    ASSERT_TRUE(bob.join(address, "bob", TIMEOUT_MS)) << bob.join_error;
    EXPECT_EQ(bob.init_position, floatToInt(bob_place + v3f(0, NODE_UNITS / 2, 0)));
    EXPECT_NE(bob.inventory.find(bob_material), std::string::npos) << bob.inventory;
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// One name is one stored player: a second client under a name that is playing is refused at the
// handshake, and the first plays on.
TEST_F(PlayersEndToEnd, ASecondClientUnderAPlayingNameIsRefused) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());
    BotClient first, second;
    ASSERT_TRUE(first.join(address, "cid", TIMEOUT_MS)) << first.join_error;
    EXPECT_FALSE(second.join(address, "cid", 5000));
    EXPECT_TRUE(server.waitForOutput("the name \"cid\" is playing already", TIMEOUT_MS)) << server.output();
    first.sendChat(L"still here");
    EXPECT_TRUE(first.runUntil([&] { return first.allAcknowledged(); }, TIMEOUT_MS));
    EXPECT_FALSE(first.server_gone);
    EXPECT_EQ(server.stop(), 0) << server.output();
}
