// Client sessions: peer changes, the new player, message dispatch, the handshake, the shared senders and
// the console's player list.
#include "server/sessions.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "items/crafting.h"
#include "items/inventory.h"
#include "server/admission.h"
#include "server/server.h"

namespace {

// Broadcasts are held while players join (Server::holdingBroadcasts): at most this long, and only while
// the latest handshake step is this recent (a peer that connects and goes quiet holds nothing for long).
const float HELD_MAX_SECONDS = 0.25f;
const float JOIN_ACTIVITY_SECONDS = 0.5f;
// The most bytes of held messages one call of releaseHeldMessages sends (at least one message), so that
// a long hold leaves over rounds of the server loop instead of in one: a few milliseconds' work each.
const u32 HELD_RELEASE_BYTES = 32 * 1024;
// Held messages that have not all left this long after the first was held go whole, to the transport and
// its bounds on unacknowledged data: broadcasts made faster than the pace never pile up here.
const float HELD_PACED_SECONDS = 1.0f;

} // namespace

// An offer above the server's range is answered with the server's highest version, one within it
// is taken as it is, and one below it gives the invalid version, which the rest of the session
// code reads as not joined.
u8 negotiateSerializationVersion(u8 offered) {
    if (offered >= SER_FMT_VER_HIGHEST)
        return SER_FMT_VER_HIGHEST;
    if (offered >= SER_FMT_VER_LOWEST)
        return offered;
    return SER_FMT_VER_INVALID;
}

/*
    PlayerInfo
*/

PlayerInfo::PlayerInfo() : id(0), address(0, 0), avg_rtt(0) {
    // An empty name and zero id, address and round trip are what an entry shows until
    // getPlayerInfo fills it in.
    name[0] = 0;
}

void PlayerInfo::PrintLine(std::ostream *s) const {
    (*s) << id << ": \"" << escapeForLog(name) << "\" (" << position.X << "," << position.Y << ","
         << position.Z << ") ";
    address.print(s);
    (*s) << " avg_rtt=" << avg_rtt << std::endl;
}

// The result depends on the order of the list as well as its ids, since each entry weighs ten
// times the one before; the unsigned arithmetic wraps. An empty list gives 1, and a single id 1
// gives (1 + 10 * 2) ^ 0x435aafcd = 0x435aafd8.
u32 PIChecksum(const std::list<PlayerInfo> &l) {
    u32 checksum = 1;
    u32 a = 10;
    for (const PlayerInfo &info : l) {
        checksum += a * ((u32)info.id + 1);
        checksum ^= 0x435aafcd;
        a *= 10;
    }
    return checksum;
}

/*
    Peer changes
*/

void Server::peerAdded(con::Peer *peer) {
    DSTACK("virtual void Server::peerAdded(con::Peer*)");
    if (log_allowed("Server::peerAdded()", dout_server))
        dout_server << "Server::peerAdded(): peer->id=" << peer->id << std::endl;
    // Only the id is queued; the client and player are made later by handlePeerChange, which takes
    // the world lock. Nothing is locked here, so the caller must hold the connection mutex that
    // guards the queue.
    m_peer_changes.push_back(PeerChange{PeerChange::ADDED, peer->id, false});
}

void Server::deletingPeer(con::Peer *peer, bool timeout) {
    DSTACK("virtual void Server::deletingPeer(con::Peer*, bool)");
    if (log_allowed("Server::deletingPeer()", dout_server))
        dout_server << "Server::deletingPeer(): peer->id=" << peer->id << ", timeout=" << timeout
                    << std::endl;
    if (timeout)
        m_stats.peers_timed_out++;
    // The change carries the id and not the pointer, because the peer is gone by the time the
    // change is handled. The timeout flag is kept for the line that tells the others about it.
    m_peer_changes.push_back(PeerChange{PeerChange::DELETED, peer->id, timeout});
}

bool Server::hasPeerChange(u16 peer_id) {
    // Takes the connection mutex itself, so it must not be called with that mutex held.
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    for (const PeerChange &c : m_peer_changes)
        if (c.peer_id == peer_id)
            return true;
    return false;
}

