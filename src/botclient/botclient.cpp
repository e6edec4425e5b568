/*
 * Runs one client session: receive() takes a message from the connection and handle() sorts what
 * the server said into the public fields, which the join steps then test. Two ways of driving
 * share this path. join(), leave() and runUntil() wait until a condition holds, while startJoin(),
 * advanceJoin(), receiveReady() and runTimeouts() leave the waiting to the caller. Either way the
 * transport is told through RunTimeouts how much time has passed since the last call.
 */
#include "botclient/botclient.h"

#include <chrono>
#include <sstream>

#include "world/mapblockobject.h"
#include "world/objectlist.h"

namespace {

const u32 BOT_MAX_PACKET_SIZE = 512;
const float BOT_PEER_TIMEOUT = 30.0f;
const int BOT_RECEIVE_TIMEOUT_MS = 10;
// The largest message kept: a block in the newest version is well below it.
const u32 BOT_RECEIVE_BUFFER_SIZE = 70000;

// Appends to a bounded history: when it is full, its older half goes first.
template <typename T> void keep(std::vector<T> &history, const T &entry) {
    // A full history of 4096 entries loses its first 2048 and then takes the new one, leaving
    // 2049. Dropping half at once means the rest is moved once in about 2048 additions, not for
    // each one.
    if (history.size() >= BOT_HISTORY_MAX)
        history.erase(history.begin(), history.begin() + history.size() / 2);
    history.push_back(entry);
}

} // namespace

BotClient::BotClient(DatagramSocket *socket)
    : m_connection(con::PROTOCOL_ID, BOT_MAX_PACKET_SIZE, BOT_PEER_TIMEOUT, this,
                   socket != nullptr ? socket : new UDPSocket()),
      m_buffer(BOT_RECEIVE_BUFFER_SIZE) {
    m_connection.getSocket().setTimeoutMs(BOT_RECEIVE_TIMEOUT_MS);
}

BotClient::~BotClient() = default;

void BotClient::connect(const Address &address) {
    m_connection.Connect(address);
}

bool BotClient::connected() {
    return m_connection.Connected();
}

void BotClient::disconnect() {
    m_connection.Disconnect();
}

bool BotClient::leave(int timeout_ms) {
    bool acknowledged = runUntil([this] { return allAcknowledged(); }, timeout_ms);
    disconnect();
    return acknowledged;
}

void BotClient::sendInit(u8 version, const std::string &name) {
    send(makeToServerInit(version, name));
}

void BotClient::sendInit2() {
    send(makeToServerInit2());
}

void BotClient::sendPlayerState(v3f position, v3f speed, f32 pitch, f32 yaw) {
    send(makeToServerPlayerState(position, speed, pitch, yaw), CHANNEL_DEFAULT, false);
}

void BotClient::sendChat(const std::wstring &text) {
    send(makeChatMessage(TOSERVER_CHAT, text));
}

void BotClient::send(const SharedBuffer<u8> &data, u8 channel, bool reliable) {
    m_connection.Send(con::PEER_ID_SERVER, channel, data, reliable);
}

bool BotClient::allAcknowledged() {
    con::Peer *server = m_connection.GetPeerNoEx(con::PEER_ID_SERVER);
    // Without a peer entry for the server nothing can be waiting, so leave() then finishes at once
    // and reports success.
    if (server == nullptr)
        return true;
    for (const con::Channel &channel : server->channels)
        if (!channel.outgoing_reliables.empty())
            return false;
    return true;
}

void BotClient::deletingPeer(con::Peer *peer, bool timeout) {
    if (peer->id == con::PEER_ID_SERVER)
        server_gone = true;
}

bool BotClient::receive() {
    u16 peer_id = 0;
    u32 size;
    try {
        size = m_connection.Receive(peer_id, m_buffer.data(), (u32)m_buffer.size());
    } catch (con::NoIncomingDataException &e) {
        return false;
    } catch (con::InvalidIncomingDataException &e) {
        // A datagram was taken though it held nothing usable. This counts as progress, so
        // receiveReady() goes on to the next one; the two false results end its loop.
        return true;
    } catch (con::PeerNotFoundException &e) {
        return false;
    }
    if (peer_id == con::PEER_ID_SERVER)
        handle(m_buffer.data(), size);
    return true;
}

