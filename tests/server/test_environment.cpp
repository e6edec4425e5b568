// The environment and its players: stepping, footsteps, player bookkeeping and acceleration.
#include <gtest/gtest.h>

#include "server/environment.h"
#include "server_fixture.h"

namespace {

// A player that records its sub-steps.
class CountingPlayer : public ServerRemotePlayer {
public:
    // Only counts the call and sums its time, leaving position and speed alone, so the speed a
    // test sets still decides the size of the next sub-step.
    void move(f32 dtime, Map &map) override {
        substeps++;
        total += dtime;
    }
    int substeps = 0;
    f32 total = 0;
};

} // namespace

TEST(Environment, StepIsCappedAndSubStepsBounded) {
    // An infinite speed ends at the 1 ms floor, 0.5 / 0.001 = 500 sub-steps, while NaN is treated
    // like standing still, 0.5 / 0.01 = 50.
    const struct {
        f32 dtime;
        v3f speed;
        int substeps;
    } cases[] = {
        {2.0f, v3f(0, 0, 0), 50},     // at most 0.5 s, in sub-steps of 0.01 s
        {0.03f, v3f(0, 0, 0), 3},     // a main-loop tick
        {0.5f, v3f(200, 0, 0), 100},  // 1 / 200 s per sub-step
        {0.5f, v3f(1e9f, 0, 0), 500}, // a reported speed cannot shrink the sub-step below 1 ms
        {0.5f, v3f(INFINITY, 0, 0), 500}, {0.5f, v3f(NAN, 0, 0), 50},
    };
    for (const auto &c : cases) {
        TestMap *map = new TestMap;
        Environment env(map, dummyout);
        CountingPlayer *player = new CountingPlayer;
        player->setSpeed(c.speed);
        env.addPlayer(player);
        env.step(c.dtime);
        // One sub-step more or less is accepted, since subtracting float steps from the remaining
        // time may leave a tiny rest.
        EXPECT_NEAR(player->substeps, c.substeps, 1) << c.dtime << " " << c.speed;
        // However the time is split, the parts must add up to the capped step: 2.0 s gives 0.5 s.
        // The tolerance lets one surplus 1 ms sub-step pass, but not one of 10 ms.
        EXPECT_NEAR(player->total, std::min(c.dtime, 0.5f), 0.0015f) << c.dtime << " " << c.speed;
    }
}

TEST(Environment, PlayersTreadGrassTheyStandOn) {
    // Only plain grass changes; stone and grass that already has footsteps come out as they went
    // in.
    const struct {
        u8 content, after;
    } cases[] = {
        {CONTENT_GRASS, CONTENT_GRASS_FOOTSTEPS},
        {CONTENT_STONE, CONTENT_STONE},
        {CONTENT_GRASS_FOOTSTEPS, CONTENT_GRASS_FOOTSTEPS},
    };
    for (const auto &c : cases) {
        TestMap *map = new TestMap;
        map->makeBlock(v3s16(0, 0, 0));
        Environment env(map, dummyout);
        MapNode n(c.content);
        map->setNode(v3s16(0, 2, 0), n);
        ServerRemotePlayer *player = new ServerRemotePlayer;
        // 25 - 2 = 23 units: node (23 + 5) / 10 = 2.
        player->setPosition(v3f(0, 25, 0));
        env.addPlayer(player);
        env.step(0.1f);
        EXPECT_EQ(map->getNode(v3s16(0, 2, 0)).d, c.after) << (int)c.content;
        EXPECT_EQ(map->getNode(v3s16(0, 1, 0)).d, CONTENT_AIR);
    }
}

// The position falls in node 100 on each axis, that is block 6, which was never made. The step has
// to get past the failed ground lookup without throwing.
TEST(Environment, PlayerOutsideTheLoadedMapIsSkipped) {
    TestMap *map = new TestMap;
    Environment env(map, dummyout);
    ServerRemotePlayer *player = new ServerRemotePlayer;
    player->setPosition(v3f(1000, 1000, 1000));
    env.addPlayer(player);
    env.step(0.5f);
    // Looking for the ground must not create sectors as a side effect.
    EXPECT_EQ(map->sectorCount(), 0u);
}

