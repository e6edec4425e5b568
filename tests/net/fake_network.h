// An in-memory network for driving con::Connection without sockets: every FakeSocket is an endpoint at an
// address; a datagram sent goes through the link faults (loss, duplication, reordering) into the inbox of
// the endpoint at its destination. Everything is deterministic for a given seed.
#pragma once

#include "net/connection.h"
#include "net/socket.h"

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct Datagram {
    Address from;
    Address to;
    std::vector<u8> data;
};

class FakeNetwork {
public:
    explicit FakeNetwork(unsigned seed = 1) : m_rng(seed) {}

    // Link faults, applied to every sent datagram.
    double drop = 0.0;      // chance that a datagram is lost
    double duplicate = 0.0; // chance that it arrives twice
    double reorder = 0.0;   // chance that it overtakes up to four datagrams already queued

    // Every datagram handed to the network, in order, before the faults.
    std::vector<Datagram> sent;

    void send(const Datagram &d) {
        sent.push_back(d);
        if (chance(drop))
            return;
        enqueue(d);
        if (chance(duplicate))
            enqueue(d);
    }
    // Puts a datagram straight into the inbox of its destination.
    void inject(const Address &from, const Address &to, const std::vector<u8> &data) {
        m_inboxes[key(to)].push_back({from, to, data});
    }
    std::deque<Datagram> &inbox(const Address &a) { return m_inboxes[key(a)]; }

private:
    static std::pair<u32, u16> key(const Address &a) { return {a.getAddress(), a.getPort()}; }
    bool chance(double p) { return p > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < p; }
    void enqueue(const Datagram &d) {
        std::deque<Datagram> &q = m_inboxes[key(d.to)];
        if (!q.empty() && chance(reorder)) {
            size_t back = std::uniform_int_distribution<size_t>(1, std::min<size_t>(4, q.size()))(m_rng);
            q.insert(q.end() - back, d);
        } else {
            q.push_back(d);
        }
    }

    std::mt19937 m_rng;
    std::map<std::pair<u32, u16>, std::deque<Datagram>> m_inboxes;
};

class FakeSocket : public DatagramSocket {
public:
    FakeSocket(FakeNetwork *network, Address address) : m_network(network), m_address(address) {}

    // Port 0 keeps the port given at construction, as if the system had chosen it.
    void Bind(u16 port) override {
        if (port != 0)
            m_address.setPort(port);
    }
    void Send(const Address &destination, const void *data, int size) override {
        const u8 *bytes = static_cast<const u8 *>(data);
        m_network->send({m_address, destination, std::vector<u8>(bytes, bytes + size)});
    }
    int Receive(Address &sender, void *data, int size) override {
        std::deque<Datagram> &q = m_network->inbox(m_address);
        if (q.empty())
            return -1;
        Datagram d = q.front();
        q.pop_front();
        int n = std::min<int>(size, (int)d.data.size());
        if (n > 0)
            memcpy(data, d.data.data(), n);
        sender = d.from;
        return n;
    }
    bool WaitData(int timeout_ms) override { return !m_network->inbox(m_address).empty(); }
    int GetHandle() override { return 3; }
    void setTimeoutMs(int timeout_ms) override {}

    const Address &address() const { return m_address; }

private:
    FakeNetwork *m_network;
    Address m_address;
};

// Records the handler calls as text: "added 2", "deleted 2 timeout=1".
class RecordingHandler : public con::PeerHandler {
public:
    void peerAdded(con::Peer *peer) override { events.push_back("added " + std::to_string(peer->id)); }
    void deletingPeer(con::Peer *peer, bool timeout) override {
        events.push_back("deleted " + std::to_string(peer->id) + " timeout=" + std::to_string(timeout));
    }
    std::vector<std::string> events;
};

// A message as bytes, and back.
inline SharedBuffer<u8> bytes(const std::vector<u8> &v) {
    return SharedBuffer<u8>(v.data(), (u32)v.size());
}
inline std::vector<u8> vec(const SharedBuffer<u8> &b) {
    return std::vector<u8>(*b, *b + b.getSize());
}

// Receives until nothing more is queued; returns the messages with their senders.
inline std::vector<std::pair<u16, std::vector<u8>>> receiveAll(con::Connection &c, u32 datasize = 20000) {
    std::vector<std::pair<u16, std::vector<u8>>> got;
    std::vector<u8> buf(datasize);
    for (;;) {
        try {
            u16 peer_id = 0;
            u32 n = c.Receive(peer_id, buf.data(), datasize);
            got.push_back({peer_id, std::vector<u8>(buf.begin(), buf.begin() + n)});
        } catch (con::NoIncomingDataException &e) {
            return got;
        }
    }
}

// Receives until nothing is left in the inbox of at, as a thread that calls Receive again at once would:
// one Receive reads a bounded number of datagrams, so a long queue of datagrams without a message takes
// several calls.
inline std::vector<std::pair<u16, std::vector<u8>>> receiveQueued(FakeNetwork &net, const Address &at,
                                                                  con::Connection &c, u32 datasize = 20000) {
    std::vector<std::pair<u16, std::vector<u8>>> got;
    do {
        for (auto &m : receiveAll(c, datasize))
            got.push_back(m);
    } while (!net.inbox(at).empty());
    return got;
}
