// Client sessions: the record the server keeps for each connected peer, the peer events queued by the
// transport, and the entries of the console's player list.
//
// Lock order inside a RemoteClient: m_sending_mutex before m_sent_mutex; both come after the server's
// m_world_mutex and m_connection_mutex. Every path that holds both of a client's mutexes at once also holds
// m_connection_mutex.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "common/types.h"
#include "common/utility.h"
#include "net/protocol.h"
#include "net/socket.h"
#include "server/blockposset.h"

class BlockSender;
class Player;
class Server;

// A block sent and not acknowledged for this many seconds of world time no longer holds one of the
// server-wide sending slots (max_simultaneous_block_sends_server_total), and neither does any block of a
// client that has had blocks in flight this long without acknowledging one: a client that acknowledges
// nothing cannot keep the other clients from being served, even when changed blocks are taken back from it
// and sent again. Its blocks still count against its own client's limit, so such a client gets no more
// than that in flight (the transport keeps resending them meanwhile).
const f32 BLOCK_SLOT_TIMEOUT = 3.0f;

// The adaptive window of blocks in flight per client (when neither sending limit is set in the
// configuration): it starts at BLOCK_WINDOW_START, grows by one per acknowledged block up to its threshold
// (slow start) and by one per window of acknowledgements above it, and halves when a block stays
// unacknowledged for longer than BLOCK_LATE_RTTS round trips (at least BLOCK_LATE_MIN seconds), at most
// once a round trip. It never passes BLOCK_WINDOW_MAX nor drops below one block.
// A client that is not acknowledging blocks (none yet, or none for BLOCK_SLOT_TIMEOUT while it had some
// in flight) gets a window of one block whatever its own window says, until an acknowledgement comes.
const f32 BLOCK_WINDOW_START = 2.0f;
const f32 BLOCK_WINDOW_MAX = 64.0f;
const f32 BLOCK_LATE_RTTS = 6.0f;
const f32 BLOCK_LATE_MIN = 1.0f;
// Queues on the way (a client, or this server, that cannot take datagrams as fast as they come) show as
// a round trip above the link's own: the window stops growing when the smoothed round trip is more than a
// margin above BLOCK_QUEUE_RTT_FACTOR times the smallest seen, and halves (at most once a round trip) when
// it is more than twice that above. The margin is the smallest round trip seen, within
// BLOCK_QUEUE_DELAY_MIN..BLOCK_QUEUE_DELAY: on a fast link what the blocks may queue ahead of a client's
// other messages stays a few milliseconds.
const f32 BLOCK_QUEUE_RTT_FACTOR = 2.0f;
const f32 BLOCK_QUEUE_DELAY = 0.05f;
const f32 BLOCK_QUEUE_DELAY_MIN = 0.002f;
// The smallest round trip seen follows a higher one that lasts, over about this many seconds.
const f32 BLOCK_BASE_RTT_MEMORY = 60.0f;

// A block chosen to be sent: the shell distance d is its priority, smaller first.
struct PrioritySortedBlockTransfer {
    PrioritySortedBlockTransfer(f32 a_priority, v3s16 a_pos, u16 a_peer_id)
        : priority(a_priority), pos(a_pos), peer_id(a_peer_id) {}
    bool operator<(const PrioritySortedBlockTransfer &other) const { return priority < other.priority; }

    f32 priority;
    v3s16 pos;
    u16 peer_id;
};

// The settings of block sending, read once per round for all clients.
struct BlockSendSettings {
    u16 max_per_client = 0;           // max_simultaneous_block_sends_per_client
    f32 full_send_after_building = 0; // full_block_send_enable_min_time_from_building
    s16 max_send_distance = 0;        // max_block_send_distance
    s16 max_generate_distance = 0;    // max_block_generate_distance
    // A sending limit is set in the configuration: max_per_client is the window of every client.
    bool fixed_window = false;
};

// One connected peer. Owned by Server::m_clients under its peer id. The two versions are touched only on
// the server thread; the block-state fields under their mutexes (see above).
class RemoteClient {
public:
    RemoteClient() = default;
    RemoteClient(const RemoteClient &) = delete;
    RemoteClient &operator=(const RemoteClient &) = delete;

    // Appends this client's candidate blocks to dest and has sender queue emerge requests (block sending).
    // Without walk only the client's clocks and search start are kept up: nothing is chosen or emerged.
    // player is the client's player, or null when it has none.
    void GetNextBlocks(BlockSender &sender, const BlockSendSettings &settings, Player *player, f32 dtime,
                       std::vector<PrioritySortedBlockTransfer> &dest, bool walk = true);
    // The block was sent: it stays in m_blocks_sending until acknowledged.
    void SentBlock(v3s16 p);
    // The client acknowledged the block: out of m_blocks_sending, into m_blocks_sent.
    void GotBlock(v3s16 p);
    // The block must be searched and sent again: out of both maps, and the search restarts at shell 0.
    void SetBlockNotSent(v3s16 p);
    template <typename Blocks> void SetBlocksNotSent(const Blocks &blocks) {
        std::lock_guard<std::mutex> sending_lock(m_sending_mutex);
        std::lock_guard<std::mutex> sent_lock(m_sent_mutex);
        m_nearest_unsent_d = 0;
        m_search_exhausted = false;
        m_search_waits_for_emerge = false;
        for (const auto &i : blocks) {
            m_blocks_sending.erase(i.first);
            m_blocks_sent.erase(i.first);
        }
    }

