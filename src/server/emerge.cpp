// The emerge queue, and the emerge thread's body.
#include "server/emerge.h"

#include "common/debug.h"
#include "server/server.h"

BlockEmergeQueue::~BlockEmergeQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (QueuedBlockEmerge *q : m_queue)
        delete q;
    m_queue.clear();
}

void BlockEmergeQueue::addBlock(u16 peer_id, v3s16 pos, u8 flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (peer_id != 0) {
        for (QueuedBlockEmerge *q : m_queue) {
            if (q->pos == pos) {
                q->peer_ids[peer_id] = flags;
                return;
            }
        }
    }
    QueuedBlockEmerge *q = new QueuedBlockEmerge;
    q->pos = pos;
    if (peer_id != 0)
        q->peer_ids[peer_id] = flags;
    m_queue.push_back(q);
}

QueuedBlockEmerge *BlockEmergeQueue::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty())
        return nullptr;
    QueuedBlockEmerge *q = m_queue.front();
    m_queue.pop_front();
    return q;
}

u32 BlockEmergeQueue::peerItemCount(u16 peer_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    u32 count = 0;
    for (QueuedBlockEmerge *q : m_queue)
        if (q->peer_ids.find(peer_id) != q->peer_ids.end())
            count++;
    return count;
}

u32 BlockEmergeQueue::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return (u32)m_queue.size();
}

// Minimal body until block emerging lands: takes the requests and drops them. The block search asks
// again (at most one open request per client), so nothing is lost by dropping. To be filled in with
// ServerMap::emergeBlock, water pressure, relighting and SetBlocksNotSent for every client.
void EmergeThread::Thread() {
    DSTACK("virtual void* EmergeThread::Thread()");
    while (getRun()) {
        SharedPtr<QueuedBlockEmerge> q(m_server->m_emerge_requests.pop());
        if (q == nullptr)
            break;
    }
}
