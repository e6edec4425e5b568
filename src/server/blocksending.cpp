// Block sending: which blocks go to which client, nearest first, and each client's record of what it has.
#include "server/server.h"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <sstream>

#include "common/debug.h"
#include "common/settings.h"
#include "mapgen/sectorgen.h"

/*
    Per-client bookkeeping
*/

void RemoteClient::SentBlock(v3s16 p) {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (m_blocks_sending.size() > 15 &&
        log_allowed("RemoteClient::SentBlock(): m_blocks_sending.size()", dstream))
        dstream << "RemoteClient::SentBlock(): "
                << "m_blocks_sending.size()=" << m_blocks_sending.size() << std::endl;
    if (m_blocks_sending.find(p) == m_blocks_sending.end())
        m_blocks_sending[p] = 0.0;
    else if (log_allowed("RemoteClient::SentBlock(): Sent block already in m_blocks_sending", dstream))
        dstream << "RemoteClient::SentBlock(): Sent block already in m_blocks_sending" << std::endl;
}

void RemoteClient::GotBlock(v3s16 p) {
    std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
    std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
    auto i = m_blocks_sending.find(p);
    if (i == m_blocks_sending.end()) {
        // Not in flight: a block that changed after it was sent (it must go again) or a position the
        // client made up (marking it would let the client grow m_blocks_sent without bound).
        if (log_allowed("RemoteClient::GotBlock(): Didn't find in m_blocks_sending", dstream))
            dstream << "RemoteClient::GotBlock(): Didn't find in m_blocks_sending" << std::endl;
        return;
    }
    m_blocks_sending.erase(i);
    m_time_without_acknowledgement = 0;
    m_blocks_sent[p] = true;
}

void RemoteClient::SetBlockNotSent(v3s16 p) {
    std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
    std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
    m_nearest_unsent_d = 0;
    m_blocks_sending.erase(p);
    m_blocks_sent.erase(p);
}

u32 RemoteClient::blocksSentCount() {
    std::lock_guard<std::mutex> lock(m_sent_mutex);
    return (u32)m_blocks_sent.size();
}

u32 RemoteClient::blocksSendingCount() {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    return (u32)m_blocks_sending.size();
}

u32 RemoteClient::blocksHoldingSlotsCount() {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (m_time_without_acknowledgement >= BLOCK_SLOT_TIMEOUT)
        return 0;
    u32 n = 0;
    for (const auto &i : m_blocks_sending)
        n += i.second < BLOCK_SLOT_TIMEOUT ? 1 : 0;
    return n;
}

void RemoteClient::ageBlocksSending(f32 dtime) {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (!m_blocks_sending.empty())
        m_time_without_acknowledgement += dtime;
    for (auto &i : m_blocks_sending)
        i.second += dtime;
}

s16 RemoteClient::nearestUnsentD() {
    std::lock_guard<std::mutex> lock(m_sent_mutex);
    return m_nearest_unsent_d;
}

/*
    Sending
*/

void Server::SendBlockNoLock(u16 peer_id, MapBlock *block, u8 ver) {
    DSTACK("void Server::SendBlockNoLock(irr::u16, MapBlock*, irr::u8)");
    std::ostringstream os(std::ios_base::binary);
    block->serialize(os, ver);
    std::string s = os.str();
    SharedBuffer<u8> reply(2 + 6 + (u32)s.size());
    writeU16(&reply[0], TOCLIENT_BLOCK_DATA);
    writeV3S16(&reply[2], block->getPos());
    memcpy(&reply[8], s.data(), s.size());
    m_connection.Send(peer_id, CHANNEL_BLOCKS, reply, true);
}

