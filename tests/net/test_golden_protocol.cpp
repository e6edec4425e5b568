// The application messages as the builders and parsers of the protocol module make and read them, written
// out by hand from the message tables: command number, then the payload at byte 2, big-endian, continuous
// values as s32 of value x 100 truncated toward zero.
#include "net/protocol.h"
#include "support/goldenbytes.h"

#include <gtest/gtest.h>

namespace {

// Copies the buffer's getSize() bytes into a Bytes, so that EXPECT_EQ compares contents and length
// and can print both sides when they differ.
Bytes vecOf(const SharedBuffer<u8> &b) {
    return Bytes(*b, *b + b.getSize());
}

} // namespace

// Calls each builder while the table is initialised, then compares whole messages, so a missing or
// extra trailing byte fails as surely as a wrong one. Names fill a fixed field of 20 bytes that
// ends in at least one zero: "bob" gets 17 zeros, and 25 letters are cut to 19 plus one zero.
// Block lists carry a one-byte count, so an empty one still has three bytes, while an empty player
// list is the command alone.
TEST(GoldenProtocol, Builders) {
    // Serves as both input and expected payload: the text must follow the command unchanged, with
    // no length before it and no terminator after it.
    const std::string inventory = "List main 1\nEmpty\nend\nend\n";
    const struct {
        const char *name;
        SharedBuffer<u8> message;
        Bytes bytes;
    } cases[] = {
        {"TOSERVER_INIT", makeToServerInit(11, "bob"), Bytes{0x00, 0x10, 0x0b} + text("bob") + zeros(17)},
        {"TOSERVER_INIT, long name", makeToServerInit(9, std::string(25, 'n')),
         Bytes{0x00, 0x10, 0x09} + text(std::string(19, 'n')) + zeros(1)},
        {"TOSERVER_INIT2", makeToServerInit2(), {0x00, 0x11}},
        {"TOSERVER_PLAYER_STATE",
         makeToServerPlayerState(v3f(12.345f, -0.5f, 100), v3f(1, 2, -3), 4.5f, -270.25f),
         {0x00, 0x23,                                                             // command
          0x00, 0x00, 0x04, 0xd2, 0xff, 0xff, 0xff, 0xce, 0x00, 0x00, 0x27, 0x10, // 1234, -50, 10000
          0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xc8, 0xff, 0xff, 0xfe, 0xd4, // 100, 200, -300
          0x00, 0x00, 0x01, 0xc2,                                                 // pitch 450
          0xff, 0xff, 0x96, 0x6f}},                                               // yaw -27025
        {"TOSERVER_NODE_ACTION",
         makeToServerNodeAction(3, v3s16(1, -2, 3), v3s16(1, -1, 3), 7),
         {0x00, 0x28, 0x03, 0x00, 0x01, 0xff, 0xfe, 0x00, 0x03, 0x00, 0x01, 0xff, 0xff, 0x00, 0x03, 0x00,
          0x07}},
        {"TOSERVER_CLICK_OBJECT",
         makeToServerClickObject(1, v3s16(-1, 0, 2), -5),
         {0x00, 0x27, 0x01, 0xff, 0xff, 0x00, 0x00, 0x00, 0x02, 0xff, 0xfb, 0x00, 0x00}},
        {"TOSERVER_GOTBLOCKS",
         makeToServerBlockList(TOSERVER_GOTBLOCKS, {v3s16(1, 2, 3), v3s16(-1, -2, -3)}),
         {0x00, 0x24, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xfd}},
        {"TOSERVER_DELETEDBLOCKS", makeToServerBlockList(TOSERVER_DELETEDBLOCKS, {}), {0x00, 0x25, 0x00}},
        {"TOSERVER_CHAT",
         makeChatMessage(TOSERVER_CHAT, L"hi"),
         {0x00, 0x32, 0x00, 0x02, 0x00, 0x68, 0x00, 0x69}},
        {"TOCLIENT_INIT",
         makeToClientInit(11, v3s16(0, 6, -1)),
         {0x00, 0x10, 0x0b, 0x00, 0x00, 0x00, 0x06, 0xff, 0xff}},
        {"TOCLIENT_TIME", makeToClientTime(23999), {0x00, 0x29, 0x5d, 0xbf}},
        {"TOCLIENT_PLAYER_LIST", makeToClientPlayerList({{2, "alice"}, {0x1234, ""}}),
         Bytes{0x00, 0x24, 0x00, 0x02} + text("alice") + zeros(15) + Bytes{0x12, 0x34} + zeros(20)},
        {"TOCLIENT_PLAYER_LIST, empty", makeToClientPlayerList({}), {0x00, 0x24}},
        {"TOCLIENT_INVENTORY", makeToClientInventory(inventory), Bytes{0x00, 0x27} + text(inventory)},
        // Each character is the low 16 bits of the wide character.
        {"TOCLIENT_CHAT",
         makeChatMessage(TOCLIENT_CHAT, L"a\u00e9\U0001F600"),
         {0x00, 0x30, 0x00, 0x03, 0x00, 0x61, 0x00, 0xe9, 0xf6, 0x00}},
        {"TOCLIENT_CHAT, empty", makeChatMessage(TOCLIENT_CHAT, L""), {0x00, 0x30, 0x00, 0x00}},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing message
    // by name.
    for (const auto &c : cases)
        EXPECT_EQ(vecOf(c.message), c.bytes) << c.name;
}

// Pins the numbers that both ends must agree on. The two directions reuse values, for example 0x10
// for both INIT commands and 0x24 for TOSERVER_GOTBLOCKS and TOCLIENT_PLAYER_LIST, so a number
// identifies a message only together with its direction.
TEST(GoldenProtocol, CommandNumbers) {
    const struct {
        u16 command, number;
    } cases[] = {
        {TOSERVER_INIT, 0x10},        {TOSERVER_INIT2, 0x11},         {TOSERVER_PLAYER_STATE, 0x23},
        {TOSERVER_GOTBLOCKS, 0x24},   {TOSERVER_DELETEDBLOCKS, 0x25}, {TOSERVER_CLICK_OBJECT, 0x27},
        {TOSERVER_NODE_ACTION, 0x28}, {TOSERVER_SIGN_TEXT, 0x30},     {TOSERVER_INVENTORY_ACTION, 0x31},
        {TOSERVER_CHAT, 0x32},        {TOCLIENT_INIT, 0x10},          {TOCLIENT_BLOCK_DATA, 0x20},
        {TOCLIENT_ADDNODE, 0x21},     {TOCLIENT_REMOVENODE, 0x22},    {TOCLIENT_PLAYER_LIST, 0x24},
        {TOCLIENT_INVENTORY, 0x27},   {TOCLIENT_OBJECT_DATA, 0x28},   {TOCLIENT_TIME, 0x29},
        {TOCLIENT_CHAT, 0x30},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.command, c.number);
    // These values are sent too: the node action message in Builders passes 3 and expects 0x03
    // right after the command.
    EXPECT_EQ(NODE_ACTION_START_DIGGING, 0);
    EXPECT_EQ(NODE_ACTION_PLACE, 1);
    EXPECT_EQ(NODE_ACTION_STOP_DIGGING, 2);
    EXPECT_EQ(NODE_ACTION_DIGGING_COMPLETED, 3);
    // Channel numbers are not part of the message bytes; they travel in the datagram's base
    // header, so both must stay below CHANNEL_COUNT.
    EXPECT_EQ(CHANNEL_BLOCKS, 1);
    EXPECT_EQ(CHANNEL_DEFAULT, 0);
}

// Parsers receive the whole message, command included, and its size, which is what bounds their
// reading when the payload is cut short.
TEST(GoldenProtocol, Parsers) {
    // The second character, 0x0100, would come out as 0x0001 if the byte order were swapped.
    const Bytes chat = {0x00, 0x30, 0x00, 0x02, 0x00, 0x41, 0x01, 0x00};
    EXPECT_EQ(parseChatMessage(chat.data(), (u32)chat.size()), L"A\u0100");
    // A declared length beyond the message is cut at its end.
    const Bytes short_chat = {0x00, 0x32, 0x00, 0x05, 0x00, 0x41, 0x00};
    // Five characters are declared but three bytes remain: 00 41 gives "A", and the lone last byte
    // is dropped.
    EXPECT_EQ(parseChatMessage(short_chat.data(), (u32)short_chat.size()), L"A");

    // Without a count, the parser must find the entries by size, 22 bytes each: a two-byte id and
    // the 20-byte name. After two entries, three bytes are left, too few for another, so id 9 must
    // not appear in the result.
    const Bytes list = Bytes{0x00, 0x24, 0x00, 0x02} + text("alice") + zeros(15) + Bytes{0x00, 0x03} +
                       text(std::string(19, 'z')) + zeros(1) + Bytes{0x00, 0x09, 'x'};
    EXPECT_EQ(parsePlayerList(list.data(), (u32)list.size()),
              (std::vector<std::pair<u16, std::string>>{{2, "alice"}, {3, std::string(19, 'z')}}));

    // A bare command of two bytes is the shortest input here that readCommand must accept.
    const Bytes command = {0x00, 0x31};
    EXPECT_EQ(readCommand(command.data(), 2), 0x31);
}

// Negative fractions tell truncation from other rounding: -1.999 becomes -199 (ff ff ff 39), where
// rounding down or to nearest would give -200, and -0.009 becomes 0 instead of -1.
TEST(GoldenProtocol, ScaledValues) {
    const struct {
        f32 value;
        Bytes bytes;
    } cases[] = {
        {0.0f, {0x00, 0x00, 0x00, 0x00}},    {1.0f, {0x00, 0x00, 0x00, 0x64}},
        {-0.009f, {0x00, 0x00, 0x00, 0x00}}, {-1.999f, {0xff, 0xff, 0xff, 0x39}}, // truncated toward zero
        {12.5f, {0x00, 0x00, 0x04, 0xe2}},   {-327.5f, {0xff, 0xff, 0x80, 0x12}},
    };
    for (const auto &c : cases) {
        // Four bytes, the size of the s32 that writeScaled stores.
        u8 buf[4];
        writeScaled(buf, c.value);
        EXPECT_EQ(Bytes(buf, buf + 4), c.bytes) << c.value;
    }
    const u8 wire[4] = {0xff, 0xff, 0xfe, 0x0c}; // -500
    // Reading divides the scale out again, -500 to -5.0; the comparison allows for float rounding.
    // Digits beyond the second decimal are lost on writing and cannot come back.
    EXPECT_FLOAT_EQ(readScaled(wire), -5.0f);
}
