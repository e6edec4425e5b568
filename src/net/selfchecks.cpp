#include "net/selfchecks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "common/debug.h"
#include "common/selfcheck.h"
#include "net/connection.h"
#include "net/socket.h"

namespace {

// Datagrams in flight towards one end: sender and bytes.
typedef std::deque<std::pair<Address, std::string>> Datagrams;

// One end of a wire in memory between two connections: what it sends lands in the other end's queue,
// whatever the destination.
class WireEnd : public DatagramSocket {
public:
    WireEnd(Address self, Datagrams *in, Datagrams *out) : m_self(self), m_in(in), m_out(out) {}
    void Bind(u16 port) override {}
    void Send(const Address &destination, const void *data, int size) override {
        m_out->push_back({m_self, std::string(static_cast<const char *>(data), size)});
    }
    int Receive(Address &sender, void *data, int size) override {
        if (m_in->empty())
            return -1;
        int n = std::min<int>(size, (int)m_in->front().second.size());
        memcpy(data, m_in->front().second.data(), n);
        sender = m_in->front().first;
        m_in->pop_front();
        return n;
    }
    bool WaitData(int timeout_ms) override { return !m_in->empty(); }
    int GetHandle() override { return -1; }
    void setTimeoutMs(int timeout_ms) override {}

private:
    Address m_self;
    Datagrams *m_in;
    Datagrams *m_out;
};

class CountingHandler : public con::PeerHandler {
public:
    void peerAdded(con::Peer *peer) override { added++; }
    void deletingPeer(con::Peer *peer, bool timeout) override {}
    int added = 0;
};

// Receives on c: true with the next message, false when nothing more is queued.
bool receiveOne(con::Connection &c, u16 &peer_id, std::string &message) {
    char buf[4096];
    try {
        u32 n = c.Receive(peer_id, reinterpret_cast<u8 *>(buf), sizeof(buf));
        message.assign(buf, n);
        return true;
    } catch (con::NoIncomingDataException &) {
        return false;
    }
}

SharedBuffer<u8> bufferOf(const std::string &s) {
    return SharedBuffer<u8>(reinterpret_cast<const u8 *>(s.data()), (u32)s.size());
}

} // namespace

void selfcheck_socket() {
    UDPSocket receiver;
    receiver.Bind(0);
    sockaddr_in bound;
    socklen_t length = sizeof(bound);
    ASSERT(getsockname(receiver.GetHandle(), reinterpret_cast<sockaddr *>(&bound), &length) == 0);
    u16 port = ntohs(bound.sin_port);
    ASSERT(port != 0);

    UDPSocket sender;
    const char text[] = "self-check";
    sender.Send(Address(127, 0, 0, 1, port), text, sizeof(text));
    receiver.setTimeoutMs(1000);
    char buf[64];
    Address from;
    int n = receiver.Receive(from, buf, sizeof(buf));
    ASSERT(n == (int)sizeof(text) && memcmp(buf, text, sizeof(text)) == 0);
    ASSERT(from.getAddress() == 0x7F000001 && from.getPort() != 0);
}

void selfcheck_connection() {
    const Address server_address(127, 0, 0, 1, 30000), client_address(127, 0, 0, 1, 40000);
    Datagrams to_server, to_client;
    CountingHandler server_handler, client_handler;
    con::Connection server(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &server_handler,
                           new WireEnd(server_address, &to_server, &to_client));
    con::Connection client(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &client_handler,
                           new WireEnd(client_address, &to_client, &to_server));
    server.Serve(server_address.getPort());
    client.Connect(server_address);

    // The client's first message makes it peer 2; the server's answer gives it that id.
    u16 peer_id = 0;
    std::string message;
    ASSERT(receiveOne(server, peer_id, message) && peer_id == 2 && message.empty());
    ASSERT(!receiveOne(client, peer_id, message));
    ASSERT(client.Connected() && client.GetPeerID() == 2 && server_handler.added == 1);

    // A message several datagrams long, reliably both ways: split, acknowledged and put together again.
    std::string big;
    for (u32 i = 0; i < 3 * con::MAX_PACKET_SIZE; i++)
        big += (char)(i * 31 + 7);
    client.Send(con::PEER_ID_SERVER, 1, bufferOf(big), true);
    ASSERT(to_server.size() > 1);
    ASSERT(receiveOne(server, peer_id, message) && peer_id == 2 && message == big);
    server.Send(2, 1, bufferOf("back"), true);
    ASSERT(receiveOne(client, peer_id, message) && peer_id == con::PEER_ID_SERVER && message == "back");
    ASSERT(!receiveOne(server, peer_id, message));
    ASSERT(server.GetPeer(2)->outgoingReliableBytes() == 0 &&
           client.GetPeer(con::PEER_ID_SERVER)->outgoingReliableBytes() == 0);
}

void add_net_selfchecks() {
    add_selfcheck("socket", selfcheck_socket);
    add_selfcheck("connection", selfcheck_connection);
}
