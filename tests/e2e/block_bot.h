// A bot client for the end-to-end tests that keeps the blocks it receives and counts how often each
// arrived.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "botclient/botclient.h"
#include "net/protocol.h"
#include "world/mapblock.h"

// A client that keeps the blocks it receives and counts how often each arrived.
struct Bot {
    explicit Bot(const std::string &a_name) : name(a_name) {
        bot.on_message = [this](const u8 *data, u32 size) {
            if (size < 8 || readU16(data) != TOCLIENT_BLOCK_DATA)
                return;
            v3s16 p = readV3S16(&data[2]);
            std::istringstream is(std::string(reinterpret_cast<const char *>(&data[8]), size - 8),
                                  std::ios_base::binary);
            std::unique_ptr<MapBlock> block(new MapBlock(nullptr, p));
            try {
                block->deSerialize(is, bot.init_version);
            } catch (BaseException &) {
                return;
            }
            blocks[p] = std::move(block);
            arrivals[p]++;
        };
    }
    // The node at p from the received blocks; CONTENT_UNKNOWN when its block has not come.
    MapNode node(v3s16 p) {
        auto i = blocks.find(getNodeBlockPos(p));
        if (i == blocks.end())
            return MapNode(CONTENT_UNKNOWN);
        return i->second->getNode(p - i->first * MAP_BLOCKSIZE);
    }
    u16 id() { return bot.connection().GetPeerID(); }
    bool hasChat(const std::wstring &line) {
        return std::find(bot.chat.begin(), bot.chat.end(), line) != bot.chat.end();
    }

    std::string name;
    BotClient bot;
    std::map<v3s16, std::unique_ptr<MapBlock>> blocks;
    std::map<v3s16, int> arrivals;
};
