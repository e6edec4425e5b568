// The game's application messages, shared by the server and the project's own client session: command
// numbers, byte layouts, and the small builders and parsers of the messages that both sides need.
//
// Every message is one transport payload that begins with its command number (u16, big-endian); the payload
// follows at byte 2. Continuous values (positions, speeds, angles) travel as s32 holding value x 100,
// truncated toward zero. Channel 1 carries block data; every other message uses channel 0.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/utility.h"
#include "world/mapnode.h"

// The player name field of the handshake and the player list: 20 bytes, NUL-terminated.
#define PLAYERNAME_SIZE 20

/*
    Client to server. Layouts after the command number (offsets from the message start):
*/
enum ToServerCommand : u16 {
    // u8 highest serialization version at 2; player name, 20 bytes, at 3 (used when the message has 23).
    TOSERVER_INIT = 0x10,
    // nothing.
    TOSERVER_INIT2 = 0x11,
    // position (3 x s32) at 2, speed (3 x s32) at 14, pitch (s32) at 26, yaw (s32) at 30; all x 100.
    TOSERVER_PLAYER_STATE = 0x23,
    // u8 count at 2, then count x v3s16 block position.
    TOSERVER_GOTBLOCKS = 0x24,
    // u8 count at 2, then count x v3s16 block position.
    TOSERVER_DELETEDBLOCKS = 0x25,
    // u8 button (0 left, 1 right) at 2, v3s16 block at 3, s16 object id at 9, two unread bytes at 11.
    TOSERVER_CLICK_OBJECT = 0x27,
    // u8 action at 2, v3s16 node under the cursor at 3, v3s16 node above it at 9, u16 item index at 15.
    TOSERVER_NODE_ACTION = 0x28,
    // v3s16 block at 2, s16 object id at 8, u16 text length at 10, then the text bytes.
    TOSERVER_SIGN_TEXT = 0x30,
    // the rest of the message is the text of one inventory action.
    TOSERVER_INVENTORY_ACTION = 0x31,
    // u16 length in characters at 2, then each character as u16.
    TOSERVER_CHAT = 0x32,
};

// The shortest acceptable message of each command, command number included.
const u32 TOSERVER_INIT_MIN_SIZE = 3;
const u32 TOSERVER_INIT_WITH_NAME_SIZE = 3 + PLAYERNAME_SIZE;
const u32 TOSERVER_INIT2_MIN_SIZE = 2;
const u32 TOSERVER_PLAYER_STATE_MIN_SIZE = 34;
// The block lists also need 3 + 6 x count bytes; shorter ones are invalid data (see ProcessData).
const u32 TOSERVER_BLOCKLIST_MIN_SIZE = 3;
const u32 TOSERVER_CLICK_OBJECT_MIN_SIZE = 13;
const u32 TOSERVER_NODE_ACTION_MIN_SIZE = 17;
const u32 TOSERVER_INVENTORY_ACTION_MIN_SIZE = 2;

// Actions of TOSERVER_NODE_ACTION.
const u8 NODE_ACTION_START_DIGGING = 0;
const u8 NODE_ACTION_PLACE = 1;
const u8 NODE_ACTION_STOP_DIGGING = 2;
const u8 NODE_ACTION_DIGGING_COMPLETED = 3;

/*
    Server to client.
*/
enum ToClientCommand : u16 {
    // u8 negotiated serialization version at 2; v3s16 node of the player's position raised by half a node.
    TOCLIENT_INIT = 0x10,
    // v3s16 block position at 2, then the block serialized in the client's version. Channel 1.
    TOCLIENT_BLOCK_DATA = 0x20,
    // v3s16 node position at 2, then the node serialized in the placing client's version.
    TOCLIENT_ADDNODE = 0x21,
    // v3s16 node position at 2.
    TOCLIENT_REMOVENODE = 0x22,
    // per player: u16 peer id and a 20-byte NUL-terminated name, zero-filled.
    TOCLIENT_PLAYER_LIST = 0x24,
    // the inventory text, without terminator.
    TOCLIENT_INVENTORY = 0x27,
    // u16 player count; per player u16 peer id, position, speed (3 x s32 each), pitch, yaw (s32 each), all
    // x 100; then u16 block count; per block v3s16 position and its object list. Unreliable.
    TOCLIENT_OBJECT_DATA = 0x28,
    // u16 time of day (below 24000).
    TOCLIENT_TIME = 0x29,
    // u16 length in characters, then each character as u16 (the low 16 bits of the wide character).
    TOCLIENT_CHAT = 0x30,
};

