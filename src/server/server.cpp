// The server core: construction, the threads, start and stop, the time feed, receiving, and the periodic
// work of AsyncRunStep.
#include "server/server.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <unistd.h>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "net/packet.h"
#include "world/voxel.h"
#include "world/waterflow.h"

namespace {

u64 monotonicMicroseconds() {
    return (u64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The transport's settings for the game: the largest datagram, and the silence after which a peer is
// dropped.
const u32 SERVER_MAX_PACKET_SIZE = 512;
const float SERVER_PEER_TIMEOUT = 30.0f;
// The socket's receive wait while no work is due; step() ends it early.
const int SERVER_RECEIVE_TIMEOUT_MS = 30;
// The longest the server thread handles queued messages before it runs the periodic work again.
const u32 SERVER_RECEIVE_DRAIN_MS = 5;
// The most time one step() feeds.
const float STEP_MAX_DTIME = 2.0f;
// The least pending time for which AsyncRunStep does the periodic work.
const float STEP_MIN_DTIME = 0.001f;
// The buffer of one received message.
const u32 RECEIVE_BUFFER_SIZE = 10000;

// Runs one periodic piece of AsyncRunStep. Running out of memory in it ends neither the step nor the
// server: the piece's work of this step is dropped after a log line.
template <typename Piece> void runPeriodic(const char *what, Piece piece) {
    try {
        piece();
    } catch (std::bad_alloc &) {
        if (log_allowed("Server: Out of memory", dout_server))
            dout_server << getTimestamp() << ": Server: Out of memory in " << what
                        << "; its work of this step is dropped" << std::endl;
    }
}

// Holds the connection's sends while it lives, so that what is sent meanwhile leaves in batches. Made and
// ended under the connection mutex.
class HeldSends {
public:
    explicit HeldSends(con::Connection &connection) : m_connection(connection) { m_connection.holdSends(); }
    ~HeldSends() { m_connection.releaseSends(); }
    HeldSends(const HeldSends &) = delete;
    HeldSends &operator=(const HeldSends &) = delete;

private:
    con::Connection &m_connection;
};

// Runs work with the connection's sends held. The connection is only touched under its mutex; work takes
// the locks it needs itself.
template <typename Work> void withHeldSends(std::mutex &mutex, con::Connection &connection, Work work) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection.holdSends();
    }
    struct Release {
        std::mutex &mutex;
        con::Connection &connection;
        ~Release() {
            std::lock_guard<std::mutex> lock(mutex);
            connection.releaseSends();
        }
    } release{mutex, connection};
    work();
}

} // namespace

u32 advanceTimeOfDay(u32 time_of_day, f32 &accumulator, f32 dtime, f32 time_speed) {
    // One unit per 3.6 s of real time at speed 1.
    f64 factor = (f64)time_speed * 0.2777777777777778;
    if (!(factor > 0) || std::isinf(factor))
        return time_of_day;
    accumulator += dtime;
    f64 units = std::trunc((f64)accumulator * factor);
    if (!(units >= 0))
        units = 0;
    accumulator = (f32)(accumulator - units / factor);
    return (u32)(((f64)(time_of_day % TIME_OF_DAY_UNITS) + std::fmod(units, (f64)TIME_OF_DAY_UNITS))) %
           TIME_OF_DAY_UNITS;
}

void ServerThread::Thread() {
    DSTACK("virtual void* ServerThread::Thread()");
    while (getRun()) {
        try {
            m_server->AsyncRunStep();
            m_server->ReceiveQueued();
        } catch (std::exception &e) {
            dstream << std::endl
                    << getTimestamp() << ": An unhandled exception occurred: " << e.what() << std::endl;
            _exit(EXIT_FAILURE);
        }
    }
}

namespace {

std::unique_ptr<PlayerStore> playerStoreOf(Map &map) {
    if (map.mapType() != MAPTYPE_SERVER)
        return nullptr;
    ServerMap &server_map = static_cast<ServerMap &>(map);
    return std::unique_ptr<PlayerStore>(new PlayerStore(*server_map.getFiles(), server_map.getSavedir()));
}

} // namespace

Server::Server(std::string mapsavedir, HMParams hm_params, MapParams map_params)
    : m_environment(new ServerMap(mapsavedir, hm_params, map_params), dout_server),
      m_player_store(playerStoreOf(m_environment.getMap())),
      m_connection(con::PROTOCOL_ID, SERVER_MAX_PACKET_SIZE, SERVER_PEER_TIMEOUT, this),
      m_server_thread(this), m_emerge_thread(m_emerge_requests, *this) {}

