// Block sending: which blocks go to which client, nearest first, and each client's record of what it has.
#include "server/blocksending.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <list>
#include <sstream>
#include <sys/socket.h>
#include <linux/sock_diag.h>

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
    m_acknowledged_any = true;
    // While a queue builds up on the way the window holds.
    if (queueingNoLock() == 0)
        m_window += m_window < m_window_threshold ? 1.0f : 1.0f / m_window;
    m_window = std::min(m_window, BLOCK_WINDOW_MAX);
    m_blocks_sent.insert(p);
}

void RemoteClient::SetBlockNotSent(v3s16 p) {
    std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
    std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
    m_nearest_unsent_d = 0;
    m_search_exhausted = false;
    m_search_waits_for_emerge = false;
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

f32 RemoteClient::lateAfter() const {
    return std::max(BLOCK_LATE_MIN, BLOCK_LATE_RTTS * m_link_rtt);
}

void RemoteClient::ageBlocksSending(f32 dtime) {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (!m_blocks_sending.empty())
        m_time_without_acknowledgement += dtime;
    f32 late = lateAfter();
    bool lost = false;
    for (auto &i : m_blocks_sending) {
        lost = lost || (i.second < late && i.second + dtime >= late);
        i.second += dtime;
    }
    // A round trip that stays higher (another route) becomes the link's own over BLOCK_BASE_RTT_MEMORY.
    if (m_base_rtt >= 0 && m_link_rtt > m_base_rtt)
        m_base_rtt += (m_link_rtt - m_base_rtt) * std::min(1.0f, dtime / BLOCK_BASE_RTT_MEMORY);
    m_since_window_cut += dtime;
    if ((lost || queueingNoLock() > 1) && m_since_window_cut >= std::max(m_link_rtt, 0.1f)) {
        m_window_threshold = std::max(m_window / 2, 1.0f);
        m_window = m_window_threshold;
        m_since_window_cut = 0;
    }
}

bool RemoteClient::acknowledgingNoLock() const {
    return m_acknowledged_any && m_time_without_acknowledgement < BLOCK_SLOT_TIMEOUT;
}

bool RemoteClient::acknowledging() {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    return acknowledgingNoLock();
}

u16 RemoteClient::blockWindow() {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (!acknowledgingNoLock())
        return 1;
    return (u16)std::max(m_window, 1.0f);
}

void RemoteClient::setLinkRTT(f32 rtt) {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    m_link_rtt = rtt;
    if (rtt >= 0 && (m_base_rtt < 0 || rtt < m_base_rtt))
        m_base_rtt = rtt;
}

int RemoteClient::queueingNoLock() const {
    if (m_link_rtt < 0 || m_base_rtt < 0)
        return 0;
    f32 queued = m_link_rtt - m_base_rtt * BLOCK_QUEUE_RTT_FACTOR;
    // On a fast link a queue of BLOCK_QUEUE_DELAY would be many round trips of the link: everything sent
    // after the blocks (a chat line, an answer) would wait behind them that long.
    f32 margin = std::min(BLOCK_QUEUE_DELAY, std::max(BLOCK_QUEUE_DELAY_MIN, m_base_rtt));
    return queued > 2 * margin ? 2 : queued > margin ? 1 : 0;
}

s16 RemoteClient::nearestUnsentD() {
    std::lock_guard<std::mutex> lock(m_sent_mutex);
    return m_nearest_unsent_d;
}

/*
    The server's window
*/

void ServerBlockWindow::update(u32 backlog, u32 in_flight, f32 seconds) {
    m_since_cut += seconds;
    u32 acknowledged = m_in_flight_after > in_flight ? m_in_flight_after - in_flight : 0;
    if (backlog > SERVER_BACKLOG_BYTES) {
        if (m_since_cut >= SERVER_WINDOW_CUT_SECONDS) {
            // From what is in flight: a window far above it holds nothing back.
            m_window = std::max(std::min(m_window, (f32)in_flight) / 2, SERVER_WINDOW_MIN);
            m_since_cut = 0;
        }
    } else if (backlog <= SERVER_BACKLOG_BYTES / 2 && m_limited && acknowledged > 0) {
        // The backlog is seen at once, not guessed from losses: the window may double each round trip
        // after a cut too, or a long round trip would take minutes to grow it back.
        m_window = std::min(m_window + (f32)acknowledged, SERVER_WINDOW_MAX);
    }
    m_in_flight_after = in_flight;
}

void ServerBlockWindow::sent(u32 in_flight, bool limited) {
    m_in_flight_after = in_flight;
    m_limited = limited;
}

u32 socketReceiveBacklog(int handle) {
#ifdef SO_MEMINFO
    u32 meminfo[SK_MEMINFO_VARS] = {0};
    socklen_t length = sizeof(meminfo);
    if (handle < 0 || getsockopt(handle, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0 ||
        length <= SK_MEMINFO_RMEM_ALLOC * sizeof(u32))
        return 0;
    return meminfo[SK_MEMINFO_RMEM_ALLOC];
#else
    (void)handle;
    return 0;
#endif
}

/*
    Sending
*/

BlockSender::BlockSender(std::mutex &world_mutex, Environment &environment, std::mutex &connection_mutex,
                         con::Connection &connection, std::map<u16, RemoteClient *> &clients,
                         BlockEmergeQueue &emerge_requests, EmergeThread &emerge_thread, ServerStats &stats)
    : m_world_mutex(world_mutex), m_environment(environment), m_connection_mutex(connection_mutex),
      m_connection(connection), m_clients(clients), m_emerge_requests(emerge_requests),
      m_emerge_thread(emerge_thread), m_stats(stats) {
    // The shells are computed here, before the server serves (some 14 ms): in the first walk they held
    // up the first player to join, and every datagram that came meanwhile.
    shellOffsets(0);
}

u32 BlockSender::SendBlockNoLock(u16 peer_id, MapBlock *block, u8 ver) {
    DSTACK("void Server::SendBlockNoLock(irr::u16, MapBlock*, irr::u8)");
    const std::string &s = m_block_data_cache.get(block, ver);
    SharedBuffer<u8> reply(2 + 6 + (u32)s.size());
    writeU16(&reply[0], TOCLIENT_BLOCK_DATA);
    writeV3S16(&reply[2], block->getPos());
    memcpy(&reply[8], s.data(), s.size());
    m_connection.Send(peer_id, CHANNEL_BLOCKS, reply, true);
    return reply.getSize();
}

void BlockSender::sendCounted(u16 peer_id, RemoteClient *client, MapBlock *block, s32 rate, double *share_used) {
    u32 bytes = SendBlockNoLock(peer_id, block, client->negotiated_version);
    if (rate > 0) {
        m_upload_budget -= bytes;
        if (share_used != nullptr)
            *share_used += bytes;
    }
    m_stats.blocks_sent++;
    client->SentBlock(block->getPos());
}

namespace {

// Either sending limit named in the configuration: both then act as fixed limits.
bool sendLimitsFixed() {
    for (const std::string &name : g_settings.getExplicitNames())
        if (name == "max_simultaneous_block_sends_per_client" || name == "max_simultaneous_block_sends_server_total")
            return true;
    return false;
}

// Adaptive: a client with no block in flight gets one even when the server's window is full, so that the
// window can never keep a client from being served (nor a player who just joined from the first block).
bool firstBlockDue(const BlockSendSettings &settings, RemoteClient *client) {
    return !settings.fixed_window && client->blocksSendingCount() == 0;
}

// What one client may leave unacknowledged at the transport (transport_bound for all peers) before it gets
// more blocks, among clients clients: at most its even share of half the transport's bound. Blocks alone
// then never reach that bound, and when other data takes the transport over it, a player who is being
// served is not the largest holder, whom the transport drops first.
u32 acknowledgingBound(u32 transport_bound, size_t clients) {
    return std::min<u32>(transport_bound / CLIENT_UNACKNOWLEDGED_SHARE,
                         transport_bound / (2 * std::max<size_t>(clients, 1)));
}
// The same for a client that is not acknowledging blocks.
u32 quietBound(u32 transport_bound, size_t clients) {
    return std::min(acknowledgingBound(transport_bound, clients), QUIET_CLIENT_UNACKNOWLEDGED_BYTES);
}

BlockSendSettings currentSendSettings() {
    BlockSendSettings settings;
    settings.fixed_window = sendLimitsFixed();
    settings.max_per_client = g_settings.getUInt16("max_simultaneous_block_sends_per_client");
    settings.full_send_after_building = g_settings.getFloat("full_block_send_enable_min_time_from_building");
    settings.max_send_distance = g_settings.getInt16("max_block_send_distance");
    settings.max_generate_distance = g_settings.getInt16("max_block_generate_distance");
    return settings;
}

} // namespace

void BlockSender::SendBlocks(float dtime) {
    DSTACK("void Server::SendBlocks(float)");
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    auto round_start = std::chrono::steady_clock::now();

    BlockSendSettings settings = currentSendSettings();

    // Fixed: the server-wide count of blocks holding slots. Adaptive: the same count against the server's
    // window, each client's window and the upload rate.
    s32 total_limit = settings.fixed_window ? g_settings.getInt32("max_simultaneous_block_sends_server_total")
                                            : INT_MAX;
    s32 total_sending = 0;
    for (auto &i : m_clients) {
        ASSERT(i.second->peer_id == i.first);
        total_sending += i.second->blocksHoldingSlotsCount();
        if (!settings.fixed_window) {
            con::Peer *peer = m_connection.GetPeerNoEx(i.first);
            i.second->setLinkRTT(peer == nullptr ? -1.0f : peer->avg_rtt);
        }
    }
    auto now = round_start;
    double elapsed = std::chrono::duration<double>(now - m_upload_refilled).count();
    if (!settings.fixed_window) {
        m_server_window.update(socketReceiveBacklog(m_connection.getSocket().GetHandle()), (u32)total_sending,
                               (f32)elapsed);
        total_limit = (s32)m_server_window.limit();
    }

    // With every server-wide slot taken nothing can be sent: the clients' clocks run on, the walks wait.
    bool slot_free = total_sending < total_limit;
    bool limited = !slot_free;
    bool budget_left = true;

    s32 rate = settings.fixed_window ? 0 : g_settings.getInt32("max_block_send_rate");
    if (rate > 0) {
        m_upload_budget = std::min(m_upload_budget + rate * elapsed, rate * UPLOAD_BURST_SECONDS);
        if (m_upload_budget <= 0)
            budget_left = false;
    }
    m_upload_refilled = now;

    std::vector<PrioritySortedBlockTransfer> &queue = m_queue;
    // A client not walked in this round: its clocks run on as a round's do.
    std::vector<PrioritySortedBlockTransfer> none;
    auto runClocks = [&](u16 peer_id, RemoteClient *client) {
        client->GetNextBlocks(*this, settings, m_environment.getPlayer(peer_id), dtime, none, false);
    };
    if (!m_walking && m_queue_next < queue.size()) {
        // The round before stopped at its time bound: its candidates go on in its order before any client
        // is walked again.
        for (auto &i : m_clients)
            if (i.second->negotiated_version != SER_FMT_VER_INVALID)
                runClocks(i.first, i.second);
    } else {
        u32 transport_bound = m_connection.getMaxOutgoingReliableBytes();
        u32 acknowledging_bound = acknowledgingBound(transport_bound, m_clients.size());
        u32 quiet_bound = quietBound(transport_bound, m_clients.size());

        if (!m_walking) {
            // Adaptive: what the transport may hold unacknowledged for each client before it gets no more.
            m_unacknowledged_bound.clear();
            queue.clear();
            m_walking = true;
            m_walk_next = 0;
        }
        // The walks of this round: from the client after the last one walked, until the time bound (one
        // client at least).
        u16 first_walked = m_walk_next;
        bool walked_any = false, walks_left = false;
        for (auto &i : m_clients) {
            RemoteClient *client = i.second;
            if (client->negotiated_version == SER_FMT_VER_INVALID)
                continue;
            if (!walks_left && i.first >= first_walked && walked_any &&
                std::chrono::steady_clock::now() - round_start >= m_round_time) {
                walks_left = true;
                m_walk_next = i.first;
            }
            if (i.first < first_walked || walks_left) {
                runClocks(i.first, client);
                continue;
            }
            con::Peer *peer = m_connection.GetPeerNoEx(i.first);
            if (peer == nullptr)
                continue; // gone; its deletion is queued
            if (!settings.fixed_window)
                m_unacknowledged_bound[i.first] = client->acknowledging() ? acknowledging_bound : quiet_bound;
            bool room = settings.fixed_window || peer->outgoingReliableBytes() < m_unacknowledged_bound[i.first];
            client->GetNextBlocks(*this, settings, m_environment.getPlayer(i.first), dtime, queue,
                                  budget_left && room && (slot_free || firstBlockDue(settings, client)));
            walked_any = true;
        }
        if (walks_left) {
            // Nothing is sent before every client has been walked: the blocks go nearest first over all.
            if (!settings.fixed_window)
                m_server_window.sent((u32)total_sending, limited);
            return;
        }
        m_walking = false;

        // Nearest first; the order among equal distances carries no meaning.
        std::stable_sort(queue.begin(), queue.end());

        // Under a rate bound every client with candidates first gets an equal share of the budget, then
        // what is left goes nearest first. Each client's blocks go in queue order either way.
        m_sent_bytes.clear();
        m_share = 0;
        if (rate > 0) {
            for (const PrioritySortedBlockTransfer &q : queue)
                m_sent_bytes[q.peer_id] = 0;
            m_share = m_sent_bytes.empty() ? 0 : m_upload_budget / m_sent_bytes.size();
        }
        m_queue_done.assign(queue.size(), false);
        m_queue_pass = rate > 0 ? 0 : 1;
        m_queue_next = 0;
    }

    std::vector<bool> &done = m_queue_done;
    bool sent_any = false;
    size_t stopped_at = queue.size();
    for (int pass = m_queue_pass; pass < 2 && stopped_at == queue.size(); pass++) {
        for (size_t n = pass == m_queue_pass ? m_queue_next : 0; n < queue.size(); n++) {
            const PrioritySortedBlockTransfer &q = queue[n];
            if (rate > 0 && m_upload_budget <= 0)
                break;
            if (done[n])
                continue;
            // A round that goes on where the one before stopped may meet a client that has left since.
            auto found = m_clients.find(q.peer_id);
            if (found == m_clients.end() || found->second->negotiated_version == SER_FMT_VER_INVALID)
                continue;
            RemoteClient *client = found->second;
            if (sent_any && std::chrono::steady_clock::now() - round_start >= m_round_time) {
                m_queue_pass = pass;
                stopped_at = n;
                break;
            }
            if (total_sending >= total_limit) {
                limited = true;
                if (settings.fixed_window)
                    break;
                if (!firstBlockDue(settings, client))
                    continue;
            }
            if (pass == 0 && m_sent_bytes[q.peer_id] >= m_share)
                continue;
            // A peer the transport has let go of (its deletion is queued) gets nothing more.
            con::Peer *peer = m_connection.GetPeerNoEx(q.peer_id);
            if (peer == nullptr)
                continue;
            auto bound = m_unacknowledged_bound.find(q.peer_id);
            if (bound != m_unacknowledged_bound.end() && peer->outgoingReliableBytes() >= bound->second)
                continue;
            done[n] = true;
            MapBlock *block;
            try {
                block = m_environment.getMap().getBlockNoCreate(q.pos);
            } catch (InvalidPositionException &e) {
                continue;
            }
            sendCounted(q.peer_id, client, block, rate, &m_sent_bytes[q.peer_id]);
            total_sending++;
            sent_any = true;
        }
    }
    m_queue_next = stopped_at;
    if (!settings.fixed_window)
        m_server_window.sent((u32)total_sending, limited);
}

void BlockSender::sendFirstBlocks(const std::vector<u16> &peer_ids) {
    DSTACK("void BlockSender::sendFirstBlocks(const std::vector<u16>&)");
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    BlockSendSettings settings = currentSendSettings();
    if (settings.fixed_window)
        return;
    s32 rate = g_settings.getInt32("max_block_send_rate");
    u32 quiet_bound = quietBound(m_connection.getMaxOutgoingReliableBytes(), m_clients.size());
    std::vector<PrioritySortedBlockTransfer> candidates;
    for (u16 peer_id : peer_ids) {
        if (rate > 0 && m_upload_budget <= 0)
            return;
        auto found = m_clients.find(peer_id);
        if (found == m_clients.end() || found->second->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        RemoteClient *client = found->second;
        con::Peer *peer = m_connection.GetPeerNoEx(peer_id);
        // What a round would send it: nothing while a block is in flight, or while the transport holds
        // more for it than a client that has acknowledged nothing may leave unacknowledged.
        if (peer == nullptr || client->blocksSendingCount() != 0 || peer->outgoingReliableBytes() >= quiet_bound)
            continue;
        candidates.clear();
        // No time passes here: the clocks run in the rounds.
        client->GetNextBlocks(*this, settings, m_environment.getPlayer(peer_id), 0, candidates, true);
        if (candidates.empty())
            continue;
        // The walk's first choice is its nearest block.
        MapBlock *block = m_environment.getMap().getBlockNoCreateNoEx(candidates.front().pos);
        if (block == nullptr)
            continue;
        sendCounted(peer_id, client, block, rate, nullptr);
    }
}

void BlockSender::ageBlocksInFlight(float dtime) {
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

const std::vector<v3s16> &shellOffsets(s16 d) {
    static const std::vector<std::vector<v3s16>> shells = [] {
        std::vector<std::vector<v3s16>> v(BLOCK_SEARCH_DISTANCE_MAX + 1);
        for (s16 d = 0; d <= BLOCK_SEARCH_DISTANCE_MAX; d++) {
            std::list<v3s16> list;
            getFacePositions(list, (u16)d);
            v[d].assign(list.begin(), list.end());
        }
        return v;
    }();
    ASSERT(d >= 0 && d <= BLOCK_SEARCH_DISTANCE_MAX);
    return shells[d];
}

namespace {

// The search's view of one client and, through the sender, of the map; the caller holds the world mutex
// and both of the client's mutexes.
struct ClientSearchContext {
    u16 peer_id;
    const std::map<v3s16, f32> &sending_blocks;
    const BlockPosSet &sent_blocks;
    BlockSender &sender;

    bool emerged = false; // the walk met a block to emerge, the first at first_emerged
    v3s16 first_emerged = v3s16(0, 0, 0);

    bool inFlight(v3s16 p) const { return sending_blocks.find(p) != sending_blocks.end(); }
    bool sent(v3s16 p) const { return sent_blocks.contains(p); }
    BlockPresence presence(v3s16 p) const { return sender.presence(p); }
    void emerge(v3s16 p, bool generate) {
        if (!emerged)
            first_emerged = p;
        emerged = true;
        sender.emerge(peer_id, p, generate);
    }
};

} // namespace

BlockPresence BlockSender::presence(v3s16 p) {
    MapBlock *block = m_environment.getMap().getBlockNoCreateNoEx(p);
    if (block == nullptr)
        return BlockPresence::ABSENT;
    return block->isDummy() ? BlockPresence::DUMMY : BlockPresence::LOADED;
}

bool BlockSender::emergeOpen(u16 peer_id) {
    return m_emerge_requests.peerItemCount(peer_id) != 0;
}

void BlockSender::emerge(u16 peer_id, v3s16 p, bool generate) {
    // At most one open emerge request per client.
    if (!emergeOpen(peer_id)) {
        m_emerge_requests.addBlock(peer_id, p, generate ? 0 : BLOCK_EMERGE_FLAG_FROMDISK);
        m_emerge_thread.trigger();
    }
}

void RemoteClient::GetNextBlocks(BlockSender &sender, const BlockSendSettings &settings, Player *player,
                                 f32 dtime, std::vector<PrioritySortedBlockTransfer> &dest, bool walk) {
    DSTACK("void RemoteClient::GetNextBlocks(Server*, float, core::array<PrioritySortedBlockTransfer>&)");
    {
        std::lock_guard<std::mutex> lock(m_sent_mutex);
        m_unsent_reset_timer += dtime;
    }

    u16 maximum_simultaneous_block_sends = settings.fixed_window ? settings.max_per_client : blockWindow();
    if (blocksSendingCount() >= maximum_simultaneous_block_sends)
        return;

    if (player == nullptr)
        return;
    v3s16 center = getNodeBlockPos(floatToInt(player->getPosition()));

    s16 d_start;
    bool exhausted, waits_for_emerge;
    v3s16 resume_at;
    {
        std::lock_guard<std::mutex> lock(m_sent_mutex);
        if (center != m_last_center_block) {
            m_nearest_unsent_d = 0;
            m_last_center_block = center;
            m_search_exhausted = false;
            m_search_waits_for_emerge = false;
        }
        if (m_unsent_reset_timer > 5.0) {
            m_unsent_reset_timer = 0;
            m_nearest_unsent_d = 0;
            m_search_exhausted = false;
            m_search_waits_for_emerge = false;
        }
        d_start = m_nearest_unsent_d;
        exhausted = m_search_exhausted;
        waits_for_emerge = m_search_waits_for_emerge;
        resume_at = m_search_resume_at;
    }

    u16 maximum_simultaneous_block_sends_setting = maximum_simultaneous_block_sends;
    {
        f32 time_since_building = m_time_since_building.get() + dtime;
        m_time_since_building.set(time_since_building);
        if (time_since_building < settings.full_send_after_building)
            maximum_simultaneous_block_sends_setting = 0;
    }

    u32 num_blocks_selected = blocksSendingCount();

    // Only the walk is bounded: the generate rule below takes the configured distance, so that a large one
    // still generates everything inside the shells that are walked.
    s16 d_max = std::min(settings.max_send_distance, BLOCK_SEARCH_DISTANCE_MAX);
    s16 d_max_gen = settings.max_generate_distance;
    // A client that has everything in reach is not walked again on every round (at a hundred such
    // clients that was all the server thread did). One whose latest walk chose nothing and met only blocks
    // to emerge waits for its emerge request, then walks on from that block to the next one to emerge:
    // walks of every shell at every such client on every round held the server thread (and every message
    // behind it) and the world mutex that the emerge thread needed to end the wait.
    if (!walk || d_max < d_start || exhausted || (waits_for_emerge && sender.emergeOpen(peer_id)))
        return;

    BlockSearch search;
    search.center = center;
    search.d_start = d_start;
    search.d_max = d_max;
    search.d_max_gen = d_max_gen;
    search.limit_near = maximum_simultaneous_block_sends;
    search.limit_far = maximum_simultaneous_block_sends_setting;
    search.selected = num_blocks_selected;
    v3s16 from_center = resume_at - center;
    search.resume = waits_for_emerge &&
                    std::max({abs(from_center.X), abs(from_center.Y), abs(from_center.Z)}) == d_start;
    search.resume_at = resume_at;

    // Both held over the walk, so that a reset by another thread comes before or after it as a whole.
    std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
    std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
    ClientSearchContext context{peer_id, m_blocks_sending, m_blocks_sent, sender};
    size_t candidates_before = dest.size();
    s32 new_nearest_unsent_d = searchBlocks(search, context, peer_id, dest);
    if (new_nearest_unsent_d != -1)
        m_nearest_unsent_d = (s16)new_nearest_unsent_d;
    // Only a walk of every shell counts: with the far limit at 0 (building) the far shells were not seen.
    // One that chose nothing below its limit saw every shell too.
    bool every_shell = search.limit_far == search.limit_near;
    m_search_exhausted = new_nearest_unsent_d == -1 && every_shell;
    m_search_waits_for_emerge = context.emerged && every_shell && dest.size() == candidates_before &&
                                search.selected < search.limit_far;
    m_search_resume_at = context.first_emerged;
}
