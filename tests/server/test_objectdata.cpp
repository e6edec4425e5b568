// Object data, the objects' day-night ratio and chat.
#include <gtest/gtest.h>

#include "play_fixture.h"
#include "server/objectdata.h"

namespace {

// A sign whose record takes 64 bytes (14 + its 50 characters).
SignObject *longSign() {
    SignObject *sign = new SignObject(nullptr, -1, v3f(0, 0, 0));
    sign->setText(std::string(50, 's'));
    return sign;
}

std::vector<v3s16> blockPositions(const BotClient &c) {
    std::vector<v3s16> list;
    for (const auto &b : c.object_blocks)
        list.push_back(b.first);
    return list;
}

} // namespace

class ObjectDataTest : public PlayTest {
protected:
    // Has the server send c the blocks' records and c acknowledge them, so that c has the blocks.
    void has(BotClient &c, const std::vector<v3s16> &blocks) {
        RemoteClient *client = server().getClientNoEx(peerIdOf(c));
        ASSERT_NE(client, nullptr);
        for (v3s16 p : blocks)
            client->SentBlock(p);
        c.send(makeToServerBlockList(TOSERVER_GOTBLOCKS, blocks));
        exchange();
    }
    // One object data run, after objectdata_interval of world time.
    void run() {
        server().step(0.2f);
        server().AsyncRunStep();
        exchange();
    }
    // The rat's age, or -1 when it is not there.
    f32 ratAge(v3s16 blockpos, s16 id) {
        MapBlockObject *obj = object(blockpos, id);
        return obj == nullptr ? -1 : static_cast<RatObject *>(obj)->m_age;
    }
};

TEST(ObjectDayNightRatio, FollowsTheTimeOfDay) {
    const struct {
        u32 time;
        u32 ratio;
    } cases[] = {
        {8000, 1000}, {4500, 600},  {23999, 300},  {0, 300},     {1499, 300},  {4499, 300},
        {7499, 600},  {7500, 1000}, {16499, 1000}, {16500, 600}, {19499, 600}, {19500, 300},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getObjectDayNightRatio(c.time), c.ratio) << c.time;
}

TEST_F(ObjectDataTest, ListsEveryPlayerToEveryClient) {
    join();
    withPlayer([](Player &p) { p.setPosition(v3f(12.5f, 60, -3)); });
    run();
    for (BotClient *c : {a, b}) {
        ASSERT_EQ(c->object_data_count, 1u);
        ASSERT_EQ(c->object_players.size(), 2u);
        EXPECT_EQ(c->object_players[0].first, peerIdOf(*a));
        EXPECT_EQ(c->object_players[0].second, v3f(12.5f, 60, -3));
        EXPECT_EQ(c->object_players[1].first, peerIdOf(*b));
        EXPECT_TRUE(c->object_blocks.empty());
    }
}

TEST_F(ObjectDataTest, BlocksUpToTheSizeLimit) {
    join();
    // The player section is 2 + 2 x 34 = 70 bytes; each block with three long signs adds 6 + 2 + 192.
    // In shell order: (0,0,0), then (0,1,0), (0,0,1), (-1,0,0).
    const std::vector<v3s16> order = {v3s16(0, 0, 0), v3s16(0, 1, 0), v3s16(0, 0, 1), v3s16(-1, 0, 0)};
    for (v3s16 p : order)
        for (int i = 0; i < 3; i++)
            addObject(p, longSign());
    // A block without objects is not listed, nor one the client does not have.
    map->makeBlock(v3s16(1, 0, 0));
    has(*a, {v3s16(0, 0, 0), v3s16(0, 1, 0), v3s16(1, 0, 0), v3s16(0, 0, 1), v3s16(-1, 0, 0)});
    has(*b, {v3s16(0, 0, 1)});
    run();
    // 70 + 200 = 270; + 200 = 470 passes 448 with the second block, which is still sent.
    EXPECT_EQ(blockPositions(*a), (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 1, 0)}));
    ASSERT_EQ(a->object_blocks.size(), 2u);
    EXPECT_EQ(a->object_blocks[0].second, (std::vector<s16>{0, 1, 2}));
    EXPECT_EQ(blockPositions(*b), std::vector<v3s16>{v3s16(0, 0, 1)});
}

struct RangeCase {
    const char *range;
    bool near_stepped, far_stepped;
};

