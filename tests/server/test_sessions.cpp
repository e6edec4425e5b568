// Client sessions: joining, the handshake and its replies, leaving, message checks and the console list.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "server_fixture.h"

namespace {

// The names of a list's items, one per used slot in slot order ("" for empty slots is left out).
std::vector<std::string> itemTexts(const std::string &inventory_text, const std::string &list) {
    // The text is parsed by the Inventory class and each item is written out again, so a test
    // compares items and need not know how slots and list sizes are laid out in the message.
    Inventory inventory;
    std::istringstream is(inventory_text);
    inventory.deSerialize(is);
    std::vector<std::string> texts;
    InventoryList *l = inventory.getList(list);
    // A list that is missing gives the same empty result as a list with no items, so an empty
    // result alone does not show that the list was sent.
    if (l == nullptr)
        return texts;
    for (u32 i = 0; i < l->getSize(); i++) {
        if (InventoryItem *item = l->getItem(i)) {
            std::ostringstream os;
            item->serialize(os);
            texts.push_back(os.str());
        }
    }
    return texts;
}

} // namespace

TEST_F(ServerTest, JoinRepliesInOrder) {
    BotClient &c = joinClient("alice");
    ASSERT_TRUE(c.got_init);
    EXPECT_EQ(c.init_version, SER_FMT_VER_HIGHEST);
    // Ground 5: the player stands at (0, 60, 0); half a node up, 65 units, is in node (0, 7, 0).
    EXPECT_EQ(c.init_position, v3s16(0, 7, 0));
    // The whole sequence is compared, so a reply that is added, lost or moved fails here. The two
    // chat messages at the end are the status line and the join line checked below.
    EXPECT_EQ(c.commands, (std::vector<u16>{TOCLIENT_INIT, TOCLIENT_PLAYER_LIST, TOCLIENT_INVENTORY,
                                            TOCLIENT_TIME, TOCLIENT_CHAT, TOCLIENT_CHAT}));
    EXPECT_EQ(c.players, (std::vector<std::pair<u16, std::string>>{{peerIdOf(c), "alice"}}));
    EXPECT_EQ(c.time_of_day, 8000);
    EXPECT_EQ(itemTexts(c.inventory, "main"), std::vector<std::string>{});
    ASSERT_EQ(c.chat.size(), 2u);
    EXPECT_EQ(c.chat[0], L"# Server: uptime=0, clients={alice,}");
    EXPECT_EQ(c.chat[1], L"*** alice joined game");
}

TEST_F(ServerTest, SecondJoinSeesBothAndLeaveReachesTheOther) {
    BotClient &a = joinClient("alice");
    BotClient &b = joinClient("bob");
    ASSERT_EQ(b.chat.size(), 2u);
    EXPECT_EQ(b.chat[0], L"# Server: uptime=0, clients={alice,bob,}");
    // The join line reaches alice without a step; the player list, checked next, needs one.
    EXPECT_EQ(a.chat.back(), L"*** bob joined game");
    // The others have the new list with the next step.
    server().step(0.1f);
    server().AsyncRunStep();
    exchange();
    EXPECT_EQ(a.players,
              (std::vector<std::pair<u16, std::string>>{{peerIdOf(a), "alice"}, {peerIdOf(b), "bob"}}));

    b.disconnect();
    exchange();
    EXPECT_EQ(a.chat.back(), L"*** bob left game");
    server().step(0.1f);
    server().AsyncRunStep();
    exchange();
    EXPECT_EQ(a.players, (std::vector<std::pair<u16, std::string>>{{peerIdOf(a), "alice"}}));
    EXPECT_EQ(server().getPlayerInfo().size(), 1u);
}

