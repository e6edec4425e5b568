#include "net/protocol.h"

#include <cstring>

namespace {

// Writes name into a PLAYERNAME_SIZE field: at most 19 bytes, NUL-terminated, the rest zeros.
void writeName(u8 *dest, const std::string &name) {
    memset(dest, 0, PLAYERNAME_SIZE);
    size_t n = std::min<size_t>(name.size(), PLAYERNAME_SIZE - 1);
    memcpy(dest, name.data(), n);
}

} // namespace

SharedBuffer<u8> makeToServerInit(u8 version, const std::string &name) {
    SharedBuffer<u8> data(TOSERVER_INIT_WITH_NAME_SIZE);
    writeU16(&data[0], TOSERVER_INIT);
    writeU8(&data[2], version);
    writeName(&data[3], name);
    return data;
}

SharedBuffer<u8> makeToServerInit2() {
    SharedBuffer<u8> data(2);
    writeU16(&data[0], TOSERVER_INIT2);
    return data;
}

SharedBuffer<u8> makeToServerPlayerState(v3f position, v3f speed, f32 pitch, f32 yaw) {
    SharedBuffer<u8> data(TOSERVER_PLAYER_STATE_MIN_SIZE);
    writeU16(&data[0], TOSERVER_PLAYER_STATE);
    writeScaledV3(&data[2], position);
    writeScaledV3(&data[14], speed);
    writeScaled(&data[26], pitch);
    writeScaled(&data[30], yaw);
    return data;
}

SharedBuffer<u8> makeToServerNodeAction(u8 action, v3s16 p_under, v3s16 p_over, u16 item_i) {
    SharedBuffer<u8> data(TOSERVER_NODE_ACTION_MIN_SIZE);
    writeU16(&data[0], TOSERVER_NODE_ACTION);
    writeU8(&data[2], action);
    writeV3S16(&data[3], p_under);
    writeV3S16(&data[9], p_over);
    writeU16(&data[15], item_i);
    return data;
}

SharedBuffer<u8> makeToServerClickObject(u8 button, v3s16 blockpos, s16 id) {
    SharedBuffer<u8> data(TOSERVER_CLICK_OBJECT_MIN_SIZE);
    writeU16(&data[0], TOSERVER_CLICK_OBJECT);
    writeU8(&data[2], button);
    writeV3S16(&data[3], blockpos);
    writeS16(&data[9], id);
    writeU16(&data[11], 0);
    return data;
}

SharedBuffer<u8> makeToServerBlockList(u16 command, const std::vector<v3s16> &blocks) {
    u32 count = (u32)std::min<size_t>(blocks.size(), 255);
    SharedBuffer<u8> data(3 + 6 * count);
    writeU16(&data[0], command);
    writeU8(&data[2], (u8)count);
    for (u32 i = 0; i < count; i++)
        writeV3S16(&data[3 + 6 * i], blocks[i]);
    return data;
}

SharedBuffer<u8> makeToClientInit(u8 version, v3s16 node) {
    SharedBuffer<u8> data(TOCLIENT_INIT_SIZE);
    writeU16(&data[0], TOCLIENT_INIT);
    writeU8(&data[2], version);
    writeV3S16(&data[3], node);
    return data;
}

SharedBuffer<u8> makeToClientTime(u16 time_of_day) {
    SharedBuffer<u8> data(4);
    writeU16(&data[0], TOCLIENT_TIME);
    writeU16(&data[2], time_of_day);
    return data;
}

SharedBuffer<u8> makeToClientPlayerList(const std::vector<std::pair<u16, std::string>> &players) {
    SharedBuffer<u8> data(2 + TOCLIENT_PLAYER_LIST_ENTRY_SIZE * (u32)players.size());
    writeU16(&data[0], TOCLIENT_PLAYER_LIST);
    u32 start = 2;
    for (const auto &p : players) {
        writeU16(&data[start], p.first);
        writeName(&data[start + 2], p.second);
        start += TOCLIENT_PLAYER_LIST_ENTRY_SIZE;
    }
    return data;
}

SharedBuffer<u8> makeToClientInventory(const std::string &inventory_text) {
    SharedBuffer<u8> data(2 + (u32)inventory_text.size());
    writeU16(&data[0], TOCLIENT_INVENTORY);
    if (!inventory_text.empty())
        memcpy(&data[2], inventory_text.data(), inventory_text.size());
    return data;
}

SharedBuffer<u8> makeChatMessage(u16 command, const std::wstring &text) {
    u32 length = (u32)std::min<size_t>(text.size(), CHAT_MAX_CHARACTERS);
    SharedBuffer<u8> data(4 + 2 * length);
    writeU16(&data[0], command);
    writeU16(&data[2], (u16)length);
    for (u32 i = 0; i < length; i++)
        writeU16(&data[4 + 2 * i], (u16)text[i]);
    return data;
}

u16 readCommand(const u8 *data, u32 size) {
    if (size < 2)
        throw SerializationError("readCommand: message shorter than its command number");
    return readU16(data);
}

std::wstring parseChatMessage(const u8 *data, u32 size) {
    std::wstring text;
    if (size < 4)
        return text;
    u32 length = readU16(&data[2]);
    u32 available = (size - 4) / 2;
    length = std::min(length, available);
    text.reserve(length);
    for (u32 i = 0; i < length; i++)
        text += (wchar_t)readU16(&data[4 + 2 * i]);
    return text;
}

std::vector<std::pair<u16, std::string>> parsePlayerList(const u8 *data, u32 size) {
    std::vector<std::pair<u16, std::string>> players;
    for (u32 start = 2; start + TOCLIENT_PLAYER_LIST_ENTRY_SIZE <= size;
         start += TOCLIENT_PLAYER_LIST_ENTRY_SIZE) {
        const char *name = reinterpret_cast<const char *>(&data[start + 2]);
        players.push_back({readU16(&data[start]), std::string(name, strnlen(name, PLAYERNAME_SIZE))});
    }
    return players;
}
