// The emerge queue, and the emerge thread's body.
#include "server/emerge.h"

#include <cstdlib>
#include <unistd.h>

#include "common/debug.h"
#include "world/map.h"

BlockEmergeQueue::~BlockEmergeQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list holds raw pointers, which clear() would drop without freeing.
    for (QueuedBlockEmerge *q : m_queue)
        delete q;
    m_queue.clear();
    m_peer_items.clear();
}

void BlockEmergeQueue::addBlock(u16 peer_id, v3s16 pos, u8 flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Peer 0 skips the search and always appends, so a position can be queued more than once.
    if (peer_id != 0) {
        for (QueuedBlockEmerge *q : m_queue) {
            if (q->pos == pos) {
                // emplace leaves an existing entry alone and reports false, so the count rises
                // only when the peer is new to this request. If peer 5 asks twice for one
                // position, its count stays 1 and the second flags replace the first.
                if (q->peer_ids.emplace(peer_id, flags).second)
                    m_peer_items[peer_id]++;
                else
                    q->peer_ids[peer_id] = flags;
                return;
            }
        }
    }
    QueuedBlockEmerge *q = new QueuedBlockEmerge;
    q->pos = pos;
    if (peer_id != 0) {
        q->peer_ids[peer_id] = flags;
        m_peer_items[peer_id]++;
    }
    m_queue.push_back(q);
}

QueuedBlockEmerge *BlockEmergeQueue::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty())
        return nullptr;
    QueuedBlockEmerge *q = m_queue.front();
    m_queue.pop_front();
    for (const auto &i : q->peer_ids) {
        // The lookup needs no check, since addBlock counted each peer it listed. The count drops
        // here, at the taking, so a peer may queue another request while this one is still being
        // worked on.
        auto count = m_peer_items.find(i.first);
        if (--count->second == 0)
            m_peer_items.erase(count);
    }
    return q;
}

u32 BlockEmergeQueue::peerItemCount(u16 peer_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // find, unlike operator[], adds no zero entry for a peer that has nothing queued.
    auto count = m_peer_items.find(peer_id);
    return count == m_peer_items.end() ? 0 : count->second;
}

u32 BlockEmergeQueue::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return (u32)m_queue.size();
}

void EmergeThread::trigger() {
    std::lock_guard<std::mutex> lock(m_trigger_mutex);
    setRun(true);
    if (m_ending) {
        // The body has decided to end and holds no lock any more: let it finish, then start anew.
        wait();
        m_ending = false;
    }
    if (!isRunning())
        start();
}

void EmergeThread::Thread() {
    DSTACK("virtual void* EmergeThread::Thread()");
    try {
        while (getRun()) {
            SharedPtr<QueuedBlockEmerge> q(m_queue.pop());
            if (q == nullptr) {
                std::lock_guard<std::mutex> lock(m_trigger_mutex);
                // A request may have come since: take it rather than end past a trigger that saw the
                // thread running.
                if (m_queue.size() != 0)
                    continue;
                // Set under the trigger mutex, so a later trigger() sees it and starts the thread
                // again.
                m_ending = true;
                break;
            }

            // Generation is allowed when any requesting peer allows it; a request without peers only loads.
            bool only_from_disk = true;
            // One peer without the flag is enough: flags of 1 from one peer and 0 from another
            // allow generation.
            for (const auto &i : q->peer_ids)
                if (!(i.second & BLOCK_EMERGE_FLAG_FROMDISK))
                    only_from_disk = false;

            std::map<v3s16, MapBlock *> changed_blocks;
            std::map<v3s16, MapBlock *> lighting_invalidated_blocks;
            std::map<v3s16, MapBlock *> modified_blocks;
            bool got_block = true;
            MapBlock *block = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_host.worldMutex());
                std::lock_guard<std::mutex> files_lock(m_host.filesMutex());
                ServerMap *servermap = m_host.emergingMap();
                if (servermap == nullptr)
                    continue;
                try {
                    block = servermap->emergeBlock(q->pos, only_from_disk, changed_blocks,
                                                   lighting_invalidated_blocks);
                    if (block->isDummy()) {
                        got_block = false;
                    } else {
                        m_host.settleWaterPressure(block, modified_blocks);
                        for (auto &i : changed_blocks)
                            m_host.settleWaterPressure(i.second, modified_blocks);
                        // Blocks that settling the water left alone must be in the map too, or
                        // clients would not be told to fetch them again.
                        for (auto &i : changed_blocks)
                            modified_blocks[i.first] = i.second;
                        servermap->updateLighting(lighting_invalidated_blocks, modified_blocks);
                    }
                } catch (InvalidPositionException &e) {
                    got_block = false;
                }
                // The lighting update is skipped on this path, so nothing may be waiting for it.
                if (!got_block)
                    ASSERT(lighting_invalidated_blocks.size() == 0);
            }

            // The requested block goes in even if emergeBlock did not list it as changed.
            if (got_block)
                modified_blocks[block->getPos()] = block;
            // Both map locks are released by now, as markBlocksNotSent requires.
            if (!modified_blocks.empty())
                m_host.markBlocksNotSent(modified_blocks);
            m_host.emergeDone();
        }
    } catch (std::exception &e) {
        dstream << std::endl
                << getTimestamp() << ": An unhandled exception occurred: " << e.what() << std::endl;
        // Ends the whole process without running destructors or exit handlers; std::endl has
        // already flushed the message.
        _exit(EXIT_FAILURE);
    }
}
