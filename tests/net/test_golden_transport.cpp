// The datagrams a connection puts on the wire, written out by hand from the framing tables: the base
// header, the control bodies, the reliable wrapper and split chunks.
#include "net/connection.h"

#include "net_fixture.h"

using namespace con;

namespace {

typedef std::vector<u8> Bytes;

// The fixture's protocol id 0xAD26846A, then the server's peer id 1.
Bytes fromServer(u8 channel, const Bytes &body) {
    Bytes d{0xAD, 0x26, 0x84, 0x6A, 0x00, 0x01, channel};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::vector<Bytes> sent(FakeNetwork &net) {
    std::vector<Bytes> out;
    for (const Datagram &d : net.sent)
        out.push_back(d.data);
    return out;
}

} // namespace

TEST(GoldenTransport, Constants) {
    EXPECT_EQ(PROTOCOL_ID, 0x4F457403u);
    EXPECT_EQ(BASE_HEADER_SIZE, 7u);
    EXPECT_EQ(RELIABLE_HEADER_SIZE, 3u);
    EXPECT_EQ(SPLIT_HEADER_SIZE, 7u);
    EXPECT_EQ(CHANNEL_COUNT, 3);
    EXPECT_EQ(PEER_ID_NEW, 0);
    EXPECT_EQ(PEER_ID_SERVER, 1);
    EXPECT_EQ(SEQNUM_INITIAL, 65500);
    EXPECT_EQ(MAX_PACKET_SIZE, 512u);
}

typedef ServerFixture GoldenConnection;

TEST_F(GoldenConnection, ControlBodies) {
    // SET_PEER_ID: reliable (seqnum 65500 = ff dc) on channel 0: 00 01 and the new id.
    feed(original({1}), 0, Address(127, 0, 0, 1, 40001), PEER_ID_NEW);
    EXPECT_EQ(sent(net), (std::vector<Bytes>{fromServer(0, {0x03, 0xff, 0xdc, 0x00, 0x01, 0x00, 0x03})}));

    // ACK: unreliable, on the channel of the acknowledged packet: 00 00 and the seqnum.
    net.sent.clear();
    feed({0x03, 0xff, 0xdc, 0x01, 0x42}, 2);
    EXPECT_EQ(sent(net), (std::vector<Bytes>{fromServer(2, {0x00, 0x00, 0xff, 0xdc})}));

    // PING: reliable on channel 0 (the next seqnum after the SET_PEER_ID of peer 2), body 00 02.
    feed({0x00, 0x00, 0xff, 0xdc}, 0); // peer 2 acknowledges its SET_PEER_ID
    server->deletePeer(3, false);
    net.sent.clear();
    server->GetPeer(2)->ping_timer = 4.95f;
    server->RunTimeouts(0.1f);
    EXPECT_EQ(sent(net), (std::vector<Bytes>{fromServer(0, {0x03, 0xff, 0xdd, 0x00, 0x02})}));

    // DISCO: unreliable on channel 0, body 00 03.
    net.sent.clear();
    server->Disconnect();
    EXPECT_EQ(sent(net), (std::vector<Bytes>{fromServer(0, {0x00, 0x03})}));
}

TEST_F(GoldenConnection, ReliableOriginalAndSplitBodies) {
    // A reliable message that fits: 03, seqnum, 01, the message.
    server->Send(2, 1, bytes({0x00, 0x29, 0x1f, 0x40}), true);
    EXPECT_EQ(sent(net),
              (std::vector<Bytes>{fromServer(1, {0x03, 0xff, 0xdc, 0x01, 0x00, 0x29, 0x1f, 0x40})}));

    // An unreliable one: 01, the message.
    net.sent.clear();
    server->Send(2, 0, bytes({0x07}), false);
    EXPECT_EQ(sent(net), (std::vector<Bytes>{fromServer(0, {0x01, 0x07})}));

    // A reliable 600-byte message: two chunks of 495 and 105 bytes, each with its own reliable seqnum and the
    // same split seqnum: 03, seqnum, 02, split seqnum, count 2, chunk number.
    net.sent.clear();
    Bytes message(600);
    for (size_t i = 0; i < message.size(); i++)
        message[i] = (u8)(i * 7);
    server->Send(2, 1, bytes(message), true);
    Bytes first = fromServer(1, {0x03, 0xff, 0xdd, 0x02, 0xff, 0xdc, 0x00, 0x02, 0x00, 0x00});
    first.insert(first.end(), message.begin(), message.begin() + 495);
    Bytes second = fromServer(1, {0x03, 0xff, 0xde, 0x02, 0xff, 0xdc, 0x00, 0x02, 0x00, 0x01});
    second.insert(second.end(), message.begin() + 495, message.end());
    EXPECT_EQ(sent(net), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(first.size(), 512u);
}
