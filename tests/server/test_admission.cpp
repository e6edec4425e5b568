// Admission of new peers: peers that agree no version in time are dropped, one address may keep only so
// many peers without a finished handshake, the player list goes out at most once per step, and what goes
// to every joined client waits while others join, in its order.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/packet.h"
#include "server/admission.h"
#include "server_fixture.h"

namespace {

class AdmissionTest : public ServerTest {
protected:
    // The first datagram of a new peer (an empty reliable message) from address, as a client sends it.
    void handshakeFrom(const Address &from) {
        std::vector<u8> d(con::BASE_HEADER_SIZE);
        writeU32(&d[0], con::PROTOCOL_ID);
        writeU16(&d[4], con::PEER_ID_NEW);
        d[6] = 0;
        d.push_back(con::TYPE_RELIABLE);
        d.push_back((u8)(con::SEQNUM_INITIAL >> 8));
        d.push_back((u8)con::SEQNUM_INITIAL);
        d.push_back(con::TYPE_ORIGINAL);
        net.inject(from, server_address, d);
    }
    // A client at address that is not connected yet.
    BotClient &clientAt(const Address &address) {
        server();
        clients.emplace_back(new BotClient(new FakeSocket(&net, address)));
        return *clients.back();
    }
    // Connects from address and runs the handshake.
    BotClient &joinFrom(const Address &address, const std::string &name) {
        BotClient &c = clientAt(address);
        c.connect(server_address);
        exchange();
        c.sendInit(SER_FMT_VER_HIGHEST, name);
        exchange();
        c.sendInit2();
        exchange();
        return c;
    }
    // seconds of world time in steps of one second, with the replies.
    void advance(int seconds) {
        for (int i = 0; i < seconds; i++) {
            server().step(1.0f);
            server().AsyncRunStep();
            exchange();
        }
    }
    size_t clientCount() { return server().getPlayerInfo().size(); }
    static size_t playerLists(BotClient &c) {
        return (size_t)std::count(c.commands.begin(), c.commands.end(), (u16)TOCLIENT_PLAYER_LIST);
    }
};

} // namespace

TEST_F(AdmissionTest, PeersWithoutAnAgreedVersionAreDroppedInTime) {
    const struct {
        const char *what;
        u8 version; // offered in TOSERVER_INIT; 0: no TOSERVER_INIT
        bool init2;
        bool dropped;
    } cases[] = {
        {"connected only", 0, false, true},
        {"TOSERVER_INIT2 without TOSERVER_INIT", 0, true, true},
        {"a version that cannot be agreed", 1, false, true},
        {"TOSERVER_INIT", SER_FMT_VER_HIGHEST, false, false},
        {"joined", SER_FMT_VER_HIGHEST, true, false},
    };
    std::vector<BotClient *> bots;
    for (const auto &k : cases) {
        BotClient &c = connectClient();
        if (k.version != 0)
            c.sendInit(k.version, "v" + std::to_string(bots.size())); // one name is one player
        if (k.init2)
            c.sendInit2();
        exchange();
        bots.push_back(&c);
    }
    LogCapture log;
    advance((int)VERSIONLESS_PEER_TIMEOUT - 1);
    for (size_t i = 0; i < bots.size(); i++)
        EXPECT_FALSE(bots[i]->server_gone) << cases[i].what;
    advance(2);
    for (size_t i = 0; i < bots.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // A dropped peer is told so, and has neither client nor player any more.
        EXPECT_EQ(bots[i]->server_gone, cases[i].dropped);
        EXPECT_EQ(server().getClientNoEx(peerIdOf(*bots[i])) == nullptr, cases[i].dropped);
    }
    EXPECT_EQ(clientCount(), 2u);
    EXPECT_NE(log.text().find("no version agreed within 10 s"), std::string::npos) << log.text();
}