Server::Server(std::string mapsavedir, HMParams hm_params, MapParams map_params, MapFiles *files)
    : m_environment(new ServerMap(mapsavedir, hm_params, map_params, files), dout_server),
      m_player_store(playerStoreOf(m_environment.getMap())),
      m_connection(con::PROTOCOL_ID, SERVER_MAX_PACKET_SIZE, SERVER_PEER_TIMEOUT, this),
      m_server_thread(this), m_emerge_thread(m_emerge_requests, *this) {}

Server::Server(Map *map, DatagramSocket *socket)
    : m_environment(map, dout_server), m_player_store(playerStoreOf(m_environment.getMap())),
      m_connection(con::PROTOCOL_ID, SERVER_MAX_PACKET_SIZE, SERVER_PEER_TIMEOUT, this, socket),
      m_server_thread(this), m_emerge_thread(m_emerge_requests, *this) {}

Server::~Server() {
    stop();
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
    for (auto &i : m_clients) {
        m_environment.removePlayer(i.first);
        delete i.second;
    }
    m_clients.clear();
}

void Server::start(unsigned short port) {
    DSTACK("void Server::start(short unsigned int)");
    m_server_thread.stop();
    serve(port);
    m_server_thread.setRun(true);
    m_server_thread.start();
    dout_server << "Server started on port " << port << std::endl;
}

void Server::serve(unsigned short port) {
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    // Receiving never waits inside the connection: ReceiveQueued waits for the socket itself.
    m_connection.getSocket().setTimeoutMs(0);
    m_connection.getSocket().setBindAddress(m_bind_address);
    m_connection.Serve(port);
}

bool Server::saveMapAtShutdown() {
    stop();
    bool players_saved;
    {
        std::lock_guard<std::mutex> world_lock(m_world_mutex);
        std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
        players_saved = saveJoinedPlayers();
    }
    players_saved = writeQueuedPlayers(true) && players_saved;
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    Map &map = m_environment.getMap();
    if (map.mapType() != MAPTYPE_SERVER)
        return players_saved;
    bool map_saved = static_cast<ServerMap &>(map).saveAtShutdown();
    return map_saved && players_saved;
}

void Server::stop() {
    DSTACK("void Server::stop()");
    // Stopping again (the destructor after saveMapAtShutdown) has nothing to say.
    bool running = m_server_thread.isRunning() || m_emerge_thread.isRunning();
    m_server_thread.setRun(false);
    m_emerge_thread.setRun(false);
    m_connection.getSocket().Wake();
    m_server_thread.wait();
    // The server thread may have triggered the emerge thread again before it ended.
    m_emerge_thread.setRun(false);
    m_emerge_thread.wait();
    {
        // Frees the port, so that this or another server can serve on it again.
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        m_connection.getSocket().Close();
    }
    if (running) {
        dout_server << "Server threads stopped" << std::endl;
        LoopStatsSnapshot stats = m_loop_stats.snapshot();
        if (stats.steps > 0)
            dout_server << "Server: Loop statistics: " << stats << std::endl;
    }
}

void Server::step(float dtime) {
    DSTACK("void Server::step(float)");
    if (dtime > STEP_MAX_DTIME)
        dtime = STEP_MAX_DTIME;
    {
        std::lock_guard<std::mutex> lock(m_pending_step_time_mutex);
        m_pending_step_time += dtime;
    }
    // The server thread may be waiting for datagrams: the step is due now.
    m_connection.getSocket().Wake();
}

bool Server::stepDue() {
    std::lock_guard<std::mutex> lock(m_pending_step_time_mutex);
    return m_pending_step_time >= STEP_MIN_DTIME;
}

void Server::ReceiveQueued() {
    DSTACK("void Server::ReceiveQueued()");
    int wait_ms = stepDue() ? 0 : SERVER_RECEIVE_TIMEOUT_MS;
    u32 start = getTimeMs();
    for (bool first = true;; first = false) {
        if (!receiveOne(first ? wait_ms : 0))
            return;
        // A player who has just joined has its first block now, not after the rest of the drain.
        if (!m_first_blocks_due.empty()) {
            runPeriodic("block sending", [&] {
                withHeldSends(m_connection_mutex, m_connection,
                              [&] { m_block_sender.sendFirstBlocks(m_first_blocks_due); });
            });
            m_first_blocks_due.clear();
        }
        if (getTimeMs() - start >= SERVER_RECEIVE_DRAIN_MS || stepDue())
            return;
    }
}

RemoteClient *Server::getClient(u16 peer_id) {
    DSTACK("RemoteClient* Server::getClient(irr::u16)");
    auto i = m_clients.find(peer_id);
    RemoteClient *n = i == m_clients.end() ? nullptr : i->second;
    ASSERT(n != __null);
    return n;
}