bool BotClient::runUntil(const std::function<bool()> &done, int timeout_ms) {
    // One scope around the loop: the transport's own scopes inside it then never touch the registry of
    // stacks, which the threads of a load run would otherwise take turns at for every datagram.
    DSTACK("bool BotClient::runUntil(const std::function<bool()>&, int)");
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    // The condition is tested first, so one that already holds succeeds even with a timeout of 0
    // or after the server has gone. It may act as well as test: join() passes advanceJoin(), which
    // moves the handshake on.
    while (!done()) {
        if (server_gone)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now - start > std::chrono::milliseconds(timeout_ms))
            return false;
        receive();
        now = std::chrono::steady_clock::now();
        m_connection.RunTimeouts(std::chrono::duration<float>(now - last).count());
        last = now;
    }
    return true;
}

bool BotClient::join(const Address &address, const std::string &name, int timeout_ms) {
    startJoin(address, name);
    // Each of the three steps gets the whole timeout anew, so with 10 seconds a join can take
    // about 30 before it fails.
    while (join_step != JOIN_DONE)
        if (!runUntil([this] { return advanceJoin(); }, timeout_ms)) {
            join_error = joinStepError();
            return false;
        }
    return true;
}

void BotClient::startJoin(const Address &address, const std::string &name) {
    join_error.clear();
    m_join_name = name;
    // Gives the first runTimeouts() a start to measure from; otherwise it would count from the
    // clock's epoch.
    m_last_timeouts = std::chrono::steady_clock::now();
    join_step = JOIN_CONNECTING;
    connect(address);
}

// Takes at most one step per call. The handshake fields it tests stay set, so an answer that came
// before its step began is not missed. A caller may repeat it until it returns false, as it also
// does once the join is done.
bool BotClient::advanceJoin() {
    switch (join_step) {
    case JOIN_CONNECTING:
        if (!connected())
            return false;
        sendInit(SER_FMT_VER_HIGHEST, m_join_name);
        join_step = JOIN_INIT;
        return true;
    case JOIN_INIT:
        if (!got_init)
            return false;
        sendInit2();
        join_step = JOIN_INIT2;
        return true;
    case JOIN_INIT2:
        // These may arrive in any order. Chat lines are counted, not read: any two pass for the
        // status and join lines, and trimming a full history cannot bring the count below two.
        if (!(got_player_list && got_inventory && got_time && chat.size() >= 2))
            return false;
        join_step = JOIN_DONE;
        return true;
    case JOIN_NOT_STARTED:
    case JOIN_DONE:
        break;
    }
    return false;
}

const char *BotClient::joinStepError() const {
    switch (join_step) {
    case JOIN_CONNECTING:
        return "no answer from the server";
    case JOIN_INIT:
        return "the server did not answer TOSERVER_INIT";
    case JOIN_INIT2:
        return "the server did not complete the handshake (player list, inventory, time, status and join "
               "lines)";
    case JOIN_NOT_STARTED:
    case JOIN_DONE:
        break;
    }
    return "";
}

u32 BotClient::receiveReady(u32 most) {
    // Reads that do not block, then the socket's wait for the blocking API again. What the messages make
    // this side send (acknowledgements, TOSERVER_GOTBLOCKS) goes out in batches: before each read of the
    // socket and at the end.
    struct Turn {
        con::Connection &connection;
        // Runs on every way out, also when a callback throws, so that no sends stay held and
        // runUntil() finds the socket's wait restored.
        ~Turn() {
            connection.releaseSends();
            connection.getSocket().setTimeoutMs(BOT_RECEIVE_TIMEOUT_MS);
        }
    } turn{m_connection};
    m_connection.getSocket().setTimeoutMs(0);
    m_connection.holdSends();
    u32 handled = 0;
    // The limit is tested before the read, so no message is taken beyond it and lost.
    while (handled < most && receive())
        handled++;
    return handled;
}

void BotClient::runTimeouts() {
    auto now = std::chrono::steady_clock::now();
    m_connection.RunTimeouts(std::chrono::duration<float>(now - m_last_timeouts).count());
    m_last_timeouts = now;
}

