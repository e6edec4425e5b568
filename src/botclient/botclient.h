// A client-side session on the game's transport: connects to a server, runs the two-step handshake,
// acknowledges every block it receives and keeps what the server's messages told it. Used by the
// end-to-end tests and by cubeyard-bot, which stands in for game clients.
//
// Whatever the server sends is checked before it is read: short or malformed messages are counted in
// bad_messages and otherwise ignored. What is kept is bounded (BOT_HISTORY_MAX, BOT_BLOCKS_KEPT_MAX), so a
// long run or a hostile server cannot make it grow without end.
//
// Thread safety: none; one thread drives a BotClient. Separate BotClients may run on separate threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/utility.h"
#include "net/connection.h"
#include "net/protocol.h"
#include "net/socket.h"

// The most entries kept in commands and in chat: when one is full, its older half is dropped.
const size_t BOT_HISTORY_MAX = 4096;
// The most distinct block positions kept in blocks; later ones are still acknowledged and counted.
const size_t BOT_BLOCKS_KEPT_MAX = 65536;

class BotClient : public con::PeerHandler {
public:
    // Talks through socket (owned by the connection), or through a new UDP socket when it is null.
    explicit BotClient(DatagramSocket *socket = nullptr);
    ~BotClient() override;
    BotClient(const BotClient &) = delete;
    BotClient &operator=(const BotClient &) = delete;

    // Starts connecting to the server at address; connected() tells when the server has given an id.
    void connect(const Address &address);
    bool connected();
    // Tells the server that this client goes.
    void disconnect();
    // Waits (receiving) until every reliable message sent so far is acknowledged or timeout_ms pass, then
    // disconnects. True when everything was acknowledged.
    bool leave(int timeout_ms);

    // The handshake's two messages.
    void sendInit(u8 version, const std::string &name);
    void sendInit2();
    // TOSERVER_PLAYER_STATE, unreliable like a game client's (the next one replaces a lost one).
    void sendPlayerState(v3f position, v3f speed, f32 pitch, f32 yaw);
    // TOSERVER_CHAT with text (cut to CHAT_MAX_CHARACTERS).
    void sendChat(const std::wstring &text);
    // Any message, on channel 0 unless given.
    void send(const SharedBuffer<u8> &data, u8 channel = CHANNEL_DEFAULT, bool reliable = true);
    // No reliable message to the server waits for its acknowledgement.
    bool allAcknowledged();

    // Receives and handles at most one message within the socket's wait; false when none came.
    bool receive();
    // Receives (and runs the transport's time-outs) until done() holds or timeout_ms pass; true when it
    // holds. False at once when the server is gone.
    bool runUntil(const std::function<bool()> &done, int timeout_ms);
    // Connects, sends TOSERVER_INIT and, after TOCLIENT_INIT, TOSERVER_INIT2, and waits until the player
    // list, inventory, time, the status line and the join line have come. False when any step does not
    // complete in time; join_error then says which.
    bool join(const Address &address, const std::string &name, int timeout_ms);

    // For a caller that drives many clients from one thread and waits on all their sockets at once.
    // The descriptor that turns readable when a datagram has arrived.
    int socketHandle() { return m_connection.getSocket().GetHandle(); }
    // Receives and handles at most most messages of what has already arrived, without waiting; how many.
    u32 receiveReady(u32 most);
    // True when messages may be left that receiveReady would hand out without the socket turning readable
    // again (it stopped at most, or a burst of datagrams without a message filled a read).
    bool hasUnreadInput() const { return m_connection.hasUnreadInput(); }
    // Runs the transport's time-outs for the time since the previous call (or since startJoin).
    void runTimeouts();
    // join() one step at a time: startJoin connects; advanceJoin takes the next step when what the current
    // one waits for has come (true when it did). join_step tells where the join stands, and joinStepError()
    // why it failed when its current step does not complete in time (or the server went away).
    enum JoinStep { JOIN_NOT_STARTED, JOIN_CONNECTING, JOIN_INIT, JOIN_INIT2, JOIN_DONE };
    void startJoin(const Address &address, const std::string &name);
    bool advanceJoin();
    const char *joinStepError() const;
    JoinStep join_step = JOIN_NOT_STARTED;

    // What the server has said so far.
    bool got_init = false;
    u8 init_version = SER_FMT_VER_INVALID;
    v3s16 init_position;
    bool got_player_list = false;
    std::vector<std::pair<u16, std::string>> players;
    bool got_inventory = false;
    std::string inventory;
    bool got_time = false;
    u16 time_of_day = 0;
    std::vector<std::wstring> chat;
    std::set<v3s16> blocks;
    // Every TOCLIENT_BLOCK_DATA received (repeats included), and messages dropped as malformed.
    u64 blocks_received = 0;
    u64 bad_messages = 0;
    // Nodes the server removed and added, in order (added nodes read in init_version); bounded like chat.
    std::vector<v3s16> removed_nodes;
    std::vector<std::pair<v3s16, MapNode>> added_nodes;
    // The last object data: the players' peer ids and positions, and per block its position and the ids of
    // its objects. object_data_count counts the object data messages.
    u32 object_data_count = 0;
    std::vector<std::pair<u16, v3f>> object_players;
    std::vector<std::pair<v3s16, std::vector<s16>>> object_blocks;
    // Called with every message received from the server, before it is handled.
    std::function<void(const u8 *data, u32 size)> on_message;
    // Every TOCLIENT_BLOCK_DATA in order of arrival (bounded like chat), and the latest data (after the
    // position) of each block kept in blocks, unless keep_block_data is cleared.
    std::vector<v3s16> block_arrivals;
    std::map<v3s16, std::string> block_data;
    bool keep_block_data = true;
    // Whether each block is acknowledged with TOSERVER_GOTBLOCKS, as a game client does.
    bool acknowledge_blocks = true;
    // Commands of every message received, in order.
    std::vector<u16> commands;
    bool server_gone = false;
    // Why join() failed, empty after a successful one.
    std::string join_error;

    // Called with each chat line and each block position as they arrive (after the fields above are set).
    std::function<void(const std::wstring &)> on_chat;
    std::function<void(v3s16)> on_block;

    // The transport's callbacks.
    void peerAdded(con::Peer *peer) override {}
    void deletingPeer(con::Peer *peer, bool timeout) override;

    con::Connection &connection() { return m_connection; }

private:
    void handle(const u8 *data, u32 size);
    // False when the message is malformed (what was read before the fault stays).
    bool handleObjectData(const u8 *data, u32 size);

    con::Connection m_connection;
    std::vector<u8> m_buffer;
    std::string m_join_name;
    std::chrono::steady_clock::time_point m_last_timeouts;
};

// The position of the player's feet that TOCLIENT_INIT's node stands for (it names the node half a node
// above them), in world units.
v3f spawnPositionOfInitNode(v3s16 init_node);