RemoteClient *Server::getClientNoEx(u16 peer_id) {
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    auto i = m_clients.find(peer_id);
    return i == m_clients.end() ? nullptr : i->second;
}

void Server::Receive() {
    bool got = receiveOne(SERVER_RECEIVE_TIMEOUT_MS);
    // The first blocks of those who joined are left to the rounds here.
    m_first_blocks_due.clear();
    if (!got)
        throw con::NoIncomingDataException("No incoming data");
}

bool Server::receiveOne(int wait_ms) {
    DSTACK("void Server::Receive()");
    if (m_receive_buffer.size() != RECEIVE_BUFFER_SIZE)
        m_receive_buffer.resize(RECEIVE_BUFFER_SIZE);
    u8 *data = m_receive_buffer.data();
    u16 peer_id = 0;
    u32 datasize = 0;
    try {
        bool got;
        {
            std::lock_guard<std::mutex> lock(m_connection_mutex);
            got = m_connection.ReceiveNoEx(peer_id, data, RECEIVE_BUFFER_SIZE, datasize);
        }
        // The wait goes without the connection mutex: the main thread, the console and the emerge thread's
        // wake-ups need it meanwhile. (Only this thread reads the socket; the empty receive above has sent
        // the acknowledgements due before a wait.)
        if (!got && wait_ms > 0 && m_connection.getSocket().WaitData(wait_ms)) {
            std::lock_guard<std::mutex> lock(m_connection_mutex);
            got = m_connection.ReceiveNoEx(peer_id, data, RECEIVE_BUFFER_SIZE, datasize);
        }
        // What handling the message sends (answers, broadcasts to every client) leaves in batches.
        withHeldSends(m_connection_mutex, m_connection, [&] {
            // A datagram consumed on the way (a disconnect) may have queued a peer change.
            handlePeerChanges();
            // A message needs the changes of its peer handled first: its arrival may still wait behind
            // departures (under an id the transport gave anew, even behind its own earlier departure).
            if (got && hasPeerChange(peer_id))
                handlePeerChanges(true);
            if (got)
                ProcessData(data, datasize, peer_id);
        });
        if (!got)
            return false;
    } catch (con::InvalidIncomingDataException &e) {
        m_stats.messages_dropped++;
        if (log_allowed("Server::Receive(): InvalidIncomingDataException", derr_server))
            derr_server << "Server::Receive(): InvalidIncomingDataException: what()=" << e.what()
                        << std::endl;
    } catch (con::PeerNotFoundException &e) {
        // The peer is gone; its deletion is queued.
    } catch (AlreadyExistsException &e) {
        // A repeated chunk of a split message.
        m_stats.messages_dropped++;
        if (log_allowed("Server::Receive(): AlreadyExistsException", derr_server))
            derr_server << "Server::Receive(): AlreadyExistsException: what()=" << e.what() << std::endl;
    } catch (con::ConnectionException &e) {
        // Peer ids ran out: the datagram that asked for one is dropped.
        if (log_allowed("Server::Receive(): ConnectionException", derr_server))
            derr_server << "Server::Receive(): ConnectionException: what()=" << e.what() << std::endl;
    } catch (BaseException &e) {
        // Whatever else one message makes its handler raise ends with that message.
        m_stats.messages_dropped++;
        if (log_allowed("Server::Receive(): Dropping a message that could not be handled", derr_server))
            derr_server << "Server::Receive(): Dropping a message that could not be handled: what()="
                        << e.what() << std::endl;
    }
    return true;
}

