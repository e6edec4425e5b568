// The game server: the world (environment, map and players), the transport connection, one RemoteClient per
// peer, the emerge queue and the clocks, with the server thread that runs the periodic work and handles
// incoming messages, and the emerge thread that loads and generates blocks. It owns and wires the two
// workers that have classes of their own: the BlockSender (blocksending.h), which sends the clients their
// blocks on references to the members it reads (the world mutex and environment, the connection mutex,
// connection and clients, the emerge queue and thread, the figures), and the EmergeThread (emerge.h),
// which sees the server only as an EmergeHost.
//
// Where its members are defined: the core, threads and periodic work in server.cpp; messages, the handshake
// and peer changes in sessions.cpp; admitting new peers and dropping those that agree no version in
// admission.cpp; the game rules of player actions in actions.cpp; object data, time and chat in
// objectdata.cpp.
//
// Threads: the main thread calls step() and getPlayerInfo(); the server thread everything else (block
// sending included); the emerge thread EmergeThread::Thread().
// Locks, in the order in which they may be nested:
//   m_world_mutex      guards m_environment (map and players);
//   m_files_mutex      guards the map's files (MapFiles) against the player writes the server thread makes
//                      without m_world_mutex: every other thread takes it with m_world_mutex around work
//                      that may read or write them (the emerge thread, saveNow, withEnvironment); the
//                      server thread takes it alone around those writes (writeQueuedPlayers); nothing but
//                      the map's own locks is taken under it;
//   m_connection_mutex guards m_connection; every call into the connection is made under it, so the peer
//                      callbacks (peerAdded, deletingPeer) run with it held and only queue m_peer_changes,
//                      which it guards too (the console's kicks queue changes from the main thread): the
//                      server thread takes each change under it and handles it afterwards;
//   a client's m_sending_mutex, then its m_sent_mutex (sessions.h).
// m_clients is changed only with both server mutexes held, so it may be read under either.
// Leaf locks: m_pending_step_time_mutex, the MutexedVariable mutexes, the threads' run flags, the emerge
// queue. g_settings is read without a lock: it is filled before the threads start.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "common/utility.h"
#include "net/connection.h"
#include "server/blocksending.h"
#include "server/emerge.h"
#include "server/environment.h"
#include "server/playerstore.h"
#include "server/joingate.h"
#include "server/serverstats.h"
#include "server/loopstats.h"
#include "server/sessions.h"
#include "server/simplethread.h"
#include "terrain/heightmap.h"
#include "world/map.h"

class Server;

class ServerThread : public SimpleThread {
public:
    explicit ServerThread(Server *server) : m_server(server) {}

protected:
    // AsyncRunStep() and Receive() while the run flag is set.
    void Thread() override;

private:
    Server *m_server;
};

// Appends the block offsets whose largest absolute coordinate is exactly d (the shell of distance d) in
// the search order: the side walls layer by layer from the middle height outward, then floor and ceiling.
void getFacePositions(std::list<v3s16> &list, u16 d);

// The length of a day in time-of-day units.
const u32 TIME_OF_DAY_UNITS = 24000;
// The time of day at start.
const u32 TIME_OF_DAY_START = 8000;
// The longest one handling of queued peer changes runs before the server goes on with other work.
const std::chrono::milliseconds PEER_CHANGE_TIME(5);
// The longest one writing of queued player files runs (each is flushed to the disk on its own); the rest
// go at the next handling of peer changes.
const std::chrono::milliseconds PLAYER_WRITE_TIME(2);

// Advances a time of day by dtime seconds at time_speed (24000 units take 86400 / time_speed seconds):
// dtime goes into accumulator and the whole units it makes come out of it. A time_speed of 0 or less, or
// one that is not a number, stops the clock.
u32 advanceTimeOfDay(u32 time_of_day, f32 &accumulator, f32 dtime, f32 time_speed);

class MapFiles;