class ObjectRangeTest : public ObjectDataTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(ObjectRangeTest, ObjectsAreSteppedOncePerRunAndOnlyInRange) {
    const RangeCase &c = GetParam();
    g_settings.set("active_object_range", c.range);
    join();
    // Stone floors keep the rats in their blocks.
    for (v3s16 bp : {v3s16(0, 0, 0), v3s16(0, 1, 0)}) {
        if (map->getBlockNoCreateNoEx(bp) == nullptr)
            map->makeBlock(bp);
        for (s16 x = 0; x < 16; x++)
            for (s16 z = 0; z < 16; z++)
                setNode(bp * 16 + v3s16(x, 0, z), MapNode(CONTENT_STONE));
    }
    s16 near_rat = addObject(v3s16(0, 0, 0), new RatObject(nullptr, -1, v3f(80, 10, 80)));
    s16 far_rat = addObject(v3s16(0, 1, 0), new RatObject(nullptr, -1, v3f(80, 10, 80)));
    // Both players stand in block (0,0,0) and both have both blocks: each rat ages by one run at most.
    for (BotClient *bot : {a, b})
        has(*bot, {v3s16(0, 0, 0), v3s16(0, 1, 0)});
    run();
    EXPECT_FLOAT_EQ(ratAge(v3s16(0, 0, 0), near_rat), c.near_stepped ? 0.2f : 0.0f);
    EXPECT_FLOAT_EQ(ratAge(v3s16(0, 1, 0), far_rat), c.far_stepped ? 0.2f : 0.0f);
    size_t listed = (size_t)c.near_stepped + (size_t)c.far_stepped;
    EXPECT_EQ(a->object_blocks.size(), listed);
    EXPECT_EQ(b->object_blocks.size(), listed);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ObjectRangeTest,
                         testing::Values(RangeCase{"2", true, true}, RangeCase{"0", true, false},
                                         RangeCase{"-1", false, false}),
                         [](const testing::TestParamInfo<RangeCase> &info) {
                             std::string range = info.param.range;
                             return "Range" + (range[0] == '-' ? "Minus" + range.substr(1) : range);
                         });

TEST_F(ObjectDataTest, ChatReachesEveryOtherClient) {
    join();
    BotClient &c = joinClient("carol");
    size_t a_before = a->chat.size(), b_before = b->chat.size(), c_before = c.chat.size();
    LogCapture log;
    a->send(makeChatMessage(TOSERVER_CHAT, L"hello there"));
    exchange();
    EXPECT_EQ(a->chat.size(), a_before);
    ASSERT_EQ(b->chat.size(), b_before + 1);
    ASSERT_EQ(c.chat.size(), c_before + 1);
    EXPECT_EQ(b->chat.back(), L"<alice> hello there");
    EXPECT_EQ(c.chat.back(), L"<alice> hello there");
    EXPECT_NE(log.text().find("CHAT: <alice> hello there"), std::string::npos);

    // A declared length beyond the message is cut at its end; an empty message is an empty line.
    SharedBuffer<u8> cut = makeChatMessage(TOSERVER_CHAT, L"abc");
    writeU16(&cut[2], 500);
    b->send(cut);
    u8 bare[] = {0x00, 0x32};
    b->send(SharedBuffer<u8>(bare, 2));
    exchange();
    ASSERT_EQ(a->chat.size(), a_before + 2);
    EXPECT_EQ(a->chat[a_before], L"<bob> abc");
    EXPECT_EQ(a->chat[a_before + 1], L"<bob> ");
}

// Control characters in chat reach the other clients as sent, but are escaped in the log, so that a line
// of chat cannot forge a line of the server.
TEST_F(ObjectDataTest, ChatIsLoggedEscaped) {
    join();
    size_t b_before = b->chat.size();
    LogCapture log;
    a->send(makeChatMessage(TOSERVER_CHAT, L"hi\n12:00:00: Server: fake\x1b[2J\\"));
    exchange();
    ASSERT_EQ(b->chat.size(), b_before + 1);
    EXPECT_EQ(b->chat.back(), L"<alice> hi\n12:00:00: Server: fake\x1b[2J\\");
    EXPECT_NE(log.text().find("CHAT: <alice> hi\\n12:00:00: Server: fake\\x1b[2J\\\\\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("\n12:00:00: Server: fake"), std::string::npos) << log.text();
}
