// A serving connection on the fake network with one client peer (id 2) already made, and helpers to put
// hand-made datagrams on its wire.
#pragma once

#include "fake_network.h"

#include <gtest/gtest.h>
#include <sstream>

const u32 TEST_PROTOCOL_ID = 0xAD26846A;

// Body helpers.
inline std::vector<u8> original(const std::vector<u8> &message) {
    std::vector<u8> b{con::TYPE_ORIGINAL};
    b.insert(b.end(), message.begin(), message.end());
    return b;
}
inline std::vector<u8> reliable(u16 seqnum, const std::vector<u8> &inner) {
    std::vector<u8> b{con::TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}
inline std::vector<u8> split(u16 seqnum, u16 count, u16 num, const std::vector<u8> &chunk) {
    std::vector<u8> b{con::TYPE_SPLIT, (u8)(seqnum >> 8), (u8)seqnum, (u8)(count >> 8),
                      (u8)count,       (u8)(num >> 8),    (u8)num};
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}
inline std::vector<u8> ack(u16 seqnum) {
    return {con::TYPE_CONTROL, con::CONTROLTYPE_ACK, (u8)(seqnum >> 8), (u8)seqnum};
}
inline std::vector<u8> datagram(u16 peer_id, u8 channel, const std::vector<u8> &body,
                                u32 protocol_id = TEST_PROTOCOL_ID) {
    std::vector<u8> d{(u8)(protocol_id >> 24),
                      (u8)(protocol_id >> 16),
                      (u8)(protocol_id >> 8),
                      (u8)protocol_id,
                      (u8)(peer_id >> 8),
                      (u8)peer_id,
                      channel};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Messages as Receive gives them: sender id and bytes.
typedef std::vector<std::pair<u16, std::vector<u8>>> Messages;

class ServerFixture : public ::testing::Test {
protected:
    ServerFixture() {
        sockets_init();
        server = new con::Connection(TEST_PROTOCOL_ID, 512, 5.0, &handler, new FakeSocket(&net, server_addr));
    }
    ~ServerFixture() override {
        delete server;
        derr_con_ptr = m_saved_derr_con;
    }
    void SetUp() override {
        server->Serve(server_addr.getPort());
        // A client's first packet: the empty message, reliably.
        EXPECT_EQ(feed(reliable(65500, original({})), 0, client_addr, con::PEER_ID_NEW), (Messages{{2, {}}}));
        net.sent.clear();
        handler.events.clear();
    }

    // Delivers one datagram to the server and receives whatever it gives.
    Messages feed(const std::vector<u8> &body, u8 channel = 0, Address from = Address(127, 0, 0, 1, 40000),
                  u16 peer_id = 2) {
        net.inject(from, server_addr, datagram(peer_id, channel, body));
        return receiveAll(*server);
    }
    // The seqnums the server acknowledged since the last clear.
    std::vector<u16> acks() {
        std::vector<u16> seqnums;
        for (const Datagram &d : net.sent)
            if (d.data.size() == 11 && d.data[7] == con::TYPE_CONTROL && d.data[8] == con::CONTROLTYPE_ACK)
                seqnums.push_back(readU16(&d.data[9]));
        return seqnums;
    }
    con::Channel &channel(u8 i) { return server->GetPeer(2)->channels[i]; }
    // Collects what the transport writes to derr_con from now on.
    void captureWarnings() { derr_con_ptr = &warnings; }

    FakeNetwork net;
    RecordingHandler handler;
    Address server_addr{127, 0, 0, 1, 30000};
    Address client_addr{127, 0, 0, 1, 40000};
    con::Connection *server;
    std::ostringstream warnings;

private:
    std::ostream *m_saved_derr_con = derr_con_ptr;
};
