// Admission of new peers and the time-out of peers that agree no version.
#include "server/admission.h"

#include <vector>

#include "common/debug.h"
#include "net/packet.h"
#include "server/server.h"

u32 unjoinedClientsAt(const std::map<u16, RemoteClient *> &clients, u32 address) {
    u32 n = 0;
    for (const auto &i : clients)
        if (i.second->address == address && i.second->negotiated_version == SER_FMT_VER_INVALID)
            n++;
    return n;
}

bool Server::refusePeer(u16 peer_id) {
    con::Peer *peer = m_connection.GetPeerNoEx(peer_id);
    if (peer == nullptr)
        return false;
    u32 address = peer->address.getAddress();
    if (unjoinedClientsAt(m_clients, address) < UNJOINED_PEERS_PER_ADDRESS_MAX)
        return false;
    dout_server << getTimestamp() << ": Server: Refusing peer " << peer_id << ": "
                << UNJOINED_PEERS_PER_ADDRESS_MAX << " peers of ";
    peer->address.print(&dout_server);
    dout_server << " have not joined yet" << std::endl;
    // Its deletion comes back as a peer change for a peer without a client.
    m_refused_peers.insert(peer_id);
    dropPeer(peer_id);
    return true;
}

void Server::dropPeer(u16 peer_id) {
    SharedBuffer<u8> disco(2);
    writeU8(&disco[0], con::TYPE_CONTROL);
    writeU8(&disco[1], con::CONTROLTYPE_DISCO);
    try {
        // What was held for the peer goes ahead of the goodbye, as it would have.
        releaseHeld(peer_id);
        m_connection.SendAsPacket(peer_id, CHANNEL_DEFAULT, disco, false);
    } catch (con::PeerNotFoundException &e) {
        return;
    }
    m_connection.deletePeer(peer_id, true);
}

void Server::expireSessions(float dtime) {
    std::vector<u16> versionless;
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        if (client->pending_version != SER_FMT_VER_INVALID ||
            client->negotiated_version != SER_FMT_VER_INVALID)
            continue;
        client->time_without_version += dtime;
        if (client->time_without_version > VERSIONLESS_PEER_TIMEOUT)
            versionless.push_back(i.first);
    }
    for (u16 peer_id : versionless) {
        dout_server << getTimestamp() << ": Server: Dropping peer " << peer_id
                    << ": no version agreed within " << VERSIONLESS_PEER_TIMEOUT << " s" << std::endl;
        dropPeer(peer_id);
    }
}