void Server::SendBlocks(float dtime) {
    DSTACK("void Server::SendBlocks(float)");
    std::lock_guard<std::mutex> world_lock(m_world_mutex);

    std::vector<PrioritySortedBlockTransfer> queue;
    s32 total_sending = 0;
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        ASSERT(client->peer_id == i.first);
        total_sending += client->blocksHoldingSlotsCount();
        if (client->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        client->GetNextBlocks(this, dtime, queue);
    }

    // Nearest first; the order among equal distances carries no meaning.
    std::stable_sort(queue.begin(), queue.end());

    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    for (const PrioritySortedBlockTransfer &q : queue) {
        if (total_sending >= g_settings.getInt32("max_simultaneous_block_sends_server_total"))
            break;
        MapBlock *block;
        try {
            block = m_environment.getMap().getBlockNoCreate(q.pos);
        } catch (InvalidPositionException &e) {
            continue;
        }
        RemoteClient *client = getClient(q.peer_id);
        SendBlockNoLock(q.peer_id, block, client->negotiated_version);
        m_stats.blocks_sent++;
        client->SentBlock(q.pos);
        total_sending++;
    }
}

void Server::ageBlocksInFlight(float dtime) {
    for (auto &i : m_clients)
        i.second->ageBlocksSending(dtime);
}

void getFacePositions(std::list<v3s16> &list, u16 d) {
    if (d == 0) {
        list.push_back(v3s16(0, 0, 0));
        return;
    }
    if (d == 1) {
        // Faces, then the edges and corners of the unit cube, in a fixed order.
        static const v3s16 dirs[26] = {
            {0, 1, 0},  {0, 0, 1},   {-1, 0, 0}, {1, 0, 0},    {0, 0, -1},  {0, -1, 0}, {-1, 0, 1},
            {1, 0, 1},  {-1, 0, -1}, {1, 0, -1}, {-1, -1, 0},  {1, -1, 0},  {0, -1, 1}, {0, -1, -1},
            {-1, 1, 0}, {1, 1, 0},   {0, 1, 1},  {0, 1, -1},   {-1, 1, 1},  {1, 1, 1},  {-1, 1, -1},
            {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1},
        };
        for (const v3s16 &dir : dirs)
            list.push_back(dir);
        return;
    }
    s16 sd = (s16)d;
    // The side walls, layer by layer from the middle height outward.
    for (s16 y = 0; y <= sd - 1; y++) {
        for (s16 z = -sd; z <= sd; z++) {
            list.push_back(v3s16(sd, y, z));
            list.push_back(v3s16(-sd, y, z));
            if (y != 0) {
                list.push_back(v3s16(sd, -y, z));
                list.push_back(v3s16(-sd, -y, z));
            }
        }
        for (s16 x = -sd + 1; x <= sd - 1; x++) {
            list.push_back(v3s16(x, y, sd));
            list.push_back(v3s16(x, y, -sd));
            if (y != 0) {
                list.push_back(v3s16(x, -y, sd));
                list.push_back(v3s16(x, -y, -sd));
            }
        }
    }
    // The floor and the ceiling.
    for (s16 x = -sd; x <= sd; x++) {
        for (s16 z = -sd; z <= sd; z++) {
            list.push_back(v3s16(x, -sd, z));
            list.push_back(v3s16(x, sd, z));
        }
    }
}

namespace {

// The farthest shell the search walks, whatever the configuration says. A shell of distance d holds
// 24 d^2 + 2 blocks and, once everything near is sent, every search walks all shells up to the limit,
// about 8 d^3 positions: at this bound that is some 260 000 per step and client; at a configured
// distance of thousands it would stall the server thread for good and fill the memory with offsets.
const s16 BLOCK_SEARCH_DISTANCE_MAX = 32;

// Every coordinate of a block the server considers lies within the world limit.
bool blockPositionOverLimit(v3s16 p) {
    return isOverGenerationLimit(p.X) || isOverGenerationLimit(p.Y) || isOverGenerationLimit(p.Z);
}

} // namespace