void Server::handlePeerChanges(bool all) {
    auto start = std::chrono::steady_clock::now();
    // The first change is exempt from the time limit, so every call makes progress even if the
    // allowed time is zero. With all set, the loop runs until the queue is empty.
    for (bool first = true;; first = false) {
        // Every leaving player's line goes to every client: when many leave at once, the changes are
        // handled over several calls, so that steps and messages go on in between.
        if (!all && !first && std::chrono::steady_clock::now() - start >= m_peer_change_time)
            break;
        PeerChange c;
        {
            // The console's kicks queue changes from the main thread.
            std::lock_guard<std::mutex> lock(m_connection_mutex);
            if (m_peer_changes.empty())
                break;
            c = m_peer_changes.front();
            m_peer_changes.pop_front();
        }
        if (log_allowed("Server: Handling peer change", dout_server))
            dout_server << "Server: Handling peer change: "
                        << "id=" << c.peer_id << ", timeout=" << c.timeout << std::endl;
        // The queue's lock is released by now. handlePeerChange takes the world mutex and then
        // this same one, so holding it here would deadlock.
        handlePeerChange(c);
    }
    // A leaving player's file, serialized under the locks, is written after them.
    writeQueuedPlayers();
}

v3f Server::findSpawnPosition() {
    Map &map = m_environment.getMap();
    f32 groundheight = GROUND_HEIGHT_UNSET;
    try {
        map.emergeSector(v2s16(0, 0));
        groundheight = map.getGroundHeight(v2s16(0, 0), true);
    } catch (InvalidPositionException &e) {
    }
    // Without ground at the origin the player starts one node above height 0, as over ground below 0.
    if (!(groundheight > GROUND_HEIGHT_VALID_MIN)) {
        if (log_allowed("Server: No ground height at the origin", dout_server))
            dout_server << getTimestamp() << ": Server: No ground height at the origin; spawning at height 0"
                        << std::endl;
        groundheight = 0;
    }
    // Ground below height 0 counts as 0, so the player does not start lower than node 1.
    if (groundheight < 0)
        groundheight = 0;
    // The added node must still fit an s16: 32766 + 1 is its maximum, 32767. Ground at 12.6 gives
    // 13.6, cut to y = 13.
    if (groundheight > 32766)
        groundheight = 32766;
    s16 y = (s16)(groundheight + 1);
    return v3f(0, y * NODE_UNITS, 0);
}

void Server::handlePeerChange(PeerChange &c) {
    DSTACK("void Server::handlePeerChange(PeerChange&)");
    // The world mutex comes before the connection mutex, as in ProcessData and disconnectClients.
    // Taking them the other way round in one place could deadlock against the others.
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);

    auto found = m_clients.find(c.peer_id);
    RemoteClient *n = found == m_clients.end() ? nullptr : found->second;

    if (c.type == PeerChange::ADDED) {
        // An id may come back only after its deletion was handled; the queue keeps changes in
        // order, so the old client is gone before the new one is added.
        ASSERT(n == __null);
        // A refused peer gets neither a client nor a player, so the deletion branch below must not
        // expect them.
        if (refusePeer(c.peer_id))
            return;
        noteJoinActivity();
        RemoteClient *client = new RemoteClient();
        client->peer_id = c.peer_id;
        // The peer may have left between the queuing of this change and now, in which case the
        // client is still made and its own deletion follows.
        if (con::Peer *peer = m_connection.GetPeerNoEx(c.peer_id))
            client->address = peer->address.getAddress();
        m_clients[client->peer_id] = client;

        Player *player = m_environment.getPlayer(c.peer_id);
        ASSERT(player == __null);
        player = new ServerRemotePlayer();
        // The player is tied to the connection by this id, by which the message handlers look it
        // up. It gets the name the client asks for only at INIT, in namePlayer.
        player->peer_id = c.peer_id;
        player->setPosition(findSpawnPosition());
        m_environment.addPlayer(player);

        if (g_settings.getBool("creative_mode")) {
            InventoryList *list = player->inventory.getList("main");
            InventoryItem *r = list->addItem(new ToolItem("STPick", 0));
            ASSERT(r == __null);
            r = list->addItem(new ToolItem("MesePick", 0));
            ASSERT(r == __null);
            const u8 materials[] = {3, 0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12};
            // Whatever addItem hands back belongs to this code, so it is deleted; for an item that
            // was taken whole it is null, and deleting null does nothing.
            for (u8 content : materials)
                delete list->addItem(new MaterialItem(content, 1));
            r = list->addItem(new MapBlockObjectItem("Sign Example text"));
            ASSERT(r == __null);
        }
    } else if (c.type == PeerChange::DELETED) {
        // Erasing the id here ends the refusal, so that a later peer with the same id starts
        // fresh.
        if (n == nullptr && m_refused_peers.erase(c.peer_id) > 0)
            return;
        ASSERT(n != __null);
        Player *player = m_environment.getPlayer(c.peer_id);
        std::wstring message = L"*** ";
        message += player != nullptr ? narrow_to_wide(player->getName()) : L"unknown";
        message += L" left game";
        if (c.timeout)
            message += L" (timed out)";

        // A client that left before completing INIT2 did not play, so nothing is saved for it. The
        // save has to be queued before removePlayer below takes the player out of the environment.
        if (player != nullptr && m_player_store && n->negotiated_version != SER_FMT_VER_INVALID) {
            m_player_store->queueSave(*player);
            m_player_store->forget(player->getName());
        }
        m_environment.removePlayer(c.peer_id);
        // The client leaves the map before the broadcast at the end, which walks m_clients and
        // would otherwise reach the deleted record.
        delete n;
        m_clients.erase(found);
        // Messages still held would otherwise stay in the count and go to a later peer that gets
        // the same id.
        forgetHeld(c.peer_id);

        m_player_list_changed = true;
        BroadcastChatMessage(message);
    } else {
        ASSERT(0);
    }
}