// A message begins with a two-byte command, so its fields start at offset 2. The command is
// recorded even when the rest proves malformed or no case handles it. Data points into m_buffer,
// which the next receive() overwrites, so whatever is kept must be copied.
void BotClient::handle(const u8 *data, u32 size) {
    if (size < 2) {
        bad_messages++;
        return;
    }
    u16 command = readU16(data);
    keep(commands, command);
    if (on_message)
        on_message(data, size);
    switch (command) {
    case TOCLIENT_INIT:
        if (size < TOCLIENT_INIT_SIZE) {
            bad_messages++;
            return;
        }
        got_init = true;
        init_version = data[2];
        init_position = readV3S16(&data[3]);
        break;
    case TOCLIENT_PLAYER_LIST:
        if ((size - 2) % TOCLIENT_PLAYER_LIST_ENTRY_SIZE != 0)
            bad_messages++;
        got_player_list = true;
        players = parsePlayerList(data, size);
        break;
    case TOCLIENT_INVENTORY:
        got_inventory = true;
        inventory.assign(reinterpret_cast<const char *>(&data[2]), size - 2);
        break;
    case TOCLIENT_TIME:
        if (size < 4) {
            bad_messages++;
            return;
        }
        got_time = true;
        time_of_day = readU16(&data[2]);
        break;
    case TOCLIENT_CHAT: {
        // Two bytes of command, two of character count, then two per character: a count of 5 needs
        // 14 bytes.
        if (size < 4 || size < 4 + 2 * (u32)readU16(&data[2]))
            bad_messages++;
        std::wstring line = parseChatMessage(data, size);
        keep(chat, line);
        if (on_chat)
            on_chat(line);
        break;
    }
    case TOCLIENT_REMOVENODE:
        if (size < 8) {
            bad_messages++;
            return;
        }
        keep(removed_nodes, readV3S16(&data[2]));
        break;
    case TOCLIENT_ADDNODE: {
        // A node's length depends on the version, so this test must come before
        // serializedLength(). Such a message is skipped without counting as malformed.
        if (!ser_ver_supported(init_version))
            return;
        if (size < 8 + MapNode::serializedLength(init_version)) {
            bad_messages++;
            return;
        }
        MapNode n;
        n.deSerialize(&data[8], init_version);
        keep(added_nodes, std::make_pair(readV3S16(&data[2]), n));
        break;
    }
    case TOCLIENT_OBJECT_DATA:
        if (!handleObjectData(data, size))
            bad_messages++;
        break;
    case TOCLIENT_BLOCK_DATA: {
        if (size < 8) {
            bad_messages++;
            return;
        }
        v3s16 p = readV3S16(&data[2]);
        blocks_received++;
        // When the set is full, a position already in it still gets its newer data, while a new
        // one is stored in neither blocks nor block_data. The arrival is counted, acknowledged and
        // reported all the same.
        if (blocks.size() < BOT_BLOCKS_KEPT_MAX || blocks.count(p) != 0) {
            blocks.insert(p);
            if (keep_block_data)
                block_data[p].assign(reinterpret_cast<const char *>(&data[8]), size - 8);
        }
        keep(block_arrivals, p);
        if (acknowledge_blocks)
            send(makeToServerBlockList(TOSERVER_GOTBLOCKS, {p}));
        if (on_block)
            on_block(p);
        break;
    }
    default:
        break;
    }
}

bool BotClient::handleObjectData(const u8 *data, u32 size) {
    if (!ser_ver_supported(init_version))
        return true;
    if (size < 4)
        return false;
    u32 playercount = readU16(&data[2]);
    u32 start = 4;
    // The 2 is the block count behind the player records; this one test covers every read up to
    // and including it.
    if (size < start + playercount * TOCLIENT_OBJECT_DATA_PLAYER_SIZE + 2)
        return false;
    // From here the previous message's contents are gone. A fault in a later block leaves the
    // players and the blocks read so far, and the message stays counted.
    object_data_count++;
    object_players.clear();
    object_blocks.clear();
    for (u32 i = 0; i < playercount; i++, start += TOCLIENT_OBJECT_DATA_PLAYER_SIZE)
        object_players.push_back({readU16(&data[start]), readScaledV3(&data[start + 2])});
    u32 blockcount = readU16(&data[start]);
    start += 2;
    std::istringstream is(std::string(reinterpret_cast<const char *>(&data[start]), size - start),
                          std::ios_base::binary);
    for (u32 i = 0; i < blockcount; i++) {
        u8 posbuf[6];
        if (!is.read(reinterpret_cast<char *>(posbuf), 6))
            return false;
        MapBlockObjectList list(nullptr);
        try {
            list.update(is, init_version, nullptr, 0);
        } catch (SerializationError &e) {
            return false;
        }
        std::vector<DistanceSortedObject> objects;
        list.getObjects(v3f(0, 0, 0), 1e9f, objects);
        std::vector<s16> ids;
        for (const DistanceSortedObject &o : objects)
            ids.push_back(o.obj->m_id);
        object_blocks.push_back({readV3S16(posbuf), ids});
    }
    return true;
}

// Node (3, 10, -2) gives (3, 9, -2) times NODE_UNITS. The subtraction is done in int, so the
// lowest s16 height does not wrap round.
v3f spawnPositionOfInitNode(v3s16 init_node) {
    return v3f((f32)init_node.X * NODE_UNITS, (f32)(init_node.Y - 1) * NODE_UNITS,
               (f32)init_node.Z * NODE_UNITS);
}
