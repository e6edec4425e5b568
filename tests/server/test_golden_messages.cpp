// The messages the server sends, and the client messages it reads, as bytes written out by hand from the
// message tables.
#include <gtest/gtest.h>

#include <sstream>

#include "play_fixture.h"
#include "support/goldenbytes.h"

namespace {

// Every message a client receives, in order.
struct Recorder {
    std::vector<Bytes> messages;
    void attach(BotClient &c) {
        c.on_message = [this](const u8 *data, u32 size) { messages.push_back(Bytes(data, data + size)); };
    }
    std::vector<Bytes> withCommand(u16 command) const {
        std::vector<Bytes> out;
        for (const Bytes &m : messages)
            if (m.size() >= 2 && (u16)((m[0] << 8) | m[1]) == command)
                out.push_back(m);
        return out;
    }
};

} // namespace

class GoldenMessages : public PlayTest {};

TEST_F(GoldenMessages, Handshake) {
    map_ready();
    BotClient &c = connectClient();
    Recorder r;
    r.attach(c);
    u16 peer = peerIdOf(c);
    ASSERT_EQ(peer, 2);
    withPlayer([](Player &p) { p.setPosition(v3f(12.5f, 60, -3)); }, peer);

    // TOSERVER_INIT: version 11 and the name "carol" in a 20-byte field.
    Bytes init = Bytes{0x00, 0x10, 0x0b} + text("carol") + Bytes(15, 0);
    c.send(SharedBuffer<u8>(init.data(), (u32)init.size()));
    exchange();
    // TOCLIENT_INIT: the version, and the node of (12.5, 65, -3): (1, 7, 0).
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], (Bytes{0x00, 0x10, 0x0b, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00}));

    r.messages.clear();
    c.send(SharedBuffer<u8>(Bytes{0x00, 0x11}.data(), 2));
    exchange();
    ASSERT_EQ(r.messages.size(), 5u);
    // TOCLIENT_PLAYER_LIST: peer id and the zero-filled name.
    EXPECT_EQ(r.messages[0], (Bytes{0x00, 0x24, 0x00, 0x02} + text("carol") + Bytes(15, 0)));
    // TOCLIENT_INVENTORY: the inventory text of a new player.
    std::string inventory = "List main 32\n";
    for (int i = 0; i < 32; i++)
        inventory += "Empty\n";
    inventory += "end\nList craft 9\n";
    for (int i = 0; i < 9; i++)
        inventory += "Empty\n";
    inventory += "end\nList craftresult 1\nEmpty\nend\nend\n";
    EXPECT_EQ(r.messages[1], (Bytes{0x00, 0x27} + text(inventory)));
    // TOCLIENT_TIME: the time of day at start, 8000.
    EXPECT_EQ(r.messages[2], (Bytes{0x00, 0x29, 0x1f, 0x40}));
    // TOCLIENT_CHAT: the status line, then the join line, one u16 per character.
    EXPECT_EQ(std::vector<u8>(r.messages[3].begin(), r.messages[3].begin() + 2), (Bytes{0x00, 0x30}));
    const std::string join = "*** carol joined game";
    Bytes chat = Bytes{0x00, 0x30} + u16be((u16)join.size());
    for (char ch : join)
        chat = chat + u16be((u8)ch);
    EXPECT_EQ(r.messages[4], chat);
}

TEST_F(GoldenMessages, NodeChanges) {
    join();
    Recorder ra, rb;
    ra.attach(*a);
    rb.attach(*b);
    const v3s16 floor(3, 2, 3), over(3, 3, 3);
    setNode(floor, MapNode(CONTENT_GRASS));
    setMain({"MaterialItem 12 2"});

    // TOCLIENT_ADDNODE to every peer: the position and the node in version 11 (d, param, pressure).
    place(floor, over);
    const Bytes addnode = {0x00, 0x21, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x0c, 0x00, 0x00};
    EXPECT_EQ(ra.withCommand(TOCLIENT_ADDNODE), std::vector<Bytes>{addnode});
    EXPECT_EQ(rb.withCommand(TOCLIENT_ADDNODE), std::vector<Bytes>{addnode});

    // TOCLIENT_REMOVENODE to the others: the position.
    dig(over);
    EXPECT_TRUE(ra.withCommand(TOCLIENT_REMOVENODE).empty());
    EXPECT_EQ(rb.withCommand(TOCLIENT_REMOVENODE),
              (std::vector<Bytes>{{0x00, 0x22, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03}}));
}