void Server::AsyncRunStep() {
    DSTACK("void Server::AsyncRunStep()");
    ScopedDuration step_duration(m_stats.step_duration);

    float dtime;
    {
        std::lock_guard<std::mutex> lock(m_pending_step_time_mutex);
        dtime = m_pending_step_time;
    }

    // Runs on every call: block sending does not wait for world steps.
    runPeriodic("block sending", [&] {
        withHeldSends(m_connection_mutex, m_connection, [&] { m_block_sender.SendBlocks(dtime); });
    });
    // After the first blocks of the players who just joined: the broadcasts held while they joined.
    {
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        HeldSends held(m_connection);
        releaseHeldMessages();
    }

    if (dtime < STEP_MIN_DTIME)
        return;
    m_stats.noteWorldStep();

    u64 step_start_us = monotonicMicroseconds();

    {
        std::lock_guard<std::mutex> lock(m_pending_step_time_mutex);
        m_pending_step_time -= dtime;
    }
    m_uptime.set(m_uptime.get() + dtime);

    // Time of day.
    m_time_of_day.set(advanceTimeOfDay(m_time_of_day.get(), m_time_of_day_accumulator, dtime,
                                       g_settings.getFloat("time_speed")));

    // Time of day to every client, handshake done or not.
    m_time_send_timer -= dtime;
    if (m_time_send_timer < 0) {
        m_time_send_timer = g_settings.getFloat("time_send_interval");
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        HeldSends held(m_connection);
        for (auto &i : m_clients)
            SendTimeOfDay(i.first);
    }

    // The resends leave in batches.
    withHeldSends(m_connection_mutex, m_connection, [&] {
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        m_connection.RunTimeouts(dtime);
        m_block_sender.ageBlocksInFlight(dtime);
        expireSessions(dtime);
    });

    // The lines of players who left leave in batches too.
    withHeldSends(m_connection_mutex, m_connection, [&] { handlePeerChanges(); });
    {
        std::lock_guard<std::mutex> world_lock(m_world_mutex);
        std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
        HeldSends held(m_connection);
        SendChangedPlayerList();
        // A list that went behind held messages leaves with the step too, once they may.
        releaseHeldMessages();
    }

    runPeriodic("the environment step", [&] {
        std::lock_guard<std::mutex> lock(m_world_mutex);
        m_environment.step(dtime);
    });
    sampleStats(dtime);

    m_water_flow_timer += dtime;
    // The emerge thread adds active water under the world mutex: look at it under the same.
    auto has_active_water = [&] {
        std::lock_guard<std::mutex> lock(m_world_mutex);
        return !m_active_water_nodes.empty();
    };
    if (m_water_flow_timer >= 0.25 && has_active_water()) {
        m_water_flow_timer = 0;
        runPeriodic("water flow", [&] { flowWater(); });
    }

    // The counts of log lines left out in intervals that are over.
    g_log_throttle.flush();

    // Client report.
    m_client_report_timer += dtime;
    if (m_client_report_timer >= 30.0) {
        m_client_report_timer = 0;
        std::ostringstream os;
        {
            std::lock_guard<std::mutex> lock(m_connection_mutex);
            for (auto &i : m_clients) {
                RemoteClient *client = i.second;
                std::lock_guard<std::mutex> sending_lock(client->m_sending_mutex);
                std::lock_guard<std::mutex> sent_lock(client->m_sent_mutex);
                os << "RemoteClient " << client->peer_id << ": "
                   << ", m_blocks_sent.size()=" << client->m_blocks_sent.size()
                   << ", m_blocks_sending.size()=" << client->m_blocks_sending.size()
                   << ", m_nearest_unsent_d=" << client->m_nearest_unsent_d << std::endl;
            }
        }
        // One write, so that the main thread's console lines do not cut into it.
        fputs(os.str().c_str(), stdout);
        fflush(stdout);
    }

    // Object data.
    m_object_data_timer += dtime;
    if (m_object_data_timer >= g_settings.getFloat("objectdata_interval")) {
        runPeriodic("object data", [&] {
            std::lock_guard<std::mutex> world_lock(m_world_mutex);
            std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
            HeldSends held(m_connection);
            SendObjectData(m_object_data_timer);
        });
        m_object_data_timer = 0;
    }

    // Emerge wake-up.
    m_emerge_trigger_timer += dtime;
    if (m_emerge_trigger_timer >= 2.0) {
        m_emerge_trigger_timer = 0;
        m_emerge_thread.trigger();
    }

    // Saving and unloading.
    m_map_save_timer += dtime;
    if (m_map_save_timer >= g_settings.getFloat("server_map_save_interval")) {
        m_map_save_timer = 0;
        runPeriodic("saving the map", [&] {
            {
                // Players are small and stored on their own, first: a map that cannot be saved does not
                // keep them back.
                std::lock_guard<std::mutex> world_lock(m_world_mutex);
                std::lock_guard<std::mutex> connection_lock(m_connection_mutex);
                saveJoinedPlayers();
            }
            writeQueuedPlayers();
            std::lock_guard<std::mutex> lock(m_world_mutex);
            saveAndUnloadMap();
        });
    }

    recordStep(step_start_us);
}

void Server::recordStep(u64 start_us) {
    u64 now = monotonicMicroseconds();
    if (m_last_step_start_us != 0)
        m_loop_stats.addStep((f32)(start_us - m_last_step_start_us) / 1000.0f,
                             (f32)(now - start_us) / 1000.0f);
    m_last_step_start_us = start_us;
    const con::TransportStats &c = m_connection.getStats();
    m_loop_stats.setDatagramCounts(c.datagrams_received.load(std::memory_order_relaxed),
                                   c.datagrams_invalid.load(std::memory_order_relaxed),
                                   c.resends.load(std::memory_order_relaxed));
}