// Peer changes whose handling runs past its time bound wait for the next receive or step: every departure
// still reaches the others, in order, and a peer that arrives behind departures (here under the id of one of
// them) is not kept waiting for them.
TEST_F(ServerTest, DeparturesPastTheTimeBoundGoInTurnsAndNewcomersAreLetIn) {
    BotClient &a = joinClient("alice");
    std::vector<BotClient *> leaving;
    for (const char *name : {"bob", "carol", "dave", "erin", "frank"})
        leaving.push_back(&joinClient(name));
    // The bound is set only after the six joins, which therefore run under the usual one. Even
    // with no time at all, one change is still handled per call, so the queue keeps moving.
    server().setPeerChangeTime(std::chrono::steady_clock::duration::zero());
    // The join lines are cleared so that the later comparisons of the whole chat hold departures
    // and the newcomer only.
    a.chat.clear();

    // One change per call now.
    leaving[3]->disconnect();
    leaving[4]->disconnect();
    for (const wchar_t *line : {L"*** erin left game", L"*** frank left game"}) {
        // The exception only says that no message was left to handle. The one departure due in
        // this call has been announced by then, so alice has its line to read.
        EXPECT_THROW(server().Receive(), con::NoIncomingDataException);
        while (a.receive()) {
        }
        ASSERT_FALSE(a.chat.empty());
        EXPECT_EQ(a.chat.back(), line);
    }
    EXPECT_EQ(a.chat.size(), 2u);

    // A newcomer connecting while three leave gets the first of their ids.
    u16 bob_id = peerIdOf(*leaving[0]);
    for (int i = 0; i < 3; i++)
        leaving[i]->disconnect();
    clients.emplace_back(new BotClient(new FakeSocket(&net, Address(127, 0, 0, 1, 40100))));
    BotClient &grace = *clients.back();
    grace.connect(server_address);
    exchange();
    ASSERT_TRUE(grace.connected());
    EXPECT_EQ(peerIdOf(grace), bob_id);
    grace.sendInit(SER_FMT_VER_HIGHEST, "grace");
    exchange();
    grace.sendInit2();
    exchange();
    // None of grace's handshake messages was dropped, although her id belonged to a peer whose
    // departure may still have been queued when she connected.
    EXPECT_EQ(server().getStats().messages_dropped.load(), 0u);
    EXPECT_EQ(a.chat, (std::vector<std::wstring>{L"*** erin left game", L"*** frank left game",
                                                 L"*** bob left game", L"*** carol left game",
                                                 L"*** dave left game", L"*** grace joined game"}));
    // Her own join line is the last she has: no departure was announced to her after it.
    EXPECT_EQ(grace.chat.back(), L"*** grace joined game");
    EXPECT_EQ(server().getPlayerInfo().size(), 2u);
}

TEST_F(ServerTest, SilentPeerLeavesTimedOut) {
    BotClient &a = joinClient("alice");
    BotClient &b = joinClient("bob");
    // bob stays silent (nothing it receives is answered); alice keeps pinging.
    for (int i = 0; i < 20; i++) {
        // A step feeds at most 2 s, so a long silence takes many steps: 20 rounds make 40 s of
        // server time.
        server().step(2.0f);
        server().AsyncRunStep();
        // alice's own timers must advance by the same 2 s as the server's, or she would fall
        // silent by the server's clock and time out too.
        a.connection().RunTimeouts(2.0f);
        pump();
        while (a.receive()) {
        }
        // bob's socket has port 40001. Emptying its inbox in each round discards what the server
        // sent before his client can read it.
        net.inbox(Address(127, 0, 0, 1, 40001)).clear();
    }
    // bob's client has read nothing since joining, so it does not know that the server dropped it.
    EXPECT_FALSE(b.server_gone);
    EXPECT_EQ(a.chat.back(), L"*** bob left game (timed out)");
}

TEST_F(ServerTest, VersionNegotiation) {
    // From 2 up, the agreed version is the lower of the offered one and 11: 255 and 12 give 11,
    // while 10 stays 10. Offers of 1 and 0 are too old and get no version.
    const struct {
        u8 offered;
        u8 agreed; // SER_FMT_VER_INVALID: no reply
    } cases[] = {
        {255, 11}, {12, 11}, {11, 11}, {10, 10}, {2, 2}, {1, SER_FMT_VER_INVALID}, {0, SER_FMT_VER_INVALID}};
    for (const auto &c : cases) {
        EXPECT_EQ(negotiateSerializationVersion(c.offered), c.agreed) << (int)c.offered;
        BotClient &bot = connectClient();
        LogCapture log;
        bot.sendInit(c.offered, "v" + std::to_string(c.offered)); // one name is one player
        exchange();
        if (c.agreed == SER_FMT_VER_INVALID) {
            EXPECT_FALSE(bot.got_init) << (int)c.offered;
            EXPECT_NE(log.text().find("Server: Cannot negotiate serialization version with peer " +
                                      std::to_string(peerIdOf(bot))),
                      std::string::npos);
            // Only the handshake is accepted afterwards.
            bot.sendInit2();
            bot.send(makeToServerPlayerState(v3f(1, 2, 3), v3f(), 0, 0));
            exchange();
            // Command 35 is 0x23, the player state. The init2 sent before it must not be what this
            // line finds, so the command number is part of the text searched for.
            EXPECT_NE(
                log.text().find("Peer serialization format invalid or not initialized. Skipping incoming "
                                "command=35"),
                std::string::npos)
                << log.text();
        } else {
            ASSERT_TRUE(bot.got_init) << (int)c.offered;
            EXPECT_EQ(bot.init_version, c.agreed);
        }
    }
}

