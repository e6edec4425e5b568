// Block sending: which blocks go to which client, nearest first, and each client's record of what it has.
#include "server/server.h"

#include <sstream>

#include "common/debug.h"

/*
    Per-client bookkeeping
*/

void RemoteClient::SentBlock(v3s16 p) {
    std::lock_guard<std::mutex> lock(m_sending_mutex);
    if (m_blocks_sending.size() > 15)
        dstream << "RemoteClient::SentBlock(): "
                << "m_blocks_sending.size()=" << m_blocks_sending.size() << std::endl;
    if (m_blocks_sending.find(p) == m_blocks_sending.end())
        m_blocks_sending[p] = 0.0;
    else
        dstream << "RemoteClient::SentBlock(): Sent block already in m_blocks_sending" << std::endl;
}

void RemoteClient::GotBlock(v3s16 p) {
    std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
    std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
    auto i = m_blocks_sending.find(p);
    if (i != m_blocks_sending.end())
        m_blocks_sending.erase(i);
    else
        dstream << "RemoteClient::GotBlock(): Didn't find in m_blocks_sending" << std::endl;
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

// Minimal until the block search lands: no block is chosen, so nothing is sent. To be filled in: under
// m_world_mutex collect every negotiated client's candidates (GetNextBlocks), sort them by priority, and
// under m_connection_mutex send them within max_simultaneous_block_sends_server_total.
void Server::SendBlocks(float dtime) {}

// Minimal until the block search lands: chooses nothing.
void RemoteClient::GetNextBlocks(Server *server, f32 dtime, std::vector<PrioritySortedBlockTransfer> &dest) {}