TEST_F(AdmissionTest, OneAddressKeepsOnlySoManyPeersThatHaveNotJoined) {
    for (u32 i = 0; i < UNJOINED_PEERS_PER_ADDRESS_MAX; i++)
        handshakeFrom(Address(127, 0, 0, 1, (u16)(50000 + i)));
    pump();
    ASSERT_EQ(clientCount(), UNJOINED_PEERS_PER_ADDRESS_MAX);

    // One more from that address is told to go at once and leaves nothing behind.
    LogCapture log;
    BotClient &refused = clientAt(Address(127, 0, 0, 1, 40000));
    refused.connect(server_address);
    exchange();
    EXPECT_TRUE(refused.server_gone);
    EXPECT_EQ(clientCount(), UNJOINED_PEERS_PER_ADDRESS_MAX);
    EXPECT_NE(log.text().find("Refusing peer"), std::string::npos) << log.text();

    // Another address is not held up.
    BotClient &other = joinFrom(Address(127, 0, 0, 2, 40000), "other");
    EXPECT_EQ(other.chat.size(), 2u);

    // Once the waiting peers are gone, the refused client's retry joins.
    advance((int)VERSIONLESS_PEER_TIMEOUT + 2);
    EXPECT_EQ(clientCount(), 1u);
    BotClient &retry = joinFrom(Address(127, 0, 0, 1, 40001), "retry");
    EXPECT_FALSE(retry.server_gone);
    ASSERT_EQ(retry.chat.size(), 2u);
    EXPECT_EQ(retry.chat[1], L"*** retry joined game");
}

TEST_F(AdmissionTest, PlayerListGoesOutOncePerStepToJoinedClients) {
    BotClient &alice = joinClient("alice");
    BotClient &waiting = connectClient();
    std::vector<BotClient *> others;
    for (int i = 0; i < 20; i++)
        others.push_back(&joinClient("p" + std::to_string(i)));
    advance(1);
    size_t before = playerLists(alice);

    // Twenty leave at once: one list with the next step, not one per leave.
    for (BotClient *c : others)
        c->disconnect();
    exchange();
    EXPECT_EQ(playerLists(alice), before);
    advance(1);
    EXPECT_EQ(playerLists(alice), before + 1);
    EXPECT_EQ(alice.players, (std::vector<std::pair<u16, std::string>>{{peerIdOf(alice), "alice"},
                                                                       {peerIdOf(waiting), "<not set>"}}));
    advance(1);
    EXPECT_EQ(playerLists(alice), before + 1);
    // A client that has not joined gets the list when it joins.
    EXPECT_EQ(playerLists(waiting), 0u);
}

TEST_F(AdmissionTest, BroadcastsWaitWhilePlayersJoinAndKeepTheirOrder) {
    // In this order on one server: the client left connecting stays so.
    const struct {
        const char *name;
        bool another_joining; // a client is connected and not joined while this one joins
        bool line_at_once;    // alice has the join line before the next step
    } cases[] = {
        {"bob", false, true},
        {"carol", true, false},
    };
    BotClient &alice = joinClient("alice");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.another_joining)
            connectClient();
        BotClient &joining = joinClient(c.name);
        std::wstring line = L"*** " + narrow_to_wide(c.name) + L" joined game";
        // The joining client has its own line at once either way.
        EXPECT_EQ(joining.chat.back(), line);
        EXPECT_EQ(alice.chat.back() == line, c.line_at_once);

        advance(1);
        ASSERT_EQ(alice.chat.back(), line);
        // As without holding: the line, then the step's player list with the new player in it.
        auto chat_at = std::find(alice.commands.rbegin(), alice.commands.rend(), (u16)TOCLIENT_CHAT);
        auto list_at = std::find(alice.commands.rbegin(), alice.commands.rend(), (u16)TOCLIENT_PLAYER_LIST);
        EXPECT_LT(list_at - alice.commands.rbegin(), chat_at - alice.commands.rbegin());
        EXPECT_EQ(alice.players.back().first, peerIdOf(joining));
    }
}

TEST_F(AdmissionTest, HeldBroadcastsThatOutlastTheirPaceLeaveWhole) {
    BotClient &alice = joinClient("alice");
    BotClient &bob = joinClient("bob");
    connectClient(); // stays connecting: what goes to every joined client is held
    joinClient("carol");
    // Behind carol's held join line, far more than a round's pace of bob's lines wait for alice.
    const int LINES = 200;
    const size_t LENGTH = 400;
    for (int i = 0; i < LINES; i++)
        bob.sendChat(std::wstring(LENGTH, L'a' + i % 26));
    exchange();
    size_t before = alice.chat.size();
    // A second later they have waited their pace out: one step sends them all, in order.
    advance(1);
    ASSERT_GE(alice.chat.size(), before + 1 + LINES);
    EXPECT_EQ(alice.chat[before], L"*** carol joined game");
    EXPECT_NE(alice.chat.back().find(std::wstring(LENGTH, L'a' + (LINES - 1) % 26)), std::wstring::npos);
}