/*
    Messages
*/

void Server::ProcessData(u8 *data, u32 datasize, u16 peer_id) {
    DSTACK("void Server::ProcessData(irr::u8*, irr::u32, irr::u16)");
    // Both locks are held for the whole message. The handlers and senders below rely on that and
    // take neither themselves.
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);

    try {
        // A message can be handled after its peer has gone, so the peer is looked up before its
        // client is.
        if (m_connection.GetPeerNoEx(peer_id) == nullptr) {
            if (log_allowed("Server::ProcessData(): Cancelling: peer not found", derr_server))
                derr_server << getTimestamp() << ": Server::ProcessData(): Cancelling: peer " << peer_id
                            << " not found" << std::endl;
            return;
        }
        RemoteClient *client = getClient(peer_id);
        u8 peer_ser_ver = client->negotiated_version;

        if (datasize < 2)
            return;
        u16 command = readU16(&data[0]);

        // The two handshake messages are handled before the version check because they are what
        // sets the version; any other message is dropped until INIT2 has completed the handshake.
        if (command == TOSERVER_INIT) {
            handleInit(data, datasize, peer_id, client);
            return;
        }
        if (command == TOSERVER_INIT2) {
            handleInit2(data, datasize, peer_id, client);
            return;
        }

        if (peer_ser_ver == SER_FMT_VER_INVALID) {
            if (log_allowed("Server::ProcessData(): Cancelling: Peer serialization format invalid",
                            derr_server))
                derr_server
                    << getTimestamp()
                    << ": Server::ProcessData(): Cancelling: Peer serialization format invalid or not "
                       "initialized. Skipping incoming command="
                    << command << std::endl;
            return;
        }

        Player *player = m_environment.getPlayer(peer_id);
        if (player == nullptr) {
            if (log_allowed("Server::ProcessData(): Cancelling: No player", derr_server))
                derr_server << "Server::ProcessData(): Cancelling: No player for peer_id=" << peer_id
                            << std::endl;
            return;
        }

        // A message shorter than its minimum is dropped without a log line. Sign texts and chat
        // have no minimum here, so their handlers get the length as it came.
        switch (command) {
        case TOSERVER_PLAYER_STATE:
            if (datasize >= TOSERVER_PLAYER_STATE_MIN_SIZE)
                handlePlayerState(data, datasize, player);
            break;
        case TOSERVER_GOTBLOCKS:
            if (datasize >= TOSERVER_BLOCKLIST_MIN_SIZE)
                handleGotBlocks(data, datasize, client);
            break;
        case TOSERVER_DELETEDBLOCKS:
            if (datasize >= TOSERVER_BLOCKLIST_MIN_SIZE)
                handleDeletedBlocks(data, datasize, client);
            break;
        case TOSERVER_CLICK_OBJECT:
            if (datasize >= TOSERVER_CLICK_OBJECT_MIN_SIZE)
                handleClickObject(data, datasize, peer_id, player);
            break;
        case TOSERVER_NODE_ACTION:
            if (datasize >= TOSERVER_NODE_ACTION_MIN_SIZE)
                handleNodeAction(data, datasize, peer_id, player);
            break;
        case TOSERVER_SIGN_TEXT:
            handleSignText(data, datasize, player);
            break;
        case TOSERVER_INVENTORY_ACTION:
            if (datasize >= TOSERVER_INVENTORY_ACTION_MIN_SIZE)
                handleInventoryAction(data, datasize, peer_id, player);
            break;
        case TOSERVER_CHAT:
            handleChat(data, datasize, peer_id, player);
            break;
        default:
            if (log_allowed("WARNING: Server::ProcessData(): Ignoring unknown command", derr_server))
                derr_server << "WARNING: Server::ProcessData(): Ignoring unknown command " << command
                            << std::endl;
            break;
        }
    } catch (SendFailedException &e) {
        // A failed send ends this message only. What the handler changed before the send stays
        // changed.
        if (log_allowed("Server::ProcessData(): SendFailedException", derr_server))
            derr_server << "Server::ProcessData(): SendFailedException: "
                        << "what=" << e.what() << std::endl;
    }
}

