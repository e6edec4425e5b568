/*
 * Pins the exact bytes and sizes of datagrams, from the single header builders up to what a whole
 * connection sends. The first tests call the packet functions directly and compare their output
 * with literal bytes. The later sizes follow from the headers: 7 bytes of base header, 3 for a
 * reliable one, 1 for an original one and 7 for a split one. The last test sends the same boundary
 * sizes through a Connection on a fake network, where the headers add up to full 512-byte
 * datagrams.
 */
#include "net/packet.h"

#include "fake_network.h"

#include <gtest/gtest.h>

using namespace con;

namespace {

TEST(Packet, MakePacketBytes) {
    u8 payload = 100;
    BufferedPacket p = makePacket(Address(127, 0, 0, 1, 10), &payload, 1, 0x12345678, 123, 2);
    // Numbers go out with the high byte first: four bytes of protocol id, peer id 123 as 00 7B,
    // channel 2, then the payload byte 100 as 64.
    EXPECT_EQ(vec(p.data), (std::vector<u8>{0x12, 0x34, 0x56, 0x78, 0x00, 0x7B, 0x02, 0x64}));
    EXPECT_EQ(p.address, Address(127, 0, 0, 1, 10));
    EXPECT_EQ(p.time, 0.0);
    EXPECT_EQ(p.totaltime, 0.0);
    EXPECT_EQ(vec(makePacket(p.address, bytes({100}), 0x12345678, 123, 2).data), vec(p.data));
}

TEST(Packet, OriginalAndReliableBodies) {
    EXPECT_EQ(vec(makeReliablePacket(bytes({'x'}), 0x8630)), (std::vector<u8>{3, 0x86, 0x30, 'x'}));
    EXPECT_EQ(vec(makeOriginalPacket(bytes({}))), (std::vector<u8>{1}));
    EXPECT_EQ(vec(makeOriginalPacket(bytes({7, 8}))), (std::vector<u8>{1, 7, 8}));
}

TEST(Packet, SplitChunks) {
    std::vector<u8> data(1100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)i;
    u16 split_seqnum = 65535;
    // A reliable message on a 512-byte connection: chunks of at most 512 - 7 - 3 bytes.
    std::list<SharedBuffer<u8>> chunks = makeAutoSplitPacket(bytes(data), 502, split_seqnum);
    EXPECT_EQ(split_seqnum, 0); // advanced, wrapping
    ASSERT_EQ(chunks.size(), 3u);
    // A chunk of 502 bytes loses 7 to its split header, which leaves 495 for data: 1100 = 495 +
    // 495 + 110.
    const u32 sizes[] = {495, 495, 110};
    u32 i = 0, offset = 0;
    for (const SharedBuffer<u8> &c : chunks) {
        ASSERT_EQ(c.getSize(), sizes[i] + SPLIT_HEADER_SIZE);
        EXPECT_EQ(c[0], TYPE_SPLIT);
        EXPECT_EQ(readU16(&c[1]), 65535);
        EXPECT_EQ(readU16(&c[3]), 3);
        EXPECT_EQ(readU16(&c[5]), i);
        EXPECT_EQ(std::vector<u8>(*c + 7, *c + c.getSize()),
                  std::vector<u8>(data.begin() + offset, data.begin() + offset + sizes[i]));
        offset += sizes[i];
        i++;
    }
    // The empty payload: one empty chunk of count 1.
    std::list<SharedBuffer<u8>> empty = makeSplitPacket(bytes({}), 502, 7);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(vec(empty.front()), (std::vector<u8>{2, 0, 7, 0, 1, 0, 0}));
}

TEST(Packet, AutoSplitBoundary) {
    // One type byte precedes an unsplit body, so 501 + 1 = 502 still fits and 502 + 1 does not.
    const struct {
        u32 size, chunksize_max;
        size_t bodies;
    } cases[] = {
        {501, 502, 1}, // reliable, fits: a 512-byte datagram
        {502, 502, 2}, // reliable, split
        {504, 505, 1}, // unreliable, fits
        {505, 505, 2}, // unreliable, split: chunks of 498
        {0, 502, 1},
    };
    for (const auto &c : cases) {
        u16 s = 10;
        std::list<SharedBuffer<u8>> bodies =
            makeAutoSplitPacket(bytes(std::vector<u8>(c.size)), c.chunksize_max, s);
        EXPECT_EQ(bodies.size(), c.bodies) << c.size;
        // The split seqnum is used up only by a message that is really split.
        EXPECT_EQ(s, c.bodies == 1 ? 10 : 11) << c.size;
        for (const SharedBuffer<u8> &b : bodies)
            EXPECT_LE(b.getSize(), c.chunksize_max);
    }
}

TEST(Packet, SeqnumOrderAcrossWrap) {
    // The distance from b up to a, modulo 65536, decides: 1 to 32767 counts as higher, while 0 and
    // 32768 do not. For 2 and 65530 the distance is 8.
    const struct {
        u16 a, b;
        bool higher;
    } cases[] = {{1, 0, true},     {0, 65535, true},  {65535, 0, false}, {5, 5, false},
                 {32767, 0, true}, {32768, 0, false}, {2, 65530, true},  {65530, 2, false}};
    for (const auto &c : cases)
        EXPECT_EQ(seqnum_higher(c.a, c.b), c.higher) << c.a << " " << c.b;
}

// What a connection puts on the wire for messages of the boundary sizes.
TEST(Packet, ConnectionDatagrams) {
    sockets_init();
    FakeNetwork net;
    RecordingHandler handler;
    Address server(127, 0, 0, 1, 30000);
    Connection client(0x12345678, 512, 5.0, &handler, new FakeSocket(&net, Address(127, 0, 0, 1, 40000)));
    client.Connect(server);
    // The first packet: the empty message, reliably, numbered 65500, from PEER_ID_NEW on channel 0.
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].data, (std::vector<u8>{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 3, 0xff, 0xdc, 1}));
    EXPECT_EQ(net.sent[0].to, server);

    // For 502 reliable bytes the chunks hold 495 and 7, each with 7 + 3 + 7 bytes of headers: 512
    // and 24. Unreliable chunks save the 3, so 505 gives 498 + 14 and 7 + 14.
    const struct {
        u32 size;
        bool reliable;
        std::vector<size_t> datagrams;
    } cases[] = {
        {501, true, {512}},      {502, true, {512, 24}},        {504, false, {512}},
        {505, false, {512, 21}}, {1100, true, {512, 512, 127}},
    };
    for (const auto &c : cases) {
        net.sent.clear();
        client.Send(PEER_ID_SERVER, 1, bytes(std::vector<u8>(c.size, 0xab)), c.reliable);
        std::vector<size_t> sizes;
        for (const Datagram &d : net.sent)
            sizes.push_back(d.data.size());
        EXPECT_EQ(sizes, c.datagrams) << c.size;
    }
    // Each reliable chunk has its own reliable seqnum; the split seqnum is one per message.
    net.sent.clear();
    // Channel 2 has sent nothing yet, so both of its counters still stand at their first value,
    // 65500.
    client.Send(PEER_ID_SERVER, 2, bytes(std::vector<u8>(1100)), true);
    ASSERT_EQ(net.sent.size(), 3u);
    for (u16 i = 0; i < 3; i++) {
        EXPECT_EQ(readU16(&net.sent[i].data[8]), 65500 + i);
        EXPECT_EQ(readU16(&net.sent[i].data[11]), 65500);
    }
    EXPECT_EQ(client.GetPeer(PEER_ID_SERVER)->channels[2].next_outgoing_split_seqnum, 65501);
    EXPECT_EQ(client.GetPeer(PEER_ID_SERVER)->channels[2].outgoing_reliables.size(), 3u);
}

} // namespace