TEST_F(ServerTest, InitLengths) {
    BotClient &c = connectClient();
    // A command takes two bytes, high byte first. These two are the init command alone, with no
    // version after it, and get no reply.
    u8 two[] = {0x00, 0x10};
    c.send(SharedBuffer<u8>(two, 2));
    exchange();
    EXPECT_FALSE(c.got_init);

    // Three bytes: a version without a name.
    u8 three[] = {0x00, 0x10, 11};
    c.send(SharedBuffer<u8>(three, 3));
    exchange();
    EXPECT_TRUE(c.got_init);
    c.sendInit2();
    exchange();
    EXPECT_EQ(c.players[0].second, "<not set>");

    // A long name is cut to 19 characters.
    BotClient &d = connectClient();
    SharedBuffer<u8> init = makeToServerInit(11, "");
    // Bytes 0 and 1 hold the command and byte 2 the version, so the name starts at byte 3. The 20
    // bytes copied, "a" to "t", have no zero among them; the server must end the name itself and
    // keeps 19, up to "s".
    memcpy(&init[3], "abcdefghijklmnopqrstuvwxy", 20);
    d.send(init);
    exchange();
    d.sendInit2();
    exchange();
    EXPECT_EQ(d.players.back().second, "abcdefghijklmnopqrs");
}

TEST_F(ServerTest, InitTwoWithoutInitLeavesTheVersionInvalid) {
    BotClient &c = connectClient();
    c.sendInit2();
    exchange();
    // The replies still come, but the client gets no join broadcast and cannot act.
    EXPECT_TRUE(c.got_player_list);
    EXPECT_TRUE(c.got_inventory);
    // The status line leaves this peer out although it is connected; compare the line alice gets
    // in JoinRepliesInOrder.
    EXPECT_EQ(c.chat, (std::vector<std::wstring>{L"# Server: uptime=0, clients={}"}));
}

TEST_F(ServerTest, MessageLengthChecks) {
    BotClient &c = joinClient("alice");
    LogCapture log;
    // 33 bytes of player state are ignored, 34 are taken.
    SharedBuffer<u8> state = makeToServerPlayerState(v3f(12.5f, 30, -7), v3f(1, 0, 0), 10, 370);
    c.send(SharedBuffer<u8>(*state, 33));
    exchange();
    // Still the spawn position over ground 5, so the short message changed nothing.
    EXPECT_EQ(server().getPlayerInfo().front().position, v3f(0, 60, 0));
    c.send(state);
    exchange();
    EXPECT_EQ(server().getPlayerInfo().front().position, v3f(12.5f, 30, -7));

    // A one-byte message is dropped silently; an unknown command is logged.
    u8 one[] = {0x23};
    c.send(SharedBuffer<u8>(one, 1));
    // High byte first, 0x77 0x01 is 0x7701, the 30465 in the log.
    u8 unknown[] = {0x77, 0x01};
    c.send(SharedBuffer<u8>(unknown, 2));
    exchange();
    EXPECT_NE(log.text().find("WARNING: Server::ProcessData(): Ignoring unknown command 30465"),
              std::string::npos)
        << log.text();

    // Nothing of this ends the session.
    c.send(makeToServerPlayerState(v3f(1, 1, 1), v3f(), 0, 0));
    exchange();
    EXPECT_EQ(server().getPlayerInfo().front().position, v3f(1, 1, 1));
}