void Server::saveAndUnloadMap() {
    DSTACK("void Server::saveAndUnloadMap()");
    Map &map = m_environment.getMap();
    auto save_start = std::chrono::steady_clock::now();
    try {
        map.save(true);
        m_stats.noteSavePass(save_start, false);
    } catch (std::exception &e) {
        m_stats.noteSavePass(save_start, true);
        // Nothing is unloaded that may not be on disk; the next interval tries again.
        dout_server << getTimestamp() << ": Server: Saving the map failed: " << e.what()
                    << "; trying again in " << g_settings.getFloat("server_map_save_interval")
                    << " s, no sector is unloaded until then" << std::endl;
        return;
    }
    u32 deleted_count = map.deleteUnusedSectors(g_settings.getFloat("server_unload_unused_sectors_timeout"));
    if (deleted_count > 0)
        dout_server << "Server: Unloaded " << deleted_count << " sectors from memory" << std::endl;
}

bool Server::saveJoinedPlayers() {
    if (!m_player_store)
        return true;
    bool all = true;
    for (auto &i : m_clients) {
        Player *player = m_environment.getPlayer(i.first);
        if (player != nullptr && i.second->negotiated_version != SER_FMT_VER_INVALID)
            all = m_player_store->queueSave(*player) && all;
    }
    return all;
}

bool Server::writeQueuedPlayers(bool all) {
    if (!m_player_store || !m_player_store->hasQueued())
        return true;
    std::lock_guard<std::mutex> lock(m_files_mutex);
    return all ? m_player_store->writeQueued() : m_player_store->writeQueued(PLAYER_WRITE_TIME);
}

void Server::flowWater() {
    DSTACK("void Server::flowWater()");
    std::map<v3s16, MapBlock *> modified_blocks;
    {
        std::lock_guard<std::mutex> lock(m_world_mutex);
        Map &map = m_environment.getMap();
        u32 timelimit = g_settings.getBool("endless_water") ? 50 : 250;
        try {
            flowActiveWater(&map, m_active_water_nodes, g_settings.getBool("disable_water_climb"), timelimit,
                            m_water_next_start, modified_blocks, dout_server);
        } catch (std::bad_alloc &) {
            // What flowed before stays flowed and is relit and sent below; the rest waits for the next pass.
            if (log_allowed("Server: Out of memory", dout_server))
                dout_server << getTimestamp()
                            << ": Server: Out of memory in water flow; the rest of this pass is dropped"
                            << std::endl;
        }
        try {
            std::map<v3s16, MapBlock *> lighting_modified_blocks;
            map.updateLighting(modified_blocks, lighting_modified_blocks);
            modified_blocks.insert(lighting_modified_blocks.begin(), lighting_modified_blocks.end());
        } catch (InvalidPositionException &e) {
            // A block being unloaded or a placeholder: what was written stays written.
            if (log_allowed("Server: Water flow stopped at a missing node", dout_server))
                dout_server << getTimestamp()
                            << ": Server: Water flow stopped at a missing node: " << e.what() << std::endl;
        }
    }
    if (!modified_blocks.empty())
        markBlocksNotSent(modified_blocks);
}

ServerMap *Server::emergingMap() {
    Map &map = m_environment.getMap();
    return map.mapType() == MAPTYPE_SERVER ? &static_cast<ServerMap &>(map) : nullptr;
}

void Server::markBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks) {
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    for (auto &i : m_clients)
        i.second->SetBlocksNotSent(blocks);
}

void Server::emergeDone() {
    m_connection.getSocket().Wake();
}

void Server::UpdateBlockWaterPressure(MapBlock *block, std::map<v3s16, MapBlock *> &modified_blocks) {
    DSTACK("void Server::UpdateBlockWaterPressure(MapBlock*, core::map<v3s16, MapBlock*>&)");
    MapVoxelManipulator v(&m_environment.getMap());
    v.m_disable_water_climb = g_settings.getBool("disable_water_climb");
    v3s16 corner = block->getPosRelative();
    VoxelArea area(corner, corner + v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));
    try {
        v.updateAreaWaterPressure(area, m_active_water_nodes);
    } catch (ProcessingLimitException &e) {
        if (log_allowed("Processing limit reached (1)", dstream))
            dstream << "Processing limit reached (1)" << std::endl;
    }
    v.blitBack(modified_blocks);
}
