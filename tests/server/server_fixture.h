// A server on a map of blank sectors and an in-memory network, with bot clients on the same network, driven
// from the test's thread: pump() runs the server's receiving until nothing is queued.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "botclient/botclient.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "items/materials.h"
#include "net/fake_network.h"
#include "server/server.h"
#include "support/blankmap.h"
#include "support/testutil.h"
#include "world/map.h"

// Blank sectors made on request; the ground height everywhere is ground_height. save() counts its calls and
// throws while save_fails is set.
class TestMap : public BlankMap {
public:
    f32 ground_height = 5.0f;
    bool save_fails = false;
    std::atomic<int> saves{0};

    f32 getGroundHeight(v2s16 p, bool generate = false) override { return ground_height; }
    void save(bool only_changed) override {
        saves++;
        if (save_fails)
            throw FileNotGoodException("Cannot open block file");
    }
};

// Resets the settings to the defaults for each test.
class SettingsTest : public testing::Test {
protected:
    SettingsTest() {
        g_settings = Settings();
        set_default_settings(g_settings);
        if (!g_material_properties_initialized)
            initializeMaterialProperties();
    }
    ~SettingsTest() override {
        g_settings = Settings();
        set_default_settings(g_settings);
    }
};

class ServerTest : public SettingsTest {
protected:
    const Address server_address{127, 0, 0, 1, 30000};

    // Made on first use, so that a test can change the settings first.
    Server &server() {
        if (!m_server) {
            sockets_init();
            Map *m = custom_map;
            if (m == nullptr) {
                map = new TestMap;
                map->ground_height = ground_height;
                m = map;
            }
            m_server.reset(new Server(m, new FakeSocket(&net, server_address)));
            // A round of block sending here is a whole round, however slow the machine: what the tests
            // expect of one round does not hang on its time bound (a test sets one to see it).
            m_server->getBlockSender().setRoundTime(std::chrono::steady_clock::duration::max());
            m_server->serve(server_address.getPort());
        }
        return *m_server;
    }

    // Handles everything queued at the server.
    void pump() {
        for (int i = 0; i < 1000; i++) {
            try {
                server().Receive();
            } catch (con::NoIncomingDataException &) {
                return;
            }
        }
        FAIL() << "the server kept receiving";
    }
    // Passes messages back and forth until neither side has anything queued.
    void exchange() {
        for (int round = 0; round < 20; round++) {
            pump();
            bool any = false;
            for (auto &c : clients)
                while (c->receive())
                    any = true;
            if (!any && net.inbox(server_address).empty())
                return;
        }
    }
    // A new client on the network, connected (peer id given) but not joined.
    BotClient &connectClient() {
        u16 port = (u16)(40000 + clients.size());
        clients.emplace_back(new BotClient(new FakeSocket(&net, Address(127, 0, 0, 1, port))));
        BotClient &c = *clients.back();
        server();
        c.connect(server_address);
        exchange();
        EXPECT_TRUE(c.connected());
        return c;
    }
    // Connects and runs the whole handshake.
    BotClient &joinClient(const std::string &name) {
        BotClient &c = connectClient();
        c.sendInit(SER_FMT_VER_HIGHEST, name);
        exchange();
        c.sendInit2();
        exchange();
        return c;
    }
    u16 peerIdOf(BotClient &c) { return c.connection().GetPeerID(); }

    FakeNetwork net;
    f32 ground_height = 5.0f;
    TestMap *map = nullptr;    // owned by the server
    Map *custom_map = nullptr; // when set before the server is made, it runs on this map (taken over)
    std::vector<std::unique_ptr<BotClient>> clients;

private:
    std::unique_ptr<Server> m_server;
};
