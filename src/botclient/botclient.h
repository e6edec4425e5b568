// A client-side session on the game's transport: connects to a server, runs the two-step handshake,
// acknowledges every block it receives and keeps what the server's messages told it. Used by the
// end-to-end tests and by tools that stand in for a game client.
//
// Thread safety: none; one thread drives a BotClient.
#pragma once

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

    // The handshake's two messages.
    void sendInit(u8 version, const std::string &name);
    void sendInit2();
    // Any message, on channel 0 unless given.
    void send(const SharedBuffer<u8> &data, u8 channel = CHANNEL_DEFAULT, bool reliable = true);

    // Receives and handles at most one message within the socket's wait; false when none came.
    bool receive();
    // Receives (and runs the transport's time-outs) until done() holds or timeout_ms pass; true when it
    // holds.
    bool runUntil(const std::function<bool()> &done, int timeout_ms);
    // Connects, sends TOSERVER_INIT and, after TOCLIENT_INIT, TOSERVER_INIT2, and waits until the player
    // list, inventory, time, the status line and the join line have come. False when any step does not
    // complete in time.
    bool join(const Address &address, const std::string &name, int timeout_ms);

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
    // Nodes the server removed and added, in order (added nodes read in init_version).
    std::vector<v3s16> removed_nodes;
    std::vector<std::pair<v3s16, MapNode>> added_nodes;
    // The last object data: the players' peer ids and positions, and per block its position and the ids of
    // its objects. object_data_count counts the object data messages.
    u32 object_data_count = 0;
    std::vector<std::pair<u16, v3f>> object_players;
    std::vector<std::pair<v3s16, std::vector<s16>>> object_blocks;
    // Called with every message received from the server, before it is handled.
    std::function<void(const u8 *data, u32 size)> on_message;
    // Every TOCLIENT_BLOCK_DATA in order of arrival, and the latest data (after the position) per block.
    std::vector<v3s16> block_arrivals;
    std::map<v3s16, std::string> block_data;
    // Whether each block is acknowledged with TOSERVER_GOTBLOCKS, as a game client does.
    bool acknowledge_blocks = true;
    // Commands of every message received, in order.
    std::vector<u16> commands;
    bool server_gone = false;

    // The transport's callbacks.
    void peerAdded(con::Peer *peer) override {}
    void deletingPeer(con::Peer *peer, bool timeout) override;

    con::Connection &connection() { return m_connection; }

private:
    void handle(const u8 *data, u32 size);
    void handleObjectData(const u8 *data, u32 size);

    con::Connection m_connection;
    std::vector<u8> m_buffer;
};
