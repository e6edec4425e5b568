// What operators ask of the running server: the sampled figures, chat from the server, disconnecting
// clients, a save pass on demand, and the refusal of joins (the join gate and max_players).
#include <chrono>
#include <sstream>

#include "common/debug.h"
#include "common/logthrottle.h"
#include "common/settings.h"
#include "net/packet.h"
#include "server/server.h"

namespace {

// Seconds of world time between two samples of the world's gauges.
const float STATS_SAMPLE_INTERVAL = 1.0f;

} // namespace

// Takes the address a byte at a time from the top, so 0x7f000001 reads 127.0.0.1.
// disconnectClients compares this exact text, so an address given with leading zeros matches no
// client.
std::string ipText(const Address &address) {
    u32 a = address.getAddress();
    std::ostringstream os;
    os << ((a >> 24) & 0xff) << "." << ((a >> 16) & 0xff) << "." << ((a >> 8) & 0xff) << "." << (a & 0xff);
    return os.str();
}

void Server::sampleStats(float dtime) {
    m_stats_timer -= dtime;
    if (m_stats_timer > 0)
        return;
    // The countdown restarts from the full interval and drops the overshoot: with a dtime of 0.3
    // every fourth call samples, 1.2 seconds apart.
    m_stats_timer = STATS_SAMPLE_INTERVAL;

    // The world and connection locks are taken one after the other, not nested, and the counts
    // pass through locals, so each lock is held only for its own walk.
    u32 sectors = 0, blocks = 0;
    u64 generated = 0;
    {
        std::lock_guard<std::mutex> lock(m_world_mutex);
        Map &map = m_environment.getMap();
        map.countLoaded(sectors, blocks);
        // The cast is valid only for a server map; with another map type the generated count stays
        // 0.
        if (map.mapType() == MAPTYPE_SERVER)
            generated = static_cast<ServerMap &>(map).m_blocks_generated;
    }
    u32 peers = 0, players = 0;
    {
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        for (auto &i : m_clients) {
            peers++;
            if (i.second->negotiated_version != SER_FMT_VER_INVALID)
                players++;
        }
    }
    m_stats.sectors_loaded = sectors;
    m_stats.blocks_loaded = blocks;
    m_stats.blocks_generated = generated;
    m_stats.peers = peers;
    m_stats.players = players;
    m_stats.emerge_queue_length = m_emerge_requests.size();
    m_stats.time_of_day = m_time_of_day.get();
    m_stats.uptime_ms = (u64)(m_uptime.get() * 1000.0);
}

void Server::broadcastChat(const std::wstring &text) {
    // BroadcastChatMessage walks the clients without locking, so the lock is taken here. The mutex
    // is not recursive: a caller that already holds it must use BroadcastChatMessage directly.
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    BroadcastChatMessage(text);
}

void Server::disconnectPeer(u16 peer_id, const std::wstring &reason) {
    if (!reason.empty())
        SendChatMessage(peer_id, reason);
    // The transport's own goodbye, then the peer is forgotten (its client goes with the peer change).
    SharedBuffer<u8> disco(2);
    writeU8(&disco[0], con::TYPE_CONTROL);
    writeU8(&disco[1], con::CONTROLTYPE_DISCO);
    // If the transport no longer knows the peer, the rest of the goodbye is skipped, but
    // deletePeer below still runs.
    try {
        // What was held for the peer goes ahead of the goodbye, as it would have.
        releaseHeld(peer_id);
        m_connection.SendAsPacket(peer_id, 0, disco, false);
    } catch (con::PeerNotFoundException &e) {
    }
    m_connection.deletePeer(peer_id, false);
}

u32 Server::disconnectClients(const std::string &name, const std::string &ip, const std::wstring &reason) {
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    // The ids are gathered first, so that no peer is disconnected while m_clients is being walked.
    std::list<u16> matching;
    for (auto &i : m_clients) {
        Player *player = m_environment.getPlayer(i.first);
        con::Peer *peer = m_connection.GetPeerNoEx(i.first);
        // An empty name or address matches nobody, so two empty ones disconnect no one. With both
        // given, a client that matches either one goes.
        bool by_name = !name.empty() && player != nullptr && name == player->getName();
        bool by_ip = !ip.empty() && peer != nullptr && ip == ipText(peer->address);
        if (by_name || by_ip)
            matching.push_back(i.first);
    }
    for (u16 peer_id : matching)
        disconnectPeer(peer_id, reason);
    return (u32)matching.size();
}

std::string Server::saveNow() {
    std::lock_guard<std::mutex> lock(m_world_mutex);
    std::lock_guard<std::mutex> files_lock(m_files_mutex);
    // The clock starts once both locks are held, so the recorded duration leaves out the wait for
    // them.
    auto save_start = std::chrono::steady_clock::now();
    try {
        m_environment.getMap().save(true);
    } catch (std::exception &e) {
        m_stats.noteSavePass(save_start, true);
        return e.what();
    }
    m_stats.noteSavePass(save_start, false);
    return "";
}

void Server::setJoinGate(JoinGate *gate) {
    // handleInit reaches refuseJoin with both locks held, so the gate cannot change in the middle
    // of a join. Null turns the gate off.
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    m_join_gate = gate;
}

bool Server::refuseJoin(u16 peer_id, const std::string &name) {
    con::Peer *peer = m_connection.GetPeerNoEx(peer_id);
    if (peer == nullptr)
        return false;
    std::string reason;
    // The gate is asked first, and its reason wins over a full server. A missing or zero
    // max_players sets no limit.
    if (m_join_gate != nullptr)
        reason = m_join_gate->joinRefusal(name, peer->address);
    s32 max_players = g_settings.exists("max_players") ? g_settings.getInt32("max_players") : 0;
    if (reason.empty() && max_players > 0) {
        // A place is taken from a valid INIT on, not from INIT2: with max_players 2, one client
        // playing and one between the two messages, a third is refused. The asking peer has its
        // own pending version already, so it is left out by id.
        s32 others = 0;
        for (auto &i : m_clients)
            if (i.first != peer_id && i.second->pending_version != SER_FMT_VER_INVALID)
                others++;
        if (others >= max_players)
            reason = "the server is full";
    }
    if (reason.empty())
        return false;
    m_stats.joins_refused++;
    std::ostringstream line;
    // The address is printed while the peer still exists, because disconnectPeer below lets go of
    // it.
    peer->address.print(&line);
    if (log_allowed("Server: Refused a join", dout_server))
        dout_server << getTimestamp() << ": Server: Refused the join of \"" << escapeForLog(name)
                    << "\" from " << line.str() << ": " << reason << std::endl;
    // The empty text sends no chat line to the peer; the reason goes only to the log.
    disconnectPeer(peer_id, L"");
    return true;
}