TEST(Environment, PlayerBookkeeping) {
    Environment env(new TestMap, dummyout);
    ServerRemotePlayer *a = new ServerRemotePlayer;
    // The id is set before addPlayer, which asserts that no listed player has the same one.
    a->peer_id = 2;
    ServerRemotePlayer *b = new ServerRemotePlayer;
    b->peer_id = 3;
    env.addPlayer(a);
    env.addPlayer(b);
    EXPECT_EQ(env.getPlayer(2), a);
    EXPECT_EQ(env.getPlayer(3), b);
    EXPECT_EQ(env.getPlayer(4), nullptr);
    // Removing an unknown id is a no-op: both players stay, in the order they were added.
    env.removePlayer(7);
    EXPECT_EQ(env.getPlayers(), (std::list<Player *>{a, b}));
    std::ostringstream os;
    env.printPlayers(os);
    EXPECT_EQ(os.str(), "Players in environment:\nPlayer peer_id=2\nPlayer peer_id=3\n");
    env.removePlayer(2);
    EXPECT_EQ(env.getPlayers(), (std::list<Player *>{b}));
    EXPECT_EQ(env.getPlayer(2), nullptr);
    EXPECT_EQ(env.getPlayer(3), b);
}

// Both players keep the initial peer id 0, so the second addPlayer fails its assertion. The abort
// happens in a child process, and "threadsafe" makes that child run the test binary afresh instead
// of continuing from a bare fork. The pattern is matched against the child's stderr, where NULL
// appears expanded as __null, the GCC and Clang spelling.
TEST(EnvironmentDeathTest, AddingAPeerIdTwiceIsABrokenInvariant) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            Environment env(new TestMap, dummyout);
            env.addPlayer(new ServerRemotePlayer);
            env.addPlayer(new ServerRemotePlayer);
        },
        "getPlayer\\(player->peer_id\\) == __null");
}

TEST(Player, NewPlayer) {
    ServerRemotePlayer player;
    EXPECT_STREQ(player.getName(), "<not set>");
    EXPECT_EQ(player.peer_id, 0);
    const struct {
        const char *name;
        u32 size;
    } lists[] = {{"main", 32}, {"craft", 9}, {"craftresult", 1}};
    for (const auto &l : lists) {
        InventoryList *list = player.inventory.getList(l.name);
        ASSERT_NE(list, nullptr) << l.name;
        EXPECT_EQ(list->getSize(), l.size);
        EXPECT_EQ(list->getUsedSlots(), 0u);
    }
    // Indices count from zero, so this fixes the order of the lists as well: craftresult comes
    // third.
    EXPECT_EQ(player.inventory.getListIndex("craftresult"), 2);
}

TEST(Player, UpdateNameCutsTo19Characters) {
    ServerRemotePlayer player;
    // Of these 25 letters the 19th, s, is the last one kept. The shorter name set next must leave
    // no rest of this one behind.
    player.updateName("abcdefghijklmnopqrstuvwxy");
    EXPECT_STREQ(player.getName(), "abcdefghijklmnopqrs");
    player.updateName("bob");
    EXPECT_STREQ(player.getName(), "bob");
}

// X and Z each approach their target separately by at most max_increase, and Y keeps its value
// whatever the target says. With a limit of 2, (0, 3, 0) towards (-5, 9, 5) becomes (-2, 3, 2). A
// gap smaller than the limit ends exactly on the target: 4.5 towards 5 with limit 1 gives 5, not
// 5.5.
TEST(Player, Accelerate) {
    const struct {
        v3f speed, target;
        f32 max_increase;
        v3f result;
    } cases[] = {
        {v3f(0, 0, 0), v3f(5, 9, 0), 1, v3f(1, 0, 0)},
        {v3f(4.5f, 0, 0), v3f(5, 9, 0), 1, v3f(5, 0, 0)},
        {v3f(0, 3, 0), v3f(-5, 9, 5), 2, v3f(-2, 3, 2)},
        {v3f(10, 0, -10), v3f(0, 0, 0), 3, v3f(7, 0, -7)},
        {v3f(0.5f, 0, -0.5f), v3f(0, 0, 0), 1, v3f(0, 0, 0)},
    };
    for (const auto &c : cases) {
        ServerRemotePlayer player;
        player.setSpeed(c.speed);
        player.accelerate(c.target, c.max_increase);
        EXPECT_EQ(player.getSpeed(), c.result) << c.speed << " -> " << c.target;
    }
}
