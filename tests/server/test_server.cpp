// The server core: the time feed, the clock, saving and unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "support/loopback.h"

TEST(TimeOfDay, AdvanceAndWrap) {
    // At speed 96 a day of 24000 units takes 900 s: from 8000 back to 8000.
    u32 t = 8000;
    f32 accumulator = 0;
    for (int i = 0; i < 450; i++)
        t = advanceTimeOfDay(t, accumulator, 2.0f, 96);
    EXPECT_NEAR((double)t, 8000.0, 1.0);

    const struct {
        u32 from;
        f32 dtime, speed;
        u32 to;
    } cases[] = {
        {23999, 3.6f / 96 * 1.01f, 96, 0}, // the last value before 24000 wraps to 0
        {8000, 3.7f, 1, 8001},
        {8000, 3.5f, 1, 8000},
        {8000, 100.0f, 0, 8000}, // a stopped clock
        {8000, 100.0f, -5, 8000},
        {8000, 2.0f, NAN, 8000},
        {8000, 2.0f, 1e30f,
         8000 + (u32)std::fmod(std::trunc(2.0 * 1e30f * 0.2777777777777778), 24000.0) % 24000},
    };
    for (const auto &c : cases) {
        f32 acc = 0;
        EXPECT_EQ(advanceTimeOfDay(c.from, acc, c.dtime, c.speed) % 24000, c.to % 24000)
            << c.from << " " << c.dtime << " " << c.speed;
    }
}

TEST(TimeOfDay, UnitsLeftOverStayInTheAccumulator) {
    u32 t = 0;
    f32 accumulator = 0;
    for (int i = 0; i < 100; i++)
        t = advanceTimeOfDay(t, accumulator, 0.036f, 1); // 0.01 unit each
    EXPECT_EQ(t, 1u);
    EXPECT_LT(accumulator, 3.6f);
}

TEST_F(ServerTest, StepFeedsAtMostTwoSeconds) {
    server().step(5.0f);
    server().AsyncRunStep();
    EXPECT_FLOAT_EQ(server().getUptime(), 2.0f);
    server().step(0.03f);
    server().step(0.03f);
    server().AsyncRunStep();
    EXPECT_FLOAT_EQ(server().getUptime(), 2.06f);
    // Less than 1 ms pending: no world step.
    server().step(0.0005f);
    server().AsyncRunStep();
    EXPECT_FLOAT_EQ(server().getUptime(), 2.06f);
}

TEST_F(ServerTest, ClockAdvancesWithWorldTime) {
    g_settings.set("time_speed", "96");
    server();
    for (int i = 0; i < 10; i++) {
        server().step(2.0f);
        server().AsyncRunStep();
    }
    // 20 s at 96: 533 units.
    EXPECT_NEAR((double)server().getTimeOfDay(), 8533.0, 1.0);
}

TEST_F(ServerTest, FailedSaveKeepsEverythingLoadedAndIsRetried) {
    g_settings.set("server_map_save_interval", "1");
    g_settings.set("server_unload_unused_sectors_timeout", "0");
    server();
    map->makeBlock(v3s16(3, 0, 3));
    map->save_fails = true;
    LogCapture log;
    server().step(1.5f);
    server().AsyncRunStep();
    EXPECT_EQ(map->saves, 1);
    EXPECT_EQ(map->sectorCount(), 1u);
    EXPECT_NE(log.text().find("Server: Saving the map failed: Cannot open block file"), std::string::npos)
        << log.text();

    map->save_fails = false;
    server().step(1.5f);
    server().AsyncRunStep();
    EXPECT_EQ(map->saves, 2);
    EXPECT_EQ(map->sectorCount(), 0u);
    EXPECT_NE(log.text().find("Server: Unloaded 1 sectors from memory"), std::string::npos) << log.text();
}

namespace {

// Feeds the server 0.03 s every 30 ms and reads the player list, as the main loop does, until destroyed.
class MainLoopFeed {
public:
    explicit MainLoopFeed(Server &server)
        : m_thread([this, &server] {
              while (!m_done.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                  server.step(0.03f);
                  server.getPlayerInfo();
              }
          }) {}
    ~MainLoopFeed() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace

// Over a real socket: a started server serves a client; stop frees its port; start serves on it again.
TEST_F(ServerTest, ThreadsStartAndStop) {
    sockets_init();
    TestMap *map = new TestMap;
    map->makeBlock(v3s16(0, 0, 0));
    u16 port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    Server server(map, new UDPSocket());
    MainLoopFeed feed(server);
    for (int round = 0; round < 2; round++) {
        ASSERT_NO_THROW(server.start(port)) << "round " << round;
        BotClient bot;
        EXPECT_TRUE(bot.join(Address(127, 0, 0, 1, port), "alice" + std::to_string(round), 20000))
            << "round " << round << ": " << bot.join_error;
        bot.disconnect();
        EXPECT_TRUE(bot.runUntil([&] { return server.getPlayerInfo().empty(); }, 20000)) << "round " << round;
        server.stop();
        UDPSocket other;
        EXPECT_NO_THROW(other.Bind(port)) << "round " << round << ": the stopped server still holds its port";
    }
}

// All three threads at once: the server thread serving a client over loopback, the emerge thread woken by
// the block search, and this thread feeding time and reading the player list like the main loop.
TEST_F(SettingsTest, ThreadsServeAClientOverLoopback) {
    g_settings.set("server_map_save_interval", "0.3");
    sockets_init();
    TestMap *map = new TestMap;
    for (s16 x = -1; x <= 1; x++)
        for (s16 y = -1; y <= 1; y++)
            for (s16 z = -1; z <= 1; z++)
                map->makeBlock(v3s16(x, y, z));
    u16 port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    Server server(map, new UDPSocket());
    server.start(port);
    std::unique_ptr<MainLoopFeed> feed(new MainLoopFeed(server));

    BotClient bot;
    EXPECT_TRUE(bot.join(Address(127, 0, 0, 1, port), "alice", 20000));
    EXPECT_TRUE(bot.runUntil([&] { return bot.blocks.size() >= 3; }, 20000));
    // The periodic save runs on the server thread.
    EXPECT_TRUE(bot.runUntil([&] { return map->saves >= 1; }, 20000));
    bot.disconnect();
    EXPECT_TRUE(bot.runUntil([&] { return server.getPlayerInfo().empty(); }, 20000));

    feed.reset();
    server.stop();
}

// The server thread's receiving handles what is queued in one go, not one message per periodic step.
TEST_F(ServerTest, ReceivingHandlesEveryQueuedMessage) {
    BotClient &alice = joinClient("alice");
    BotClient &bob = joinClient("bob");
    size_t before = bob.chat.size();
    const int LINES = 4;
    for (int i = 0; i < LINES; i++)
        alice.sendChat(L"line " + std::to_wstring(i));
    // One call drains what its time bound allows; a loaded machine may leave some for the next calls.
    for (int call = 0; call < 200 && bob.chat.size() < before + LINES; call++) {
        server().ReceiveQueued();
        while (bob.receive()) {
        }
    }
    EXPECT_EQ(bob.chat.size(), before + LINES);
}
