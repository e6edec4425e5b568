// Block sending: the BlockSender, which has every client choose the blocks it lacks and sends them; the
// block search, the shells around a client's block in their fixed order and the walk over them that picks
// the blocks to send and the block to emerge.
#pragma once

#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "mapgen/sectorgen.h"
#include "net/connection.h"
#include "server/blockdatacache.h"
#include "server/emerge.h"
#include "server/environment.h"
#include "server/serverstats.h"
#include "server/sessions.h"

// The most (block, version) pairs whose serialized data block sending keeps: about 14 KB each.
const size_t BLOCK_DATA_CACHE_CAPACITY = 1024;

// The farthest shell the search walks, whatever the configuration says. A shell of distance d holds
// 24 d^2 + 2 blocks and, once everything near is sent, every search walks all shells up to the limit,
// about 8 d^3 positions: at this bound that is some 260 000 per step and client; at a configured
// distance of thousands it would stall the server thread for good and fill the memory with offsets.
const s16 BLOCK_SEARCH_DISTANCE_MAX = 32;

// The longest one round of sending (SendBlocks) runs before it goes on where it stopped in the next round:
// a chat line or an acknowledgement that arrives meanwhile waits at most about that long.
const std::chrono::microseconds SEND_ROUND_TIME(1000);

// Under max_block_send_rate the budget saves up for at most this many seconds of sending.
const double UPLOAD_BURST_SECONDS = 0.02;
// A client gets no new blocks while the transport holds more than this share (1/n) of its bound on
// unacknowledged data for it, nor more than its even share of half that bound among all clients.
const u32 CLIENT_UNACKNOWLEDGED_SHARE = 16;
// A client that is not acknowledging blocks (RemoteClient::acknowledging) gets no new blocks while the
// transport holds more than this for it: blocks taken back from it and sent again cannot pile up there.
const u32 QUIET_CLIENT_UNACKNOWLEDGED_BYTES = 32 * 1024;

// The server's own window of blocks in flight under the adaptive pacing, over all clients together. When
// the server cannot keep up with what comes in, datagrams queue at its socket (acknowledgements and
// GOTBLOCKS of the blocks in flight, and every other client's messages behind them: a chat line, a
// handshake); more blocks in flight then only lengthen that queue. So the window follows the socket's
// receive backlog: while it is above SERVER_BACKLOG_BYTES the window halves (at most once per
// SERVER_WINDOW_CUT_SECONDS), and while it is below half of that and the window is what holds blocks back,
// the window grows by the blocks acknowledged (doubling each round trip). It stays within
// SERVER_WINDOW_MIN..SERVER_WINDOW_MAX.
// Blocks go to the nearest candidates of all clients first, so a newly joined player's first blocks come
// before everyone's far ones.
const u32 SERVER_BACKLOG_BYTES = 256 * 1024;
const f32 SERVER_WINDOW_CUT_SECONDS = 0.01f;
const f32 SERVER_WINDOW_START = 64.0f;
const f32 SERVER_WINDOW_MIN = 8.0f;
const f32 SERVER_WINDOW_MAX = 65536.0f;

class ServerBlockWindow {
public:
    // One round of sending: backlog is what the socket holds received and not read yet (bytes), in_flight
    // the blocks now holding slots, seconds the time since the round before.
    void update(u32 backlog, u32 in_flight, f32 seconds);
    // The round sent blocks up to in_flight, and whether it stopped at the window.
    void sent(u32 in_flight, bool limited);
    // The most blocks in flight the round may reach.
    u32 limit() const { return (u32)m_window; }

private:
    f32 m_window = SERVER_WINDOW_START;
    f32 m_since_cut = SERVER_WINDOW_CUT_SECONDS;
    u32 m_in_flight_after = 0; // the blocks in flight when the round before ended
    bool m_limited = false;    // the round before stopped at the window
};