void RemoteClient::GetNextBlocks(Server *server, f32 dtime, std::vector<PrioritySortedBlockTransfer> &dest) {
    DSTACK("void RemoteClient::GetNextBlocks(Server*, float, core::array<PrioritySortedBlockTransfer>&)");
    {
        std::lock_guard<std::mutex> lock(m_sent_mutex);
        m_unsent_reset_timer += dtime;
    }

    u16 maximum_simultaneous_block_sends = g_settings.getUInt16("max_simultaneous_block_sends_per_client");
    if (blocksSendingCount() >= maximum_simultaneous_block_sends)
        return;

    Player *player = server->m_environment.getPlayer(peer_id);
    if (player == nullptr)
        return;
    v3s16 center = getNodeBlockPos(floatToInt(player->getPosition()));

    s16 d_start;
    {
        std::lock_guard<std::mutex> lock(m_sent_mutex);
        if (center != m_last_center_block) {
            m_nearest_unsent_d = 0;
            m_last_center_block = center;
        }
        if (m_unsent_reset_timer > 5.0) {
            m_unsent_reset_timer = 0;
            m_nearest_unsent_d = 0;
        }
        d_start = m_nearest_unsent_d;
    }

    u16 maximum_simultaneous_block_sends_setting = maximum_simultaneous_block_sends;
    {
        f32 time_since_building = m_time_since_building.get() + dtime;
        m_time_since_building.set(time_since_building);
        if (time_since_building < g_settings.getFloat("full_block_send_enable_min_time_from_building"))
            maximum_simultaneous_block_sends_setting = 0;
    }

    u32 num_blocks_selected = blocksSendingCount();

    // Only the walk is bounded: the generate rule below takes the configured distance, so that a large one
    // still generates everything inside the shells that are walked.
    s16 d_max = std::min(g_settings.getInt16("max_block_send_distance"), BLOCK_SEARCH_DISTANCE_MAX);
    s16 d_max_gen = g_settings.getInt16("max_block_generate_distance");
    if (d_max < d_start)
        return;

    s32 new_nearest_unsent_d = -1;
    s16 last_nearest_unsent_d = d_start;

    for (s32 d = d_start; d <= d_max; d++) {
        // Another thread may have reset the search: continue from there.
        {
            std::lock_guard<std::mutex> lock(m_sent_mutex);
            if (m_nearest_unsent_d != last_nearest_unsent_d) {
                d = m_nearest_unsent_d;
                last_nearest_unsent_d = m_nearest_unsent_d;
            }
        }

        std::list<v3s16> list;
        getFacePositions(list, (u16)d);
        for (const v3s16 &offset : list) {
            v3s16 p = center + offset;

            u16 limit = d < 2 ? maximum_simultaneous_block_sends : maximum_simultaneous_block_sends_setting;
            if (num_blocks_selected >= limit)
                goto queue_full;

            {
                std::lock_guard<std::mutex> lock(m_sending_mutex);
                if (m_blocks_sending.find(p) != m_blocks_sending.end())
                    continue;
            }
            if (blockPositionOverLimit(p))
                continue;
            {
                std::lock_guard<std::mutex> lock(m_sent_mutex);
                if (m_blocks_sent.find(p) != m_blocks_sent.end())
                    continue;
            }

            bool generate = abs(p.Y - center.Y) <= d_max_gen / 2 && d <= d_max_gen;

            MapBlock *block = server->m_environment.getMap().getBlockNoCreateNoEx(p);
            bool block_is_invalid = block == nullptr || block->isDummy();
            if (!generate && block != nullptr && block->isDummy())
                continue;

            if (new_nearest_unsent_d == -1 || d < new_nearest_unsent_d)
                new_nearest_unsent_d = d;

            if (block_is_invalid) {
                // At most one open emerge request per client.
                if (server->m_emerge_requests.peerItemCount(peer_id) == 0) {
                    u8 flags = generate ? 0 : BLOCK_EMERGE_FLAG_FROMDISK;
                    server->m_emerge_requests.addBlock(peer_id, p, flags);
                    server->m_emerge_thread.trigger();
                }
                continue;
            }

            dest.push_back(PrioritySortedBlockTransfer((f32)d, p, peer_id));
            num_blocks_selected++;
        }
    }
queue_full:
    if (new_nearest_unsent_d != -1) {
        std::lock_guard<std::mutex> lock(m_sent_mutex);
        m_nearest_unsent_d = (s16)new_nearest_unsent_d;
    }
}
