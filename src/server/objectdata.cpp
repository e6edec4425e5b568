// Object data (where players are, what the objects near each client do) and chat.
#include "server/objectdata.h"

#include <sstream>

#include "common/debug.h"
#include "common/settings.h"
#include "server/server.h"

// Adding 1500 before dividing puts the eighth boundaries at 1500, 4500, 7500 and so on. Time 4500
// gives 6000 / 3000 = 2, so 600; 12000 gives 4, so 1000; 23000 wraps to 500 and gives 0, so 300.
u32 getObjectDayNightRatio(u32 time_of_day) {
    u32 h = ((time_of_day + 1500) % 24000) / 3000;
    if (h == 2 || h == 6)
        return 600;
    if (h == 0 || h == 1 || h == 7)
        return 300;
    return 1000;
}

// Sends each client with a negotiated format one message: the shared player section, then the
// objects of nearby blocks that client already has. Block objects are advanced along the way, so a
// block near no such client is not stepped here.
void Server::SendObjectData(float dtime) {
    DSTACK("void Server::SendObjectData(float)");
    Map &map = m_environment.getMap();
    std::list<Player *> players = m_environment.getPlayers();
    u32 daynight_ratio = getObjectDayNightRatio(m_time_of_day.get());
    s16 range = g_settings.getInt16("active_object_range");

    // The player section is the same for every client.
    u32 players_size = 2 + TOCLIENT_OBJECT_DATA_PLAYER_SIZE * (u32)players.size();
    std::string players_section(players_size, '\0');
    {
        u8 *d = reinterpret_cast<u8 *>(&players_section[0]);
        writeU16(&d[0], (u16)players.size());
        u32 start = 2;
        for (Player *player : players) {
            // The record holds the peer id at 0, position at 2, speed at 14, pitch at 26 and yaw
            // at 30. A change to these offsets must go with TOCLIENT_OBJECT_DATA_PLAYER_SIZE,
            // which sizes the buffer and moves start.
            writeU16(&d[start], player->peer_id);
            writeScaledV3(&d[start + 2], player->getPosition());
            writeScaledV3(&d[start + 14], player->getSpeed());
            writeScaled(&d[start + 26], player->getPitch());
            writeScaled(&d[start + 30], player->getYaw());
            start += TOCLIENT_OBJECT_DATA_PLAYER_SIZE;
        }
    }

    // Each block's objects are stepped once per run, however many clients are near it.
    std::map<v3s16, bool> stepped_blocks;
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        ASSERT(client->peer_id == i.first);
        if (client->negotiated_version == SER_FMT_VER_INVALID)
            continue;

        std::ostringstream bos(std::ios_base::binary);
        u16 blockcount = 0;
        Player *player = m_environment.getPlayer(client->peer_id);
        // A client without a player, or a negative range, still gets the message, with the player
        // section and a block count of 0.
        if (player != nullptr && range >= 0) {
            v3s16 center = getNodeBlockPos(floatToInt(player->getPosition()));
            bool full = false;
            std::list<v3s16> offsets;
            // The search goes outward from the player's own block, so when the size limit ends it,
            // the distances tried first are the ones included.
            for (s32 d = 0; d <= range && !full; d++) {
                offsets.clear();
                getFacePositions(offsets, (u16)d);
                for (v3s16 offset : offsets) {
                    v3s16 p = center + offset;
                    {
                        // The lock covers just this lookup and is released before the map is used.
                        // Objects are sent for blocks the client holds, since the others would
                        // have no place to go.
                        std::lock_guard<std::mutex> lock(client->m_sent_mutex);
                        if (!client->m_blocks_sent.contains(p))
                            continue;
                    }
                    MapBlock *block = map.getBlockNoCreateNoEx(p);
                    if (block == nullptr) {
                        // The client has it, but the server has since unloaded it.
                        m_emerge_requests.addBlock(0, p, BLOCK_EMERGE_FLAG_FROMDISK);
                        m_emerge_thread.trigger();
                        // The block is left out of this message; a later run looks it up again.
                        continue;
                    }
                    // The first client to reach a block steps it, and later clients get the state
                    // after that step. Without this check, two players near one block would make
                    // its objects move twice per run.
                    if (stepped_blocks.find(p) == stepped_blocks.end()) {
                        block->stepObjects(dtime, true, daynight_ratio);
                        stepped_blocks[p] = true;
                        block->setChangedFlag();
                    }
                    if (block->m_objects.getCount() > 0) {
                        u8 posbuf[6];
                        writeV3S16(posbuf, p);
                        bos.write(reinterpret_cast<char *>(posbuf), 6);
                        block->m_objects.serialize(bos, client->negotiated_version);
                        blockcount++;
                    }
                    // The player section counts towards the limit: with 440 bytes of players, a
                    // 30-byte block makes 470 and ends the search. If the players alone exceed the
                    // limit, the first loaded block that the client has ends it. The flag stops
                    // the outer loop, the break the inner one.
                    if (players_size + (u32)bos.tellp() > OBJECT_DATA_BLOCKS_LIMIT) {
                        full = true;
                        break;
                    }
                }
            }
        }

        std::string blocks_section = bos.str();
        // The layout is a 2-byte command, the player section, a 2-byte block count and the blocks.
        // The count is known only after the search, so the blocks are gathered in a stream first.
        SharedBuffer<u8> reply(2 + players_size + 2 + (u32)blocks_section.size());
        writeU16(&reply[0], TOCLIENT_OBJECT_DATA);
        memcpy(&reply[2], players_section.data(), players_size);
        writeU16(&reply[2 + players_size], blockcount);
        // With no blocks, the index of the copy target would lie one past the end of the buffer.
        if (!blocks_section.empty())
            memcpy(&reply[2 + players_size + 2], blocks_section.data(), blocks_section.size());
        try {
            // The exception is caught per client, so one departed peer does not keep the rest from
            // getting their data.
            m_connection.Send(client->peer_id, CHANNEL_DEFAULT, reply, false);
        } catch (con::PeerNotFoundException &e) {
            // The peer has just gone; its deletion is queued.
        }
    }
}

// Relays a chat message as "<name> message" to the other clients with a negotiated format; the
// sender gets no copy. The name comes from player, which must not be null, and not from the
// message data.
void Server::handleChat(u8 *data, u32 datasize, u16 peer_id, Player *player) {
    std::wstring message = parseChatMessage(data, datasize);
    std::wstring line = L"<";
    line += narrow_to_wide(player->getName());
    line += L"> ";
    line += message;
    // The limit applies to the log alone: a line that is not logged is still relayed. Escaping
    // likewise affects the logged text and not what clients receive.
    if (log_allowed("CHAT", dstream, LogThrottle::CHAT_LINES_PER_INTERVAL))
        dstream << "CHAT: " << escapeForLog(wide_to_narrow(line)) << std::endl;
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        ASSERT(client->peer_id == i.first);
        if (client->peer_id == peer_id || client->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        SendChatMessage(client->peer_id, line);
    }
}