void Server::handleInit(u8 *data, u32 datasize, u16 peer_id, RemoteClient *client) {
    if (datasize < TOSERVER_INIT_MIN_SIZE)
        return;
    if (log_allowed("Server: Got TOSERVER_INIT", derr_server))
        derr_server << getTimestamp() << ": Server: Got TOSERVER_INIT from " << peer_id << std::endl;

    // The offered version is the byte after the two of the command, and the name field starts
    // right behind it at 3.
    u8 deployed = negotiateSerializationVersion(data[2]);
    // Only INIT2 moves this to negotiated_version, so until then the client gets no broadcasts. An
    // invalid result is stored as well: it takes no place in refuseJoin's count, and an INIT2 that
    // follows leaves the client not joined.
    client->pending_version = deployed;
    if (deployed == SER_FMT_VER_INVALID) {
        if (log_allowed("Server: Cannot negotiate serialization version", derr_server))
            derr_server << getTimestamp() << ": Server: Cannot negotiate serialization version with peer "
                        << peer_id << std::endl;
        return;
    }

    Player *player = m_environment.getPlayer(peer_id);
    if (player == nullptr)
        throw con::InvalidIncomingDataException("Server::ProcessData(): INIT: Player doesn't exist");

    if (datasize >= TOSERVER_INIT_WITH_NAME_SIZE) {
        char playername[PLAYERNAME_SIZE];
        // The field may arrive without a terminator, so its last byte is set to 0 before it is
        // read as a string. A name thus has at most PLAYERNAME_SIZE - 1 bytes.
        memcpy(playername, &data[3], PLAYERNAME_SIZE);
        playername[PLAYERNAME_SIZE - 1] = 0;
        if (!namePlayer(player, client, playername))
            return;
    }
    // Asked after the naming, because the join gate judges the name. When this or namePlayer turns
    // the client away, the peer has been dropped already and no reply may follow.
    if (refuseJoin(peer_id, player->getName()))
        return;

    noteJoinActivity();
    v3s16 node = floatToInt(player->getPosition() + v3f(0, NODE_UNITS / 2, 0));
    sendInOrder(peer_id, makeToClientInit(deployed, node));
}

bool Server::namePlayer(Player *player, RemoteClient *client, const char *name) {
    // The name is the stored player's identity: a second name would carry one player's things to another.
    if (client->named) {
        // Only a different name is worth a log line. Either way the answer is true, so a repeated
        // INIT goes on under the first name.
        if (strncmp(player->getName(), name, PLAYERNAME_SIZE - 1) != 0 &&
            log_allowed("Server: Keeping the name of a named player", dout_server))
            dout_server << getTimestamp() << ": Server: Peer " << client->peer_id << " keeps the name \""
                        << escapeForLog(player->getName()) << "\"" << std::endl;
        return true;
    }
    std::string wanted(name, strnlen(name, PLAYERNAME_SIZE - 1));
    // Players are in the environment from their connection on, so a name is taken as soon as one
    // INIT has claimed it, even if that client has not sent INIT2. Two players with one name would
    // share one stored record.
    for (Player *other : m_environment.getPlayers()) {
        if (other != player && wanted == other->getName()) {
            if (log_allowed("Server: Refusing a name that is playing", dout_server))
                dout_server << getTimestamp() << ": Server: Refusing peer " << client->peer_id << ": the name \""
                            << escapeForLog(wanted) << "\" is playing already" << std::endl;
            dropPeer(client->peer_id);
            return false;
        }
    }
    player->updateName(wanted.c_str());
    client->named = true;
    // The store is given only the player, so the name has to be set before the load. handleInit
    // reads the position after this and so tells the client the one that holds after loading.
    if (m_player_store)
        m_player_store->load(*player);
    return true;
}

