// The bot session against a stand-in server on the in-memory network: what a server may send that is
// malformed, the bounds of what the session keeps, and leaving only once everything is acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "botclient/botclient.h"
#include "net/fake_network.h"

namespace {

std::vector<u8> message(u16 command, const std::vector<u8> &payload) {
    std::vector<u8> m(2 + payload.size());
    m[0] = (u8)(command >> 8);
    m[1] = (u8)command;
    std::copy(payload.begin(), payload.end(), m.begin() + 2);
    return m;
}

// A bare transport server at 127.0.0.1:30000 and one bot, connected (peer id 2) but not joined.
class BotSession : public testing::Test {
protected:
    BotSession()
        : server(con::PROTOCOL_ID, 512, 30.0f, &handler, new FakeSocket(&net, server_address)),
          bot(new FakeSocket(&net, Address(127, 0, 0, 1, 40000))) {
        server.Serve(30000);
        bot.connect(server_address);
        exchange();
    }

    // Passes datagrams both ways until neither side has anything queued; returns what the server got.
    std::vector<std::pair<u16, std::vector<u8>>> exchange() {
        std::vector<std::pair<u16, std::vector<u8>>> got;
        for (int round = 0; round < 50; round++) {
            auto more = receiveAll(server, 70000);
            got.insert(got.end(), more.begin(), more.end());
            bool any = false;
            while (bot.receive())
                any = true;
            if (!any && more.empty())
                break;
        }
        return got;
    }
    void serverSends(const std::vector<u8> &m, u8 channel = 0) { server.Send(2, channel, bytes(m), true); }

    const Address server_address{127, 0, 0, 1, 30000};
    FakeNetwork net;
    RecordingHandler handler;
    con::Connection server;
    BotClient bot;
};

} // namespace

TEST_F(BotSession, MalformedMessagesAreCountedAndIgnored) {
    ASSERT_TRUE(bot.connected());
    const struct {
        std::vector<u8> data;
        u64 bad; // counted as malformed
    } cases[] = {
        {{0x00}, 1},                                          // no command number
        {message(TOCLIENT_INIT, {11, 0, 1, 0, 2}), 1},        // position cut off
        {message(TOCLIENT_TIME, {0x1f}), 1},                  // time cut off
        {message(TOCLIENT_BLOCK_DATA, {0, 1, 0, 2, 0}), 1},   // position cut off
        {message(TOCLIENT_PLAYER_LIST, {0, 2, 'a', 'b'}), 1}, // a partial entry
        {message(TOCLIENT_CHAT, {0xff, 0xff, 0, 'h'}), 1},    // declares more than it holds
        {message(TOCLIENT_CHAT, {}), 1},                      // no length
        {message(0x7777, {1, 2, 3}), 0},                      // unknown: ignored
        {message(TOCLIENT_INVENTORY, {}), 0},                 // an empty inventory is sound
    };
    u64 expected_bad = 0;
    for (const auto &c : cases) {
        serverSends(c.data);
        exchange();
        expected_bad += c.bad;
        EXPECT_EQ(bot.bad_messages, expected_bad) << c.data.size();
    }
    EXPECT_FALSE(bot.got_init);
    EXPECT_FALSE(bot.got_time);
    EXPECT_EQ(bot.blocks_received, 0u);
    EXPECT_TRUE(bot.got_player_list);
    EXPECT_TRUE(bot.players.empty());
    EXPECT_EQ(bot.chat, (std::vector<std::wstring>{L"h", L""}));
    EXPECT_TRUE(bot.got_inventory);
}

TEST_F(BotSession, BlocksAreAcknowledgedAndCounted) {
    std::vector<v3s16> seen;
    bot.on_block = [&](v3s16 p) { seen.push_back(p); };
    std::vector<u8> block = message(TOCLIENT_BLOCK_DATA, {0xff, 0xfe, 0, 3, 0, 4});
    block.resize(block.size() + 1500, 0xab); // split by the transport
    serverSends(block, CHANNEL_BLOCKS);
    serverSends(block, CHANNEL_BLOCKS);
    auto got = exchange();
    EXPECT_EQ(bot.blocks_received, 2u);
    EXPECT_EQ(bot.blocks, (std::set<v3s16>{v3s16(-2, 3, 4)}));
    EXPECT_EQ(seen, (std::vector<v3s16>{v3s16(-2, 3, 4), v3s16(-2, 3, 4)}));
    std::vector<u8> ack = vec(makeToServerBlockList(TOSERVER_GOTBLOCKS, {v3s16(-2, 3, 4)}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair((u16)2, ack));
    EXPECT_EQ(got[1], std::make_pair((u16)2, ack));
}

TEST_F(BotSession, HistoryStaysBounded) {
    std::vector<std::wstring> seen;
    bot.on_chat = [&](const std::wstring &line) { seen.push_back(line); };
    const size_t lines = BOT_HISTORY_MAX + 10;
    for (size_t i = 0; i < lines; i++) {
        serverSends(vec(makeChatMessage(TOCLIENT_CHAT, std::to_wstring(i))));
        if (i % 100 == 0)
            exchange();
    }
    exchange();
    EXPECT_EQ(seen.size(), lines);
    EXPECT_LE(bot.chat.size(), BOT_HISTORY_MAX);
    EXPECT_LE(bot.commands.size(), BOT_HISTORY_MAX);
    ASSERT_FALSE(bot.chat.empty());
    EXPECT_EQ(bot.chat.back(), std::to_wstring(lines - 1));
    EXPECT_EQ(bot.chat.front(), std::to_wstring(lines - bot.chat.size()));
}

TEST_F(BotSession, LeaveWaitsForTheAcknowledgementsThenDisconnects) {
    net.drop = 1.0; // the chat line and every resend are lost
    bot.sendChat(L"hello");
    EXPECT_FALSE(bot.allAcknowledged());
    EXPECT_FALSE(bot.leave(100));
    net.drop = 0.0;
    net.inbox(server_address).clear();

    bot.sendChat(L"again");
    // The stand-in server acknowledges on its next receive; the lost line comes again with its resend.
    bool acknowledged = false;
    for (int i = 0; i < 100 && !acknowledged; i++) {
        receiveAll(server);
        acknowledged = bot.runUntil([&] { return bot.allAcknowledged(); }, 50);
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_TRUE(bot.leave(100));
    receiveAll(server);
    EXPECT_EQ(handler.events.back(), "deleted 2 timeout=0");
}

TEST_F(BotSession, JoinSaysWhichStepFailed) {
    // The stand-in server never answers the handshake.
    BotClient other(new FakeSocket(&net, Address(127, 0, 0, 1, 40001)));
    EXPECT_FALSE(other.join(Address(127, 0, 0, 1, 30999), "x", 50));
    EXPECT_EQ(other.join_error, "no answer from the server");
}
