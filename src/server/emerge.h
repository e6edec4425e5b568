// The queue of blocks that clients should see but that are not in memory, and the thread that loads or
// generates them.
//
// Thread safety: the queue's m_mutex is a leaf lock (the server thread adds and counts, the emerge thread
// takes). The emerge thread holds its host's world mutex, then its files mutex, for its map work and, after
// releasing them, has the host mark the changed blocks for the clients (the host's connection mutex); it
// never holds the world and connection mutexes together.
#pragma once

#include <list>
#include <map>
#include <mutex>

#include "common/types.h"
#include "common/utility.h"
#include "server/simplethread.h"

class MapBlock;
class ServerMap;

// Flag of a requesting peer: the block may only be loaded, not generated.
#define BLOCK_EMERGE_FLAG_FROMDISK (1 << 0)

struct QueuedBlockEmerge {
    v3s16 pos;
    // The peers that asked for it, with their flags.
    std::map<u16, u8> peer_ids;
};

class BlockEmergeQueue {
public:
    BlockEmergeQueue() = default;
    // Deletes every queued request.
    ~BlockEmergeQueue();
    BlockEmergeQueue(const BlockEmergeQueue &) = delete;
    BlockEmergeQueue &operator=(const BlockEmergeQueue &) = delete;

    // With a peer id other than 0 and a request for pos already queued, sets that peer's flags in it;
    // otherwise appends a new request (listing the peer unless its id is 0).
    void addBlock(u16 peer_id, v3s16 pos, u8 flags);
    // The oldest request, unlinked (the caller owns it), or null when the queue is empty.
    QueuedBlockEmerge *pop();
    // The number of queued requests that list peer_id.
    u32 peerItemCount(u16 peer_id);
    u32 size();

private:
    std::list<QueuedBlockEmerge *> m_queue; // owned, oldest first
    // The number of queued requests that list each peer (none at 0): the block search asks at every block
    // it would emerge, and walking the queue for it took much of a round at a few hundred clients.
    std::map<u16, u32> m_peer_items;
    std::mutex m_mutex; // guards m_queue and m_peer_items
};

// What the emerge thread needs of the server that runs it, and nothing more.
class EmergeHost {
public:
    virtual ~EmergeHost() = default;
    // Held around all of the thread's map work.
    virtual std::mutex &worldMutex() = 0;
    // Held after worldMutex() around the same work: the map's files, which the host may write to without
    // worldMutex().
    virtual std::mutex &filesMutex() = 0;
    // The world's map when it loads and generates blocks, else null; called with worldMutex() held.
    virtual ServerMap *emergingMap() = 0;
    // Settles the water pressure of block, adding what it changed to modified_blocks and its sources to the
    // active water; called with worldMutex() held.
    virtual void settleWaterPressure(MapBlock *block, std::map<v3s16, MapBlock *> &modified_blocks) = 0;
    // Has every client fetch blocks again; called without worldMutex() held.
    virtual void markBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks) = 0;
    // A request is done (its block loaded, generated or found missing) and out of the queue: a client's
    // walk that waits for it may go on now rather than when the host next wakes; called without
    // worldMutex() held.
    virtual void emergeDone() = 0;
};

class EmergeThread : public SimpleThread {
public:
    EmergeThread(BlockEmergeQueue &queue, EmergeHost &host) : m_queue(queue), m_host(host) {}
    // Sets the run flag and starts the thread when it is not running. A thread that has found the queue
    // empty and is ending is waited for and started again, so that a request queued just before the call
    // is never left waiting for the next trigger.
    void trigger();

protected:
    // Takes requests until the queue is empty or the run flag is cleared.
    void Thread() override;

private:
    BlockEmergeQueue &m_queue;
    EmergeHost &m_host;
    // Set by the thread when it has seen the queue empty and will end; guarded by m_trigger_mutex, which
    // orders that decision against trigger() (taken before the run-flag and thread mutexes, never with
    // the host's mutexes held by the thread).
    bool m_ending = false;
    std::mutex m_trigger_mutex;
};