void Server::handleInit2(u8 *data, u32 datasize, u16 peer_id, RemoteClient *client) {
    if (log_allowed("Server: Got TOSERVER_INIT2", derr_server))
        derr_server << getTimestamp() << ": Server: Got TOSERVER_INIT2 from " << peer_id << std::endl;

    // Only a client's first INIT2 joins it: one that comes again may find its blocks among the candidates
    // of a round.
    if (client->negotiated_version == SER_FMT_VER_INVALID)
        m_first_blocks_due.push_back(peer_id);
    // With a valid version the client counts as joined from here: broadcasts reach it, its other
    // messages are accepted and its player is saved when it leaves. The test above must come
    // first, or no client would look new.
    client->negotiated_version = client->pending_version;
    noteJoinActivity();

    // The joining client has the list at once; the others with the next step's.
    sendInOrder(peer_id, playerListMessage());
    m_player_list_changed = true;
    SendInventory(peer_id);
    SendTimeOfDay(peer_id);
    // The version is set by now, so the status line already names the newcomer among the clients.
    SendChatMessage(peer_id, getStatusString());

    Player *player = m_environment.getPlayer(peer_id);
    std::wstring message = L"*** ";
    message += player != nullptr ? narrow_to_wide(player->getName()) : L"unknown";
    message += L" joined game";
    BroadcastChatMessage(message, peer_id);
}

// Both block lists: count (u8) at 2, then the positions. A list that ends before one of its positions is
// invalid data; the positions before that point are already handled.
void Server::handleGotBlocks(u8 *data, u32 datasize, RemoteClient *client) {
    // The count is a single byte, so one message carries at most 255 positions.
    u32 count = data[2];
    for (u32 i = 0; i < count; i++) {
        // Each position takes 6 bytes after the 3 of command and count, so the first needs 9 bytes
        // in all and a list of three needs 21. The check runs before each read, so nothing past
        // the end is read.
        if (datasize < 2 + 1 + (i + 1) * 6)
            throw con::InvalidIncomingDataException("GOTBLOCKS length is too short");
        client->GotBlock(readV3S16(&data[2 + 1 + i * 6]));
    }
}

void Server::handleDeletedBlocks(u8 *data, u32 datasize, RemoteClient *client) {
    u32 count = data[2];
    for (u32 i = 0; i < count; i++) {
        if (datasize < 2 + 1 + (i + 1) * 6)
            throw con::InvalidIncomingDataException("DELETEDBLOCKS length is too short");
        // The layout and length check are those of GOTBLOCKS, but here the client has dropped the
        // block, so it no longer counts as sent.
        client->SetBlockNotSent(readV3S16(&data[2 + 1 + i * 6]));
    }
}

std::wstring Server::getStatusString() {
    std::wostringstream os(std::ios_base::binary);
    os << L"# Server: ";
    os << L"uptime=" << m_uptime.get();
    os << L", clients={";
    // Walks the clients and asks the environment without locking; handleInit2 calls it with both
    // locks held.
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        if (client->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        Player *player = m_environment.getPlayer(client->peer_id);
        // Each name is followed by a comma, the last one too, so two players read
        // clients={ann,bob,}.
        os << (player != nullptr ? narrow_to_wide(player->getName()) : L"unknown") << L",";
    }
    os << L"}";
    return os.str();
}

/*
    Senders
*/

SharedBuffer<u8> Server::playerListMessage() {
    // Takes every player of the environment, so a client that has connected but not finished its
    // handshake is listed too.
    const std::list<Player *> &all = m_environment.getPlayers();
    std::vector<std::pair<u16, std::string>> players;
    players.reserve(all.size());
    for (Player *player : all)
        players.push_back({player->peer_id, player->getName()});
    return makeToClientPlayerList(players);
}