TEST_F(ServerTest, BlockListsThatEndEarlyAreInvalidData) {
    BotClient &c = joinClient("alice");
    const struct {
        u16 command;
        // One count byte, then 6 bytes per position, three 16-bit numbers with the high byte
        // first. {1, 0, 1, 0, 2, 0, 3} is one position, (1, 2, 3). The same bytes with a count of
        // 2 would need 13 bytes: the first position is handled before the missing second raises
        // the error.
        std::vector<u8> payload; // after the command
        const char *error;       // null: accepted
        // Counted by the log lines of GotBlock, so it stays 0 for DELETEDBLOCKS, even where the
        // list is complete.
        int processed;           // positions handled before the error
    } cases[] = {
        {TOSERVER_GOTBLOCKS, {0}, nullptr, 0},
        {TOSERVER_GOTBLOCKS, {1, 0, 1, 0, 2, 0, 3}, nullptr, 1},
        {TOSERVER_GOTBLOCKS, {2, 0, 1, 0, 2, 0, 3}, "GOTBLOCKS length is too short", 1},
        {TOSERVER_GOTBLOCKS, {2, 0, 1}, "GOTBLOCKS length is too short", 0},
        {TOSERVER_GOTBLOCKS, {255}, "GOTBLOCKS length is too short", 0},
        {TOSERVER_DELETEDBLOCKS, {1, 0, 1, 0, 2}, "DELETEDBLOCKS length is too short", 0},
        {TOSERVER_DELETEDBLOCKS, {1, 0, 1, 0, 2, 0, 3}, nullptr, 0},
    };
    for (const auto &k : cases) {
        std::vector<u8> msg{(u8)(k.command >> 8), (u8)k.command};
        msg.insert(msg.end(), k.payload.begin(), k.payload.end());
        // A new capture for each case keeps the lines of earlier cases out of the count below.
        LogCapture log;
        c.send(SharedBuffer<u8>(msg.data(), (u32)msg.size()));
        exchange();
        std::string text = log.text();
        if (k.error)
            EXPECT_NE(
                text.find(std::string("Server::Receive(): InvalidIncomingDataException: what()=") + k.error),
                std::string::npos)
                << text;
        else
            EXPECT_EQ(text.find("InvalidIncomingDataException"), std::string::npos) << text;
        // The server has no record of sending these blocks to alice, so each position it handles
        // leaves one "Didn't find" line; counting them shows how far it got.
        size_t got = 0;
        for (size_t pos = 0;
             (pos = text.find("RemoteClient::GotBlock(): Didn't find", pos)) != std::string::npos; pos++)
            got++;
        EXPECT_EQ(got, (size_t)k.processed) << text;
    }
    // A short message (2 bytes) is dropped silently.
    LogCapture log;
    // The command without even a count byte. With a count of 0, as in the first case above, the
    // message is complete.
    u8 two[] = {0x00, 0x24};
    c.send(SharedBuffer<u8>(two, 2));
    exchange();
    EXPECT_EQ(log.text().find("InvalidIncomingDataException"), std::string::npos);
}

TEST_F(ServerTest, SpawnPosition) {
    const struct {
        // The player stands one node above the ground's whole node, at 10 units a node: 7.6 counts
        // as 7, and (7 + 1) * 10 is 80. Ground below 0 counts as 0, which gives 10. Height is
        // limited to node 32767, so 1e9 gives 327670.
        f32 ground;
        v3f position;
    } cases[] = {
        {-3.5f, v3f(0, 10, 0)}, {0.0f, v3f(0, 10, 0)},
        {7.6f, v3f(0, 80, 0)},  {GROUND_HEIGHT_UNSET, v3f(0, 10, 0)}, // no ground: as over ground below 0
        {NAN, v3f(0, 10, 0)},   {1e9f, v3f(0, 327670, 0)},
    };
    for (const auto &c : cases) {
        // Declared before the server and the bot, whose sockets point to it: locals are destroyed
        // in reverse order, so the network outlives both.
        FakeNetwork network;
        TestMap *m = new TestMap;
        m->ground_height = c.ground;
        Server s(m, new FakeSocket(&network, server_address));
        s.serve(server_address.getPort());
        BotClient bot(new FakeSocket(&network, Address(127, 0, 0, 1, 40000)));
        bot.connect(server_address);
        // No thread runs here, so the two sides take turns: the server receives until nothing is
        // left, then the bot reads what came back. Several rounds let the connection's replies go
        // back and forth.
        for (int i = 0; i < 5; i++) {
            try {
                for (;;)
                    s.Receive();
            } catch (con::NoIncomingDataException &) {
            }
            while (bot.receive()) {
            }
        }
        // The bot has sent no init, so the player and its position already exist once the peer is
        // connected.
        std::list<PlayerInfo> info = s.getPlayerInfo();
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info.front().position, c.position) << c.ground;
    }
}