// The bytes the socket of handle holds received and not yet read (the kernel's count, datagrams and their
// bookkeeping); 0 when the system cannot tell (not a socket, another system).
u32 socketReceiveBacklog(int handle);

// The offsets of the shell of distance d (0..BLOCK_SEARCH_DISTANCE_MAX) in search order, the order of
// getFacePositions. All shells are computed at the first call (the BlockSender's construction makes it);
// safe to call from any thread.
const std::vector<v3s16> &shellOffsets(s16 d);

// What the map holds at a block position, as far as the search cares.
enum class BlockPresence { ABSENT, DUMMY, LOADED };

// One client's search: walk the shells d_start..d_max around center.
struct BlockSearch {
    v3s16 center;
    s16 d_start = 0;
    s16 d_max = 0;      // at most BLOCK_SEARCH_DISTANCE_MAX
    s16 d_max_gen = 0;  // the generate rule's distance
    u16 limit_near = 0; // the most blocks selected (with those in flight) in shells 0 and 1
    u16 limit_far = 0;  // the same from shell 2 on
    u32 selected = 0;   // blocks already in flight
    // Resuming a walk that chose nothing and met only blocks to emerge, the first at resume_at (in shell
    // d_start): nothing before it was to send or to emerge then, so the walk starts there, and it ends at
    // the first block it emerges.
    bool resume = false;
    v3s16 resume_at;
};

// Walks the shells of search and appends the chosen blocks to dest (shell distance as priority). Context
// answers inFlight(p), sent(p) and presence(p), and takes emerge(p, generate) for every unsent block that
// is missing or a placeholder. Returns the nearest shell with an unsent block, or -1 when none was met.
template <typename Context>
s32 searchBlocks(const BlockSearch &search, Context &context, u16 peer_id,
                 std::vector<PrioritySortedBlockTransfer> &dest) {
    s32 new_nearest_unsent_d = -1;
    u32 selected = search.selected;
    bool skipping = search.resume;
    for (s16 d = search.d_start; d <= search.d_max; d++, skipping = false) {
        u16 limit = d < 2 ? search.limit_near : search.limit_far;
        for (const v3s16 &offset : shellOffsets(d)) {
            if (selected >= limit)
                return new_nearest_unsent_d;
            v3s16 p = search.center + offset;
            if (skipping && p != search.resume_at)
                continue;
            skipping = false;
            if (context.inFlight(p))
                continue;
            if (isOverGenerationLimit(p.X) || isOverGenerationLimit(p.Y) || isOverGenerationLimit(p.Z))
                continue;
            if (context.sent(p))
                continue;

            bool generate = abs(p.Y - search.center.Y) <= search.d_max_gen / 2 && d <= search.d_max_gen;
            BlockPresence presence = context.presence(p);
            if (!generate && presence == BlockPresence::DUMMY)
                continue;

            if (new_nearest_unsent_d == -1 || d < new_nearest_unsent_d)
                new_nearest_unsent_d = d;

            if (presence != BlockPresence::LOADED) {
                context.emerge(p, generate);
                if (search.resume)
                    return new_nearest_unsent_d;
                continue;
            }
            dest.push_back(PrioritySortedBlockTransfer((f32)d, p, peer_id));
            selected++;
        }
    }
    return new_nearest_unsent_d;
}

// Sends the blocks the clients lack, nearest first, within each client's window and the upload rate, and
// ages the blocks in flight. It sees the server only through the references it is given: the world mutex
// and the environment (the map it sends from, the players whose positions centre the searches), the
// connection mutex, the connection and the clients, the emerge queue and thread, and the figures.
//
// Thread safety: server thread only. The block data cache and the upload budget are guarded by the world
// mutex; the lock order is the server's (server.h).
class BlockSender {
public:
    // The references are the server's, which outlives the sender; none is used before the first call.
    BlockSender(std::mutex &world_mutex, Environment &environment, std::mutex &connection_mutex,
                con::Connection &connection, std::map<u16, RemoteClient *> &clients,
                BlockEmergeQueue &emerge_requests, EmergeThread &emerge_thread, ServerStats &stats);
    BlockSender(const BlockSender &) = delete;
    BlockSender &operator=(const BlockSender &) = delete;