class Server : public con::PeerHandler, private EmergeHost {
public:
    // Loads or creates the world in mapsavedir. Neither thread runs yet.
    Server(std::string mapsavedir, HMParams hm_params, MapParams map_params);
    // The same with the world's files in files (owned, e.g. a database) instead of the map directory.
    Server(std::string mapsavedir, HMParams hm_params, MapParams map_params, MapFiles *files);
    // Runs on map (taken over; dropped with the environment) and talks through socket (owned by the
    // connection): the seam for tests and fuzzing.
    Server(Map *map, DatagramSocket *socket);
    // Stops the threads, removes every client and its player. The map's own destruction saves it.
    ~Server() override;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Stops a running server thread, serves port and starts the server thread.
    void start(unsigned short port);
    // Serves port without starting the server thread: the caller runs AsyncRunStep and Receive itself.
    void serve(unsigned short port);
    // The local IPv4 address (host order) that start and serve bind to; 0, the default, is every address.
    void setBindAddress(u32 address) { m_bind_address = address; }
    // Stops the threads and saves what changed, as the map's destruction would (which then saves nothing
    // more). False when that save failed: the changes since the last save are lost.
    bool saveMapAtShutdown();
    // Clears both run flags and waits for the server thread, then for the emerge thread; then closes the
    // socket, releasing the port (start binds it again).
    void stop();
    // Feeds dtime seconds of world time (at most 2.0 per call). Never waits for the world.
    void step(float dtime);

    // The periodic work (block sending, time, time-outs, peer changes, environment, water, the client
    // report, object data, the emerge trigger, saving and unloading) over the pending step time.
    void AsyncRunStep();
    // Receives and handles at most one message, waiting up to 30 ms for one. Throws
    // con::NoIncomingDataException when none came. Every error exception that receiving or handling one
    // message raises is logged and ends with that message.
    void Receive();
    // Receive with false instead of the exception when nothing came. With nothing queued, first waits up
    // to wait_ms for the socket, without m_connection_mutex (Wake() ends the wait).
    bool receiveOne(int wait_ms = 0);
    // The server thread's receiving: waits for a message only while no step is due (step() ends the
    // wait), then handles what the socket holds until it is empty, a step is due, or a few milliseconds
    // have passed. A client whose handshake one of those messages completed gets its first block right
    // after it (BlockSender::sendFirstBlocks), not after the rest.
    void ReceiveQueued();
    // Checks and dispatches one message of peer_id. Takes m_world_mutex, then m_connection_mutex.
    void ProcessData(u8 *data, u32 datasize, u16 peer_id);

    // Handles m_peer_changes in order for up to PEER_CHANGE_TIME (the first always; with all, every one),
    // then writes the players who left (server thread only; no server mutex held).
    void handlePeerChanges(bool all = false);
    // Whether a change of peer_id waits in m_peer_changes.
    bool hasPeerChange(u16 peer_id);

    // One entry per player, in the environment's order (main thread).
    std::list<PlayerInfo> getPlayerInfo();

    // The transport's callbacks: both only queue a PeerChange.
    void peerAdded(con::Peer *peer) override;
    void deletingPeer(con::Peer *peer, bool timeout) override;

    // The loop's statistics so far (any thread).
    LoopStatsSnapshot getLoopStats() { return m_loop_stats.snapshot(); }

    u32 getTimeOfDay() { return m_time_of_day.get(); }
    f32 getUptime() { return m_uptime.get(); }