    u32 blocksSentCount();
    u32 blocksSendingCount();
    // The blocks that hold server-wide slots: those in flight for less than BLOCK_SLOT_TIMEOUT, none when
    // the client has waited that long with blocks in flight without acknowledging one.
    u32 blocksHoldingSlotsCount();
    // Ages every block in flight, and the client's wait for an acknowledgement while it has blocks in
    // flight, by dtime seconds of world time.
    void ageBlocksSending(f32 dtime);
    s16 nearestUnsentD();
    // The adaptive window: how many blocks this client may have in flight, at least 1; 1 while it is not
    // acknowledging.
    u16 blockWindow();
    // The client has acknowledged a block, and not waited BLOCK_SLOT_TIMEOUT with blocks in flight since.
    bool acknowledging();
    // The link's smoothed round trip in seconds (negative: not measured yet), for telling late blocks.
    void setLinkRTT(f32 rtt);

    u16 peer_id = 0;
    u8 negotiated_version = SER_FMT_VER_INVALID; // in use; SER_FMT_VER_INVALID until TOSERVER_INIT2
    u8 pending_version = SER_FMT_VER_INVALID;    // agreed by TOSERVER_INIT
    // The player's name came with TOSERVER_INIT: it is the stored player's identity and stays (world mutex).
    bool named = false;
    // The peer's IPv4 address (0 when the transport no longer knew the peer when the client was made).
    u32 address = 0;
    // Seconds of world time the client has waited without an agreed version (server thread only).
    f32 time_without_version = 0;
    // Seconds since the client last placed a node.
    MutexedVariable<f32> m_time_since_building{9999.0f};

private:
    friend class Server;

    // Acknowledged blocks. Asked about every position of every walk, so a flat hashed table.
    BlockPosSet m_blocks_sent;
    s16 m_nearest_unsent_d = 0;          // shell distance where the next search starts
    v3s16 m_last_center_block;
    f32 m_unsent_reset_timer = 0;
    // The latest walk met no block to send or to emerge in any shell: until the search restarts (a block
    // marked not sent, another center, the timer) another walk would meet none either.
    bool m_search_exhausted = false;
    // The latest walk saw every shell and chose nothing, meeting only blocks to emerge, the first at
    // m_search_resume_at: until the search restarts, another walk would meet the same, less that block once
    // its emerge request is done.
    bool m_search_waits_for_emerge = false;
    v3s16 m_search_resume_at;
    std::mutex m_sent_mutex; // guards the seven above

    std::map<v3s16, f32> m_blocks_sending; // sent and not yet acknowledged: seconds since sent
    // Seconds with blocks in flight since the client last acknowledged a block that was in flight.
    f32 m_time_without_acknowledgement = 0;
    bool m_acknowledged_any = false; // a block in flight was acknowledged once
    f32 m_window = BLOCK_WINDOW_START;
    f32 m_window_threshold = BLOCK_WINDOW_MAX;
    f32 m_since_window_cut = 0; // seconds since the window was last halved
    f32 m_link_rtt = -1;
    f32 m_base_rtt = -1; // the smallest m_link_rtt seen (see BLOCK_BASE_RTT_MEMORY): the link without queues
    // How far the round trip is above the link's own: 0 within BLOCK_QUEUE_DELAY of
    // BLOCK_QUEUE_RTT_FACTOR * m_base_rtt, 1 beyond that, 2 beyond twice that.
    int queueingNoLock() const;
    // Seconds a block may stay in flight before it counts as lost for the window.
    f32 lateAfter() const;
    bool acknowledgingNoLock() const;
    // guards m_blocks_sending, m_time_without_acknowledgement and the window's fields
    std::mutex m_sending_mutex;
};

// A peer event from the transport, handled on the server thread after the transport call returns.
struct PeerChange {
    enum Type { ADDED = 0, DELETED = 1 };
    int type;
    u16 peer_id;
    bool timeout; // the peer was dropped for silence
};

// The version for a client that offers offered: at most SER_FMT_VER_HIGHEST; SER_FMT_VER_INVALID for an
// offer below SER_FMT_VER_LOWEST (no version can be agreed).
u8 negotiateSerializationVersion(u8 offered);

// One line of the console's player list.
struct PlayerInfo {
    PlayerInfo();
    // "<id>: \"<name>\" (<x>,<y>,<z>) <address> avg_rtt=<rtt>" and a line end.
    void PrintLine(std::ostream *s) const;

    u16 id;
    char name[PLAYERNAME_SIZE];
    v3f position;
    Address address;
    f32 avg_rtt;
};

// A checksum of the peer ids in list order: it changes when players join, leave or reorder, not when they
// move. An empty list gives 1.
u32 PIChecksum(const std::list<PlayerInfo> &l);
