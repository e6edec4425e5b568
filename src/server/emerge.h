// The queue of blocks that clients should see but that are not in memory, and the thread that loads or
// generates them.
//
// Thread safety: the queue's m_mutex is a leaf lock (the server thread adds and counts, the emerge thread
// takes). The emerge thread takes the server's m_world_mutex for its map work and, after releasing it,
// m_connection_mutex to mark changed blocks for the clients; it never holds both.
#pragma once

#include <list>
#include <map>
#include <mutex>

#include "common/types.h"
#include "common/utility.h"
#include "server/simplethread.h"

class Server;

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
    std::mutex m_mutex;                     // guards m_queue
};

class EmergeThread : public SimpleThread {
public:
    explicit EmergeThread(Server *server) : m_server(server) {}
    // Sets the run flag and starts the thread when it is not running. A thread that has found the queue
    // empty and is ending is waited for and started again, so that a request queued just before the call
    // is never left waiting for the next trigger.
    void trigger();

protected:
    // Takes requests until the queue is empty or the run flag is cleared.
    void Thread() override;

private:
    Server *m_server;
    // Set by the thread when it has seen the queue empty and will end; guarded by m_trigger_mutex, which
    // orders that decision against trigger() (taken before the run-flag and thread mutexes, never with
    // a server mutex held by the thread).
    bool m_ending = false;
    std::mutex m_trigger_mutex;
};