    // Runs f(environment) under m_world_mutex (and m_files_mutex): the seam for tests and tools that look
    // into the world.
    template <typename F> void withEnvironment(F f) {
        std::lock_guard<std::mutex> lock(m_world_mutex);
        std::lock_guard<std::mutex> files_lock(m_files_mutex);
        f(m_environment);
    }
    // Runs f(connection) under m_connection_mutex: the seam for tests that look into the transport.
    template <typename F> void withConnection(F f) {
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        f(m_connection);
    }
    // Inspection for tests and tools. The client of peer_id or null; while the server thread runs, the
    // caller must not keep it past the client's removal.
    RemoteClient *getClientNoEx(u16 peer_id);
    BlockEmergeQueue &getEmergeQueue() { return m_emerge_requests; }
    EmergeThread &getEmergeThread() { return m_emerge_thread; }
    BlockSender &getBlockSender() { return m_block_sender; }
    // The time bound of one handlePeerChanges (PEER_CHANGE_TIME unless set otherwise).
    void setPeerChangeTime(std::chrono::steady_clock::duration t) { m_peer_change_time = t; }

    // For operators (serverops.cpp). The figures are readable from any thread without a server lock.
    const ServerStats &getStats() const { return m_stats; }
    const con::TransportStats &getTransportStats() const { return m_connection.getStats(); }
    // Copies the world's gauges into the figures about once a second of dtime (server thread).
    void sampleStats(float dtime);
    // Sends a chat line from the server to every joined client.
    void broadcastChat(const std::wstring &text);
    // Disconnects every client whose player is named name (when not empty) or whose address is ip (when not
    // empty), telling it reason in the chat first. Returns how many were disconnected.
    u32 disconnectClients(const std::string &name, const std::string &ip, const std::wstring &reason);
    // A save pass now; "" when it succeeded, else the reason it failed.
    std::string saveNow();
    // Consulted at every TOSERVER_INIT (not owned; null for none). Takes both server mutexes, so after it
    // returns the previous gate is no longer in use.
    void setJoinGate(JoinGate *gate);

private:
    // The emerge thread's view of the server.
    std::mutex &worldMutex() override { return m_world_mutex; }
    std::mutex &filesMutex() override { return m_files_mutex; }
    ServerMap *emergingMap() override;
    void settleWaterPressure(MapBlock *block, std::map<v3s16, MapBlock *> &modified_blocks) override {
        UpdateBlockWaterPressure(block, modified_blocks);
    }
    // Takes m_connection_mutex; the caller holds no server mutex.
    void markBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks) override;
    // Wakes the server thread from its wait for datagrams.
    void emergeDone() override;

    void handlePeerChange(PeerChange &c);
    // True when the join of peer_id as name is refused (bans, max_players): the peer is then disconnected.
    // The caller holds both server mutexes.
    bool refuseJoin(u16 peer_id, const std::string &name);
    void disconnectPeer(u16 peer_id, const std::wstring &reason);
    // Enters a world step that began at start_us and the transport's counts into m_loop_stats.
    void recordStep(u64 start_us);
    // World time of at least STEP_MIN_DTIME is pending.
    bool stepDue();
    // The spawn position of a new player: one node above the ground at the origin.
    v3f findSpawnPosition();

    // Message handlers; each runs inside ProcessData with both server mutexes held.
    void handleInit(u8 *data, u32 datasize, u16 peer_id, RemoteClient *client);
    void handleInit2(u8 *data, u32 datasize, u16 peer_id, RemoteClient *client);
    void handlePlayerState(u8 *data, u32 datasize, Player *player);
    void handleGotBlocks(u8 *data, u32 datasize, RemoteClient *client);
    void handleDeletedBlocks(u8 *data, u32 datasize, RemoteClient *client);
    void handleClickObject(u8 *data, u32 datasize, u16 peer_id, Player *player);
    void handleNodeAction(u8 *data, u32 datasize, u16 peer_id, Player *player);
    void handleSignText(u8 *data, u32 datasize, Player *player);
    void handleInventoryAction(u8 *data, u32 datasize, u16 peer_id, Player *player);
    void handleChat(u8 *data, u32 datasize, u16 peer_id, Player *player);

    // The rules behind TOSERVER_NODE_ACTION (actions.cpp).
    void digNode(u16 peer_id, Player *player, v3s16 p, u16 item_i);
    void placeItem(u16 peer_id, Player *player, v3s16 p_under, v3s16 p_over, u16 item_i);
    // The object with that id in the block at blockpos (the block is given back too), or null after logging
    // no_block or no_object.
    MapBlockObject *findObject(v3s16 blockpos, s16 id, MapBlock *&block, const char *no_block,
                               const char *no_object);
    // Recomputes water pressure in the 3x3x3 nodes around p, queueing the water that must flow.
    void updateWaterAround(v3s16 p);

    // Admission (admission.cpp); the caller holds m_connection_mutex. refusePeer drops a new peer whose
    // address has too many peers that have not joined, and says whether it did; dropPeer tells a peer to go
    // and deletes it as timed out; expireSessions drops the peers that agreed no version in time.
    bool refusePeer(u16 peer_id);
    void dropPeer(u16 peer_id);
    void expireSessions(float dtime);

    // Senders; the caller holds m_connection_mutex (and m_world_mutex where players are read).
    // The player list goes to the joined clients; changes only mark it (m_player_list_changed) and
    // SendChangedPlayerList sends it at most once per step.
    SharedBuffer<u8> playerListMessage();
    void SendPlayerInfos();
    void SendChangedPlayerList();
    void SendInventory(u16 peer_id);
    void SendChatMessage(u16 peer_id, const std::wstring &message);
    // The line goes to every joined client; to joining, at once, while others' copies may be held.
    void BroadcastChatMessage(const std::wstring &message, u16 joining = 0);
    void SendTimeOfDay(u16 peer_id);

    // Held broadcasts (sessions.cpp); the caller holds m_connection_mutex. While players are joining,
    // what every joined client gets (the join lines, the player lists) is held back for a while: a join
    // is a few round trips, and each one would otherwise wait behind the sending of those messages to
    // every client and behind their acknowledgements. A client gets its messages in the order they were
    // made either way: every reliable message on the default channel goes through sendInOrder, which
    // sends what is held for the client first.
    // Sends data (reliably, on the default channel) to peer_id; with hold, or while something is held
    // for the client, holds it (behind what is held).
    void sendInOrder(u16 peer_id, const SharedBuffer<u8> &data, bool hold = false);
    // sendInOrder to every peer of the connection, in ascending id order.
    void sendToAllInOrder(const SharedBuffer<u8> &data);
    // Sends what is held for peer_id.
    void releaseHeld(u16 peer_id);
    // Drops what is held for peer_id (the client is gone).
    void forgetHeld(u16 peer_id);
    // When broadcasts are no longer held, sends about HELD_RELEASE_BYTES of the held messages (all of
    // them once they have been waiting HELD_PACED_SECONDS).
    void releaseHeldMessages();
    // Sends the oldest held message of every client; returns their bytes.
    u32 releaseHeldRound();
    // True while a client is between connecting and joining, the latest handshake step was at most
    // JOIN_ACTIVITY_SECONDS ago, and no message has been held for longer than HELD_MAX_SECONDS (in the
    // uptime, the time the steps feed).
    bool holdingBroadcasts();
    // Notes a handshake step for holdingBroadcasts.
    void noteJoinActivity();
    // The status line: uptime and the names of the joined clients.
    std::wstring getStatusString();

    // Object data (objectdata.cpp); the caller holds both server mutexes.
    void SendObjectData(float dtime);
    // Recomputes water pressure in block, adding its sources to m_active_water_nodes; the caller holds
    // m_world_mutex.
    void UpdateBlockWaterPressure(MapBlock *block, std::map<v3s16, MapBlock *> &modified_blocks);
    // The water-flow pass of AsyncRunStep: flows the active water for a bounded time, one nearby group
    // of it at a time on a bounded manipulator, relights what it changed and has the clients fetch those
    // blocks again. The caller holds nothing.
    void flowWater();
    // Saving the map and unloading in AsyncRunStep (after the players); the caller holds m_world_mutex.
    void saveAndUnloadMap();
    // Queues the write of every joined player that changed in the player store; false when one cannot be
    // written. The caller holds m_world_mutex and m_connection_mutex, and has writeQueuedPlayers write
    // them once it released both.
    bool saveJoinedPlayers();
    // Writes the players queued in the player store for up to PLAYER_WRITE_TIME, or all of them with all
    // (server thread, or with it stopped; the caller holds neither server mutex: this takes m_files_mutex).
    // False when one write failed (logged); that player is written again at its next save. A player who
    // joins again before their write went gets what is queued (PlayerStore::load).
    bool writeQueuedPlayers(bool all = false);
    // A player's name from TOSERVER_INIT: refuses a name that another player has (false, the peer is
    // dropped), else names the player and gives it what is stored under that name. The caller holds both
    // server mutexes.
    bool namePlayer(Player *player, RemoteClient *client, const char *name);

    // The caller holds m_connection_mutex. A peer without a client is an invariant breach.
    RemoteClient *getClient(u16 peer_id);

    u32 m_bind_address = 0;

    float m_water_flow_timer = 0;
    float m_client_report_timer = 0;
    float m_object_data_timer = 0;
    float m_emerge_trigger_timer = 0;
    float m_map_save_timer = 0;

    std::mutex m_world_mutex;
    Environment m_environment;
    // The stored players of the world's map directory; null for a map without one (server thread only).
    std::unique_ptr<PlayerStore> m_player_store;
    std::mutex m_files_mutex; // see the lock order above

    std::mutex m_connection_mutex;
    con::Connection m_connection;
    std::map<u16, RemoteClient *> m_clients; // owned

    LoopStats m_loop_stats;
    // The buffer of one received message (server thread only).
    std::vector<u8> m_receive_buffer;
    // Clients whose handshake the latest message completed, for ReceiveQueued (server thread only).
    std::vector<u16> m_first_blocks_due;
    // When the latest world step began (server thread only); none before the first.
    u64 m_last_step_start_us = 0;

    float m_pending_step_time = 0;
    std::mutex m_pending_step_time_mutex;

    ServerThread m_server_thread;
    BlockEmergeQueue m_emerge_requests;
    EmergeThread m_emerge_thread;

    // Nodes where water must still flow (guarded by m_world_mutex).
    std::map<v3s16, u8> m_active_water_nodes;
    // Where the next water-flow pass starts among the groups of active water (guarded by m_world_mutex).
    v3s16 m_water_next_start{-32768, -32768, -32768};

    MutexedVariable<u32> m_time_of_day{TIME_OF_DAY_START};
    float m_time_of_day_accumulator = 0;
    float m_time_send_timer = 0;
    MutexedVariable<float> m_uptime{0};

    std::list<PeerChange> m_peer_changes; // guarded by m_connection_mutex
    std::chrono::steady_clock::duration m_peer_change_time = PEER_CHANGE_TIME;
    // Peers dropped by refusePeer whose deletion is still queued in m_peer_changes (server thread only).
    std::set<u16> m_refused_peers;
    // A player joined or left since the player list was last sent (guarded by m_connection_mutex).
    bool m_player_list_changed = false;
    // Held broadcasts by peer, oldest first, their count, and the uptimes when the oldest was held and of
    // the latest handshake step (guarded by m_connection_mutex).
    std::map<u16, std::deque<SharedBuffer<u8>>> m_held_messages;
    size_t m_held_count = 0;
    float m_held_since = 0;
    float m_join_activity = -1e9f;

    ServerStats m_stats;
    float m_stats_timer = 0;         // server thread only
    JoinGate *m_join_gate = nullptr; // not owned

    // Block sending, on the members above (server thread only).
    BlockSender m_block_sender{m_world_mutex, m_environment,     m_connection_mutex, m_connection,
                               m_clients,     m_emerge_requests, m_emerge_thread,    m_stats};
};