TEST_F(ServerTest, CreativeModeStartingInventory) {
    // Set before the client joins, because the starting inventory is among the join replies.
    g_settings.set("creative_mode", "true");
    BotClient &c = joinClient("maker");
    // Slot order counts as well as content. There is one of each material listed, and number 9 is
    // not among them.
    EXPECT_EQ(itemTexts(c.inventory, "main"),
              (std::vector<std::string>{
                  "ToolItem STPick 0", "ToolItem MesePick 0", "MaterialItem 3 1", "MaterialItem 0 1",
                  "MaterialItem 1 1", "MaterialItem 2 1", "MaterialItem 4 1", "MaterialItem 5 1",
                  "MaterialItem 6 1", "MaterialItem 7 1", "MaterialItem 8 1", "MaterialItem 10 1",
                  "MaterialItem 11 1", "MaterialItem 12 1", "MBOItem Sign Example text|"}));
}

TEST_F(ServerTest, TimeGoesToClientsThatHaveNotJoined) {
    // This client is connected but has sent no init. The time reaches it with the world step, not
    // with the connection.
    BotClient &c = connectClient();
    EXPECT_FALSE(c.got_time);
    server().step(0.1f);
    server().AsyncRunStep();
    exchange();
    EXPECT_TRUE(c.got_time);
}

TEST(PlayerInfo, ChecksumFollowsPeerIds) {
    auto list = [](std::vector<u16> ids) {
        std::list<PlayerInfo> l;
        for (u16 id : ids) {
            PlayerInfo info;
            info.id = id;
            l.push_back(info);
        }
        return l;
    };
    EXPECT_EQ(PIChecksum(list({})), 1u);
    // The sum starts at 1. Each player in turn adds id + 1 times a power of ten, 10 for the first
    // and 100 for the second, and the result is then XORed with the constant. For id 2 the sum
    // before the XOR is 1 + 10 * 3 = 31.
    EXPECT_EQ(PIChecksum(list({2})), (1u + 10u * 3u) ^ 0x435AAFCDu);
    EXPECT_EQ(PIChecksum(list({2, 3})), (((1u + 30u) ^ 0x435AAFCDu) + 100u * 4u) ^ 0x435AAFCDu);
    // The power of ten depends on the place in the list, so the same ids in another order give
    // another sum.
    EXPECT_NE(PIChecksum(list({2, 3})), PIChecksum(list({3, 2})));
    // Many players: the multiplier wraps without harm.
    std::vector<u16> many(40, 5);
    EXPECT_EQ(PIChecksum(list(many)), PIChecksum(list(many)));
    std::list<PlayerInfo> moved = list({2});
    moved.front().position = v3f(5, 5, 5);
    // A player who only moves leaves the checksum as it was.
    EXPECT_EQ(PIChecksum(moved), PIChecksum(list({2})));
}

TEST(PlayerInfo, PrintLine) {
    PlayerInfo info;
    info.id = 2;
    snprintf(info.name, PLAYERNAME_SIZE, "alice");
    info.position = v3f(1.5f, 60, -3);
    info.address = Address(127, 0, 0, 1, 40000);
    info.avg_rtt = 0.25f;
    std::ostringstream os;
    info.PrintLine(&os);
    EXPECT_EQ(os.str(), "2: \"alice\" (1.5,60,-3) 127.0.0.1:40000 avg_rtt=0.25\n");
    // A PlayerInfo that nobody filled in must print zeros and an empty name, so its fields need
    // defined starting values.
    PlayerInfo empty;
    std::ostringstream os2;
    empty.PrintLine(&os2);
    EXPECT_EQ(os2.str(), "0: \"\" (0,0,0) 0.0.0.0:0 avg_rtt=0\n");
    // A name is the client's text: it stays on its line, escaped.
    snprintf(info.name, PLAYERNAME_SIZE, "a\n12:00:00: x\x1b");
    std::ostringstream os3;
    info.PrintLine(&os3);
    EXPECT_EQ(os3.str(), "2: \"a\\n12:00:00: x\\x1b\" (1.5,60,-3) 127.0.0.1:40000 avg_rtt=0.25\n");
}