    // Has every client choose its blocks and sends them. Takes the world mutex, then the connection mutex.
    void SendBlocks(float dtime);
    // Under the adaptive pacing, sends each of these clients that has just joined and has no block in
    // flight its first block at once, the nearest of its search, as the next round would (a client with
    // no block in flight always gets one), within the upload rate and what a client that has
    // acknowledged nothing may hold unacknowledged; so that the first block does not wait for the round
    // (a newcomer's walk may come only after the candidates and walks left over from rounds before).
    // With the fixed limits it sends nothing. Takes the world mutex, then the connection mutex.
    void sendFirstBlocks(const std::vector<u16> &peer_ids);
    // Ages every client's blocks in flight by dtime seconds of world time; the caller holds the connection
    // mutex.
    void ageBlocksInFlight(float dtime);

    // The search's side of the world (RemoteClient::GetNextBlocks); the caller holds the world mutex.
    BlockPresence presence(v3s16 p);
    // Queues the emerging of p for peer_id unless it has a request open (at most one per client), and
    // triggers the emerge thread.
    void emerge(u16 peer_id, v3s16 p, bool generate);
    // peer_id has an emerge request queued.
    bool emergeOpen(u16 peer_id);
    // The time bound of one round (SEND_ROUND_TIME unless set otherwise).
    void setRoundTime(std::chrono::steady_clock::duration t) { m_round_time = t; }

private:
    // Returns the bytes of the message; the caller holds both mutexes.
    u32 SendBlockNoLock(u16 peer_id, MapBlock *block, u8 ver);
    // Sends block to the client and counts it: against the upload budget when rate bounds it (and then
    // in *share_used, the client's use of its share in a round, when given), in the figures and in the
    // client's blocks in flight.
    void sendCounted(u16 peer_id, RemoteClient *client, MapBlock *block, s32 rate, double *share_used);

    std::mutex &m_world_mutex;
    Environment &m_environment;
    std::mutex &m_connection_mutex;
    con::Connection &m_connection;
    std::map<u16, RemoteClient *> &m_clients;
    BlockEmergeQueue &m_emerge_requests;
    EmergeThread &m_emerge_thread;
    ServerStats &m_stats;

    // The serialized blocks being sent.
    BlockDataCache m_block_data_cache{BLOCK_DATA_CACHE_CAPACITY};
    // Bytes block sending may still send under max_block_send_rate, and when it was last refilled.
    double m_upload_budget = 0;
    std::chrono::steady_clock::time_point m_upload_refilled = std::chrono::steady_clock::now();
    // The adaptive pacing's bound on blocks in flight over all clients.
    ServerBlockWindow m_server_window;
    // SendBlocks' candidates and which of them it has taken, kept between rounds so that a round at many
    // clients does not allocate them anew (world mutex).
    std::vector<PrioritySortedBlockTransfer> m_queue;
    std::vector<bool> m_queue_done;
    // A round that reaches SEND_ROUND_TIME stops (after one block at least) so that the server thread
    // reads what came in meanwhile; the next round sends on from its pass and candidate before any client
    // is walked again, with its per-client bounds and shares.
    std::chrono::steady_clock::duration m_round_time = SEND_ROUND_TIME;
    // The walks that fill the candidates may take several rounds too, the time bound cutting them between
    // two clients: each round walks on from m_walk_next (a peer id; a client that joins meanwhile below it
    // waits for the next walks), and the candidates are sorted and sent once every client has been walked.
    bool m_walking = false;
    u16 m_walk_next = 0;
    int m_queue_pass = 1;
    size_t m_queue_next = 0; // m_queue.size() when no round is left over
    std::map<u16, u32> m_unacknowledged_bound;
    std::map<u16, double> m_sent_bytes;
    double m_share = 0;
};