TEST_F(GoldenMessages, BlockAndObjectData) {
    join();
    SignObject *sign = new SignObject(nullptr, -1, v3f(1.5f, -2, 0));
    sign->setText("hi");
    sign->setYaw(90);
    addObject(v3s16(0, 0, 0), sign);
    withPlayer([](Player &p) {
        p.setPosition(v3f(12.5f, 60, -3));
        p.setSpeed(v3f(0.5f, -1, 2));
        p.setPitch(-10.25f);
        p.setYaw(270);
    });
    withPlayer(
        [](Player &p) {
            p.setPosition(v3f(-1, 61, 0.25f));
            p.setSpeed(v3f(0, 0, 0));
            p.setPitch(0);
            p.setYaw(-45.5f);
        },
        peerIdOf(*b));
    Recorder ra, rb;
    ra.attach(*a);
    rb.attach(*b);
    // The first run sends block (0,0,0), which the clients acknowledge; the second lists its objects.
    for (int i = 0; i < 2; i++) {
        server().step(0.2f);
        server().AsyncRunStep();
        exchange();
    }

    // TOCLIENT_BLOCK_DATA on channel 1: the block position, then the block in version 11: the flags byte and
    // one zlib stream of the d, param and pressure arrays.
    MapBlock *block = map->getBlockNoCreateNoEx(v3s16(0, 0, 0));
    ASSERT_NE(block, nullptr);
    Bytes arrays(3 * 4096);
    for (u32 i = 0; i < 4096; i++) {
        arrays[i] = block->getData()[i].d;
        arrays[4096 + i] = block->getData()[i].param;
        arrays[8192 + i] = block->getData()[i].pressure;
    }
    const Bytes zlib = zlibOf(arrays);
    ASSERT_FALSE(zlib.empty());
    u8 flags = (block->getIsUnderground() ? 1 : 0) | (block->getDayNightDiff() ? 2 : 0);
    const Bytes blockdata = Bytes{0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, flags} + zlib;
    for (Recorder *r : {&ra, &rb}) {
        std::vector<Bytes> sent = r->withCommand(TOCLIENT_BLOCK_DATA);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], blockdata);
    }

    // TOCLIENT_OBJECT_DATA: the players (peer id, position, speed, pitch, yaw, all x 100), then the blocks
    // (position, object list: count, then the sign's record).
    const Bytes players = Bytes{0x00, 0x02} +                                             // player count
                          u16be(peerIdOf(*a)) + s32be(1250) + s32be(6000) + s32be(-300) + // alice
                          s32be(50) + s32be(-100) + s32be(200) + s32be(-1025) + s32be(27000) +
                          u16be(peerIdOf(*b)) + s32be(-100) + s32be(6100) + s32be(25) + // bob
                          s32be(0) + s32be(0) + s32be(0) + s32be(0) + s32be(-4550);
    const Bytes sign_record = {0x00, 0x00, 0x00, 0x96, 0xff, 0x38, 0x00, 0x00, // id 0, (150, -200, 0)
                               0x00, 0x02, 0x03, 0x84, 0x00, 0x02, 'h',  'i'}; // sign, yaw 900, "hi"
    const Bytes objectdata =
        players + Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01} + sign_record;
    for (Recorder *r : {&ra, &rb}) {
        std::vector<Bytes> sent = r->withCommand(TOCLIENT_OBJECT_DATA);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], (Bytes{0x00, 0x28} + players + Bytes{0x00, 0x00}));
        EXPECT_EQ(sent[1], (Bytes{0x00, 0x28} + objectdata));
    }
}

TEST_F(GoldenMessages, ReadsPlayerState) {
    join();
    // Position (12.34, -0.5, 100), speed (1, 2, -3), pitch 4.5, yaw -270.25, each x 100.
    Bytes state = Bytes{0x00, 0x23} + s32be(1234) + s32be(-50) + s32be(10000) + s32be(100) + s32be(200) +
                  s32be(-300) + s32be(450) + s32be(-27025);
    ASSERT_EQ(state.size(), 34u);
    a->send(SharedBuffer<u8>(state.data(), (u32)state.size()));
    exchange();
    withPlayer([](Player &p) {
        EXPECT_FLOAT_EQ(p.getPosition().X, 12.34f);
        EXPECT_FLOAT_EQ(p.getPosition().Y, -0.5f);
        EXPECT_FLOAT_EQ(p.getPosition().Z, 100);
        EXPECT_EQ(p.getSpeed(), v3f(1, 2, -3));
        EXPECT_FLOAT_EQ(p.getPitch(), 4.5f);
        EXPECT_FLOAT_EQ(p.getYaw(), -270.25f);
    });
}