void Server::SendPlayerInfos() {
    DSTACK("void Server::SendPlayerInfos()");
    m_player_list_changed = false;
    SharedBuffer<u8> message = playerListMessage();
    // Asked once before the loop, because the first held message changes the count and start time
    // the answer depends on. All clients then get the same treatment.
    bool hold = holdingBroadcasts();
    // Clients that have not joined get the list when they do.
    for (auto &i : m_clients) {
        if (i.second->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        try {
            sendInOrder(i.first, message, hold);
        } catch (con::PeerNotFoundException &e) {
            // The peer has just gone; its deletion is queued.
        }
    }
}

void Server::SendChangedPlayerList() {
    // However many joins and departures set the flag since the last list, a single new list covers
    // them all.
    if (m_player_list_changed)
        SendPlayerInfos();
}

void Server::SendInventory(u16 peer_id) {
    DSTACK("void Server::SendInventory(irr::u16)");
    Player *player = m_environment.getPlayer(peer_id);
    if (player == nullptr)
        return;
    // Outside creative mode the craft result is brought up to date first, so that the client gets
    // a result that fits the rest of the inventory it is sent.
    if (!g_settings.getBool("creative_mode"))
        updateCraftResult(&player->inventory);
    std::ostringstream os(std::ios_base::binary);
    player->inventory.serialize(os);
    // A peer that has gone is not caught here, unlike in the chat and time senders: the exception
    // passes to the caller.
    sendInOrder(peer_id, makeToClientInventory(os.str()));
}

void Server::SendChatMessage(u16 peer_id, const std::wstring &message) {
    DSTACK("void Server::SendChatMessage(irr::u16, const std::wstring&)");
    try {
        sendInOrder(peer_id, makeChatMessage(TOCLIENT_CHAT, message));
    } catch (con::PeerNotFoundException &e) {
        // The peer has just gone; its deletion is queued.
    }
}

void Server::BroadcastChatMessage(const std::wstring &message, u16 joining) {
    DSTACK("void Server::BroadcastChatMessage(const std::wstring&)");
    // Made once: every joined client gets the same bytes.
    SharedBuffer<u8> data = makeChatMessage(TOCLIENT_CHAT, message);
    // As with the player list, the decision is made once, before held messages can change it.
    bool hold = holdingBroadcasts();
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        ASSERT(client->peer_id == i.first);
        if (client->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        // A peer the transport has already let go of (its deletion is queued) is passed over without the
        // cost of an exception: when peers leave in numbers, every line would raise one per gone peer.
        if (m_connection.GetPeerNoEx(client->peer_id) == nullptr)
            continue;
        // The joining client is exempt from the hold and can read its own line at once, yet it
        // still waits behind anything already held for it.
        sendInOrder(client->peer_id, data, hold && client->peer_id != joining);
    }
}

void Server::SendTimeOfDay(u16 peer_id) {
    try {
        // The time of day stays within 0 to 24000, so it fits 16 bits.
        sendInOrder(peer_id, makeToClientTime((u16)m_time_of_day.get()));
    } catch (con::PeerNotFoundException &e) {
        // The peer has just gone; its deletion is queued.
    }
}

/*
    Held broadcasts
*/

void Server::sendInOrder(u16 peer_id, const SharedBuffer<u8> &data, bool hold) {
    // Behind what is held for the client, it waits too: the held messages leave in order, paced.
    if (hold || m_held_messages.count(peer_id) > 0) {
        // The start time is set only when nothing is held for anyone, so both time limits run from
        // the oldest hold and not from the latest message.
        if (m_held_count == 0)
            m_held_since = m_uptime.get();
        m_held_messages[peer_id].push_back(data);
        // This count must equal the sum of all the queues, since releaseHeldMessages loops until
        // it is 0. Each place that takes messages out lowers it by as many.
        m_held_count++;
        return;
    }
    m_connection.Send(peer_id, CHANNEL_DEFAULT, data, true);
}

void Server::sendToAllInOrder(const SharedBuffer<u8> &data) {
    // Goes over the transport's peers and not the client records, so peers that have not finished
    // the handshake get the message too.
    for (con::Peer *peer : m_connection.GetPeers())
        sendInOrder(peer->id, data);
}

void Server::releaseHeld(u16 peer_id) {
    auto held = m_held_messages.find(peer_id);
    if (held == m_held_messages.end())
        return;
    std::deque<SharedBuffer<u8>> messages;
    // The queue is taken out and the count lowered before the first send. If a send throws, the
    // bookkeeping is already right and the remaining messages are dropped with the local queue.
    messages.swap(held->second);
    m_held_messages.erase(held);
    m_held_count -= messages.size();
    for (const SharedBuffer<u8> &message : messages)
        m_connection.Send(peer_id, CHANNEL_DEFAULT, message, true);
}

void Server::forgetHeld(u16 peer_id) {
    auto held = m_held_messages.find(peer_id);
    if (held == m_held_messages.end())
        return;
    // Discards the messages without sending them. The size has to be read before the erase
    // destroys the queue.
    m_held_count -= held->second.size();
    m_held_messages.erase(held);
}

void Server::releaseHeldMessages() {
    if (m_held_count == 0 || holdingBroadcasts())
        return;
    // Round by round over the clients, a message each, so that every client's wait is about the same.
    bool paced = m_uptime.get() - m_held_since < HELD_PACED_SECONDS;
    u32 bytes = 0;
    // The byte limit is checked between rounds, so a round is always finished: with two clients
    // and messages of 10 KB, the first round makes 20 KB, the second 40 KB, and the loop stops
    // there.
    while (m_held_count > 0 && (!paced || bytes < HELD_RELEASE_BYTES))
        bytes += releaseHeldRound();
}

u32 Server::releaseHeldRound() {
    u32 bytes = 0;
    for (auto i = m_held_messages.begin(); i != m_held_messages.end();) {
        std::deque<SharedBuffer<u8>> &messages = i->second;
        try {
            // There is always a front message, because a queue is put in the map with its first
            // message and erased below with its last.
            SharedBuffer<u8> message = messages.front();
            messages.pop_front();
            // Counted out before the send, so that if the send throws, the handler below subtracts
            // only the messages still in the queue.
            m_held_count--;
            bytes += message.getSize();
            m_connection.Send(i->first, CHANNEL_DEFAULT, message, true);
        } catch (con::PeerNotFoundException &e) {
            // The peer has just gone; its deletion is queued.
            m_held_count -= messages.size();
            messages.clear();
        }
        // An emptied queue must leave the map: sendInOrder takes the mere presence of an entry as
        // a reason to hold, so the client's later messages would go on being held.
        i = messages.empty() ? m_held_messages.erase(i) : std::next(i);
    }
    return bytes;
}

bool Server::holdingBroadcasts() {
    float now = m_uptime.get();
    // A handshake that stalls stops holding here: with its last step at 20.0, broadcasts go
    // straight out from just after 20.5, even though the client has still not joined.
    if (now - m_join_activity > JOIN_ACTIVITY_SECONDS)
        return false;
    // This limit applies only while something is held. With the first message held at 10.0, a call
    // at 10.3 answers false, and the release can begin although a client is still joining.
    if (m_held_count > 0 && now - m_held_since > HELD_MAX_SECONDS)
        return false;
    // Recent activity alone is not enough: once every client has finished its handshake, there is
    // nobody to hold for.
    for (auto &i : m_clients)
        if (i.second->negotiated_version == SER_FMT_VER_INVALID)
            return true;
    return false;
}

void Server::noteJoinActivity() {
    // Called for a new connection, for INIT and for INIT2, so each step of a handshake renews the
    // time the hold checks.
    m_join_activity = m_uptime.get();
}

/*
    The console's player list
*/

std::list<PlayerInfo> Server::getPlayerInfo() {
    DSTACK("core::list<PlayerInfo> Server::getPlayerInfo()");
    std::lock_guard<std::mutex> world_lock(m_world_mutex);
    std::lock_guard<std::mutex> connection_lock(m_connection_mutex);

    // The entries are copies made under both locks, so the caller can print them after the locks
    // are gone.
    std::list<PlayerInfo> list;
    for (Player *player : m_environment.getPlayers()) {
        PlayerInfo info;
        con::Peer *peer = m_connection.GetPeerNoEx(player->peer_id);
        // A player stays in the environment until its peer's deletion is handled, so the peer may
        // be missing. Such an entry keeps the id 0 and the zero address of the constructor.
        if (peer != nullptr) {
            info.id = peer->id;
            info.address = peer->address;
            info.avg_rtt = peer->avg_rtt;
        }
        // Cuts a name that is too long and always terminates it, so PrintLine can read it as a
        // string.
        snprintf(info.name, PLAYERNAME_SIZE, "%s", player->getName());
        info.position = player->getPosition();
        list.push_back(info);
    }
    return list;
}