const u32 TOCLIENT_INIT_SIZE = 2 + 1 + 6;
const u32 TOCLIENT_PLAYER_LIST_ENTRY_SIZE = 2 + PLAYERNAME_SIZE;
const u32 TOCLIENT_OBJECT_DATA_PLAYER_SIZE = 2 + 12 + 12 + 4 + 4;
// A chat text longer than this is cut to it: the length field is 16 bits.
const u32 CHAT_MAX_CHARACTERS = 65535;

// The channel of block data, and of everything else.
const u8 CHANNEL_BLOCKS = 1;
const u8 CHANNEL_DEFAULT = 0;

/*
    Scaled values: value x 100 truncated toward zero, held at the ends of the s32 range (NaN gives 0).
*/
inline s32 scaledToWire(f32 value) {
    f64 v = (f64)value * 100.0;
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (s32)-2147483647 - 1;
    return (s32)v;
}
inline f32 scaledFromWire(s32 value) {
    return (f32)value / 100.0f;
}
inline void writeScaled(u8 *data, f32 value) {
    writeS32(data, scaledToWire(value));
}
inline f32 readScaled(const u8 *data) {
    return scaledFromWire(readS32(data));
}
inline void writeScaledV3(u8 *data, v3f v) {
    writeScaled(data, v.X);
    writeScaled(data + 4, v.Y);
    writeScaled(data + 8, v.Z);
}
inline v3f readScaledV3(const u8 *data) {
    return v3f(readScaled(data), readScaled(data + 4), readScaled(data + 8));
}

/*
    Builders. Each returns the whole message, command number included.
*/
// TOSERVER_INIT with the offered version and the name (cut to 19 bytes and NUL-terminated).
SharedBuffer<u8> makeToServerInit(u8 version, const std::string &name);
SharedBuffer<u8> makeToServerInit2();
SharedBuffer<u8> makeToServerPlayerState(v3f position, v3f speed, f32 pitch, f32 yaw);
SharedBuffer<u8> makeToServerNodeAction(u8 action, v3s16 p_under, v3s16 p_over, u16 item_i);
// The two bytes after the object id are written as zeros.
SharedBuffer<u8> makeToServerClickObject(u8 button, v3s16 blockpos, s16 id);
// TOSERVER_GOTBLOCKS or TOSERVER_DELETEDBLOCKS; at most 255 positions are taken (the count is one byte).
SharedBuffer<u8> makeToServerBlockList(u16 command, const std::vector<v3s16> &blocks);

SharedBuffer<u8> makeToClientInit(u8 version, v3s16 node);
SharedBuffer<u8> makeToClientTime(u16 time_of_day);
// TOCLIENT_PLAYER_LIST from (peer id, name) pairs; names are cut to 19 bytes.
SharedBuffer<u8> makeToClientPlayerList(const std::vector<std::pair<u16, std::string>> &players);
SharedBuffer<u8> makeToClientInventory(const std::string &inventory_text);

// TOCLIENT_CHAT or TOSERVER_CHAT (same layout): texts longer than CHAT_MAX_CHARACTERS are cut to it, so
// the length field always matches the characters that follow.
SharedBuffer<u8> makeChatMessage(u16 command, const std::wstring &text);

/*
    Parsers. data and size are the whole message; each checks the length before reading.
*/
// The command number, or throws SerializationError for a message shorter than 2 bytes.
u16 readCommand(const u8 *data, u32 size);
// The text of a chat message: the declared length, cut at the end of the message (a trailing odd byte is
// not read).
std::wstring parseChatMessage(const u8 *data, u32 size);
// TOCLIENT_PLAYER_LIST: the (peer id, name) pairs of the whole entries; a partial entry at the end is
// ignored.
std::vector<std::pair<u16, std::string>> parsePlayerList(const u8 *data, u32 size);
