#include "net/connection.h"

#include "net_fixture.h"
#include "support/testutil.h"

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace con;

namespace {

TEST(Peer, ReportRTT) {
    Peer p(2, Address(127, 0, 0, 1, 1));
    const struct {
        float rtt, avg_rtt, resend_timeout;
    } steps[] = {
        {-1.0, -1.0, 0.333}, // no sample: only the time-out is clamped
        {0.05, 0.05, 0.333}, {1.0, 0.145, 0.58}, {0.58, 0.1885, 0.754}, {9.0, 1.06965, 3.0},
    };
    for (const auto &s : steps) {
        p.reportRTT(s.rtt);
        EXPECT_NEAR(p.avg_rtt, s.avg_rtt, 1e-5) << s.rtt;
        EXPECT_NEAR(p.resend_timeout, s.resend_timeout, 1e-5) << s.rtt;
    }
}

typedef ServerFixture ConnectionTest;

TEST_F(ConnectionTest, ResendPullsRoundTripEstimate) {
    Peer *peer = server->GetPeer(2);
    peer->avg_rtt = 0.145;
    peer->resend_timeout = 0.58;
    server->RunTimeouts(0.5);
    EXPECT_TRUE(net.sent.empty());
    server->RunTimeouts(0.1);
    // The SET_PEER_ID went out again, unchanged.
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].data, datagram(PEER_ID_SERVER, 0, reliable(65500, {TYPE_CONTROL, 1, 0, 2})));
    EXPECT_NEAR(peer->avg_rtt, 0.1885, 1e-5);
    EXPECT_NEAR(peer->resend_timeout, 0.754, 1e-5);
}

TEST_F(ConnectionTest, ResendLineIsWrittenWhole) {
    // One write per line: what the log gets is the whole line at once, prefix included.
    std::vector<std::string> writes;
    struct Recorder : std::streambuf {
        std::vector<std::string> *writes;
        std::streamsize xsputn(const char *s, std::streamsize n) override {
            writes->push_back(std::string(s, n));
            return n;
        }
        int overflow(int c) override {
            writes->push_back(std::string(1, (char)c));
            return c;
        }
    } recorder;
    recorder.writes = &writes;
    std::ostream log(&recorder);
    derr_con_ptr = &log;
    server->RunTimeouts(0.6);
    captureWarnings(); // back to a stream that outlives this block
    EXPECT_EQ(writes,
              (std::vector<std::string>{"3 con 1: RE-SENDING timed-out RELIABLE to 127.0.0.1:40000(t/o=0.5): "
                                        "from_peer_id=1, channel=0, seqnum=65500\n"}));
}

TEST_F(ConnectionTest, PeerIds) {
    Address a(127, 0, 0, 1, 40001), b(127, 0, 0, 1, 40002), c(127, 0, 0, 1, 40003);
    EXPECT_EQ(feed(original({1}), 0, a, PEER_ID_NEW), (Messages{{3, {1}}}));
    EXPECT_EQ(feed(original({2}), 0, b, PEER_ID_NEW), (Messages{{4, {2}}}));
    // PEER_ID_NEW from a known address is that peer (a resend before it learned its id).
    EXPECT_EQ(feed(original({3}), 0, a, PEER_ID_NEW), (Messages{{3, {3}}}));
    EXPECT_TRUE(server->deletePeer(3, false));
    EXPECT_FALSE(server->deletePeer(3, false));
    // The lowest free id is given again.
    EXPECT_EQ(feed(original({4}), 0, c, PEER_ID_NEW), (Messages{{3, {4}}}));
    EXPECT_EQ(handler.events,
              (std::vector<std::string>{"added 3", "added 4", "deleted 3 timeout=0", "added 3"}));
    // Each new peer was told its id, reliably on channel 0.
    std::vector<std::vector<u8>> told;
    for (const Datagram &d : net.sent)
        told.push_back(d.data);
    EXPECT_EQ(told[0], datagram(PEER_ID_SERVER, 0, reliable(65500, {TYPE_CONTROL, 1, 0, 3})));
    std::list<Peer *> peers = server->GetPeers();
    std::vector<u16> ids;
    for (Peer *p : peers)
        ids.push_back(p->id);
    EXPECT_EQ(ids, (std::vector<u16>{2, 3, 4}));
    EXPECT_EQ(server->GetPeerNoEx(9), nullptr);
    EXPECT_THROW(server->GetPeer(9), PeerNotFoundException);
    EXPECT_THROW(server->Send(9, 0, bytes({1}), true), PeerNotFoundException);
}

// Datagrams dropped before any channel sees them; the connection goes on with the next one.
TEST_F(ConnectionTest, BadDatagramsAreDropped) {
    const struct {
        const char *name;
        std::vector<u8> data;
        Address from;
    } cases[] = {
        {"short header", {0xAD, 0x26, 0x84, 0x6A, 0, 2}, Address(127, 0, 0, 1, 40000)},
        {"other protocol", datagram(2, 0, original({1}), 0x4F457403), Address(127, 0, 0, 1, 40000)},
        {"bad channel", datagram(2, 3, original({1})), Address(127, 0, 0, 1, 40000)},
        {"unknown peer", datagram(77, 0, original({1})), Address(127, 0, 0, 1, 40000)},
        {"server id", datagram(PEER_ID_SERVER, 0, original({1})), Address(127, 0, 0, 1, 40000)},
        {"other address", datagram(2, 0, original({1})), Address(127, 0, 0, 1, 40009)},
        {"new peer from port 0", datagram(PEER_ID_NEW, 0, original({1})), Address(127, 0, 0, 1, 0)},
    };
    for (const auto &c : cases) {
        net.inject(c.from, server_addr, c.data);
        net.inject(client_addr, server_addr, datagram(2, 0, original({42})));
        EXPECT_EQ(receiveAll(*server), (Messages{{2, {42}}})) << c.name;
        EXPECT_EQ(server->GetPeers().size(), 1u) << c.name;
        EXPECT_TRUE(handler.events.empty()) << c.name;
    }
    // A message too large for the caller's buffer is dropped; the next one comes.
    net.inject(client_addr, server_addr, datagram(2, 0, split(9, 2, 0, std::vector<u8>(90))));
    net.inject(client_addr, server_addr, datagram(2, 0, split(9, 2, 1, std::vector<u8>(90))));
    net.inject(client_addr, server_addr, datagram(2, 0, original({42})));
    EXPECT_EQ(receiveAll(*server, 100), (Messages{{2, {42}}}));
}

// A flood of one kind of bad datagram leaves a bounded number of log lines, and the channel byte it names
// is escaped (a newline there would end the line early).
TEST_F(ConnectionTest, RepeatedBadDatagramsLogBoundedAndEscaped) {
    LogCapture log;
    const int FLOOD = 500;
    for (int i = 0; i < FLOOD; i++)
        net.inject(Address(127, 0, 0, 1, 40000), server_addr, datagram(2, '\n', original({1})));
    net.inject(client_addr, server_addr, datagram(2, 0, original({42})));
    EXPECT_EQ(receiveQueued(net, server_addr, *server), (Messages{{2, {42}}}));
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("Receive(): Invalid channel \\n\n"); at != std::string::npos;
         at = text.find("Receive(): Invalid channel \\n\n", at + 1))
        lines++;
    EXPECT_GE(lines, 1u);
    // Two intervals at most, should the clock pass the end of one meanwhile.
    EXPECT_LE(lines, 2 * LogThrottle::LINES_PER_INTERVAL);
    EXPECT_EQ(text.find("Invalid channel \n"), std::string::npos);
}

// However much is queued that gives no message, one Receive reads a bounded number of datagrams and
// hands control back, so the caller's periodic work (time-outs, resends) keeps running.
TEST_F(ConnectionTest, ReceiveReturnsUnderAStreamOfDatagramsWithoutMessage) {
    const u32 QUEUED = 1000;
    const struct {
        const char *name;
        std::vector<u8> data;
        Address from;
    } cases[] = {
        {"wrong protocol id", {0x00, 0x11, 0x22, 0x33, 0, 2, 0}, Address(127, 0, 0, 1, 40100)},
        {"unknown peer", datagram(77, 0, original({1})), Address(127, 0, 0, 1, 40100)},
        {"pings of a peer", datagram(2, 0, {TYPE_CONTROL, CONTROLTYPE_PING}), client_addr},
    };
    for (const auto &c : cases) {
        for (u32 i = 0; i < QUEUED; i++)
            net.inject(c.from, server_addr, c.data);
        net.inject(client_addr, server_addr, datagram(2, 0, original({42})));
        u16 peer_id = 0;
        u8 buf[100];
        EXPECT_THROW(server->Receive(peer_id, buf, sizeof buf), NoIncomingDataException) << c.name;
        EXPECT_EQ(net.inbox(server_addr).size(), QUEUED + 1 - MAX_DATAGRAMS_PER_RECEIVE) << c.name;
        // The message behind the stream still comes, with the calls that follow.
        EXPECT_EQ(receiveQueued(net, server_addr, *server, sizeof buf), (Messages{{2, {42}}})) << c.name;
        EXPECT_EQ(server->GetPeers().size(), 1u) << c.name;
    }
}

// Datagrams read together are acknowledged together, yet never later than what the receiver sends after
// handling them: the acknowledgements leave ahead of the next datagram this side sends, and at the latest
// when a receive leaves nothing read behind.
TEST_F(ConnectionTest, AcknowledgementsLeaveAheadOfTheNextDatagramSent) {
    for (u16 s = 65500; s < 65504; s++)
        net.inject(client_addr, server_addr, datagram(2, 1, reliable(s, original({(u8)s}))));
    u16 peer_id = 0;
    u8 buf[100];
    ASSERT_EQ(server->Receive(peer_id, buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], (u8)65500);
    server->Send(2, 2, bytes({7}), false);
    ASSERT_EQ(server->Receive(peer_id, buf, sizeof buf), 1u);
    ASSERT_EQ(server->Receive(peer_id, buf, sizeof buf), 1u);
    ASSERT_EQ(server->Receive(peer_id, buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], (u8)65503);
    auto ack_on = [](u8 channel, u16 s) { return datagram(PEER_ID_SERVER, channel, ack(s)); };
    std::vector<std::vector<u8>> wire;
    for (const Datagram &d : net.sent)
        wire.push_back(d.data);
    EXPECT_EQ(wire,
              (std::vector<std::vector<u8>>{ack_on(1, 65500), datagram(PEER_ID_SERVER, 2, original({7})),
                                            ack_on(1, 65501), ack_on(1, 65502), ack_on(1, 65503)}));
}

// Held sends go out in batches, in the order they were made, acknowledgements of what came meanwhile among
// them; nothing is left behind at the release.
TEST_F(ConnectionTest, HeldSendsLeaveInTheirOrder) {
    server->holdSends();
    server->Send(2, 2, bytes({1}), false);
    EXPECT_TRUE(net.sent.empty());
    net.inject(client_addr, server_addr, datagram(2, 1, reliable(65500, original({9}))));
    EXPECT_EQ(receiveAll(*server), (Messages{{2, {9}}}));
    std::vector<std::vector<u8>> expected{datagram(PEER_ID_SERVER, 2, original({1})),
                                          datagram(PEER_ID_SERVER, 1, ack(65500))};
    for (u32 i = 0; i < SEND_BATCH_DATAGRAMS + SEND_BATCH_DATAGRAMS / 2; i++) {
        server->Send(2, 2, bytes({(u8)i}), false);
        expected.push_back(datagram(PEER_ID_SERVER, 2, original({(u8)i})));
    }
    // A full batch has gone; the rest waits for the release.
    EXPECT_EQ(net.sent.size(), 2 + SEND_BATCH_DATAGRAMS);
    EXPECT_TRUE(server->releaseSends());
    std::vector<std::vector<u8>> wire;
    for (const Datagram &d : net.sent)
        wire.push_back(d.data);
    EXPECT_EQ(wire, expected);
}

// A receiver that holds its sends from a Receive to its answer sends each acknowledgement in one batch with
// the answer, ahead of it, also for datagrams read together and answered in turn.
TEST_F(ConnectionTest, HeldReceiveSendsItsAcknowledgementWithTheAnswer) {
    net.inject(client_addr, server_addr, datagram(2, 1, reliable(65500, original({1}))));
    net.inject(client_addr, server_addr, datagram(2, 1, reliable(65501, original({2}))));
    u16 peer_id = 0;
    u8 buf[100];
    server->holdSends();
    for (u8 m = 1; m <= 2; m++) {
        ASSERT_EQ(server->Receive(peer_id, buf, sizeof buf), 1u);
        EXPECT_EQ(buf[0], m);
        server->Send(2, 1, bytes({(u8)(10 + m)}), false);
    }
    EXPECT_TRUE(net.sent.empty());
    EXPECT_TRUE(server->releaseSends());
    std::vector<std::vector<u8>> wire;
    for (const Datagram &d : net.sent)
        wire.push_back(d.data);
    EXPECT_EQ(wire, (std::vector<std::vector<u8>>{datagram(PEER_ID_SERVER, 1, ack(65500)),
                                                  datagram(PEER_ID_SERVER, 1, original({11})),
                                                  datagram(PEER_ID_SERVER, 1, ack(65501)),
                                                  datagram(PEER_ID_SERVER, 1, original({12}))}));
}

TEST_F(ConnectionTest, TimeoutAndDisconnect) {
    Address a(127, 0, 0, 1, 40001);
    feed(original({}), 0, a, PEER_ID_NEW);
    feed(ack(65500), 0, client_addr, 2);
    feed(ack(65500), 0, a, 3);
    handler.events.clear();
    // Peer 3 keeps talking, peer 2 is silent.
    for (int i = 0; i < 6; i++) {
        server->RunTimeouts(1.0);
        feed(original({}), 1, a, 3);
    }
    EXPECT_EQ(handler.events, (std::vector<std::string>{"deleted 2 timeout=1"}));
    // Peer 3 was pinged after 5 s.
    EXPECT_EQ(server->GetPeer(3)->channels[0].outgoing_reliables.size(), 1u);
    // A disconnect body removes the peer at once.
    EXPECT_TRUE(feed({TYPE_CONTROL, CONTROLTYPE_DISCO}, 0, a, 3).empty());
    EXPECT_EQ(handler.events, (std::vector<std::string>{"deleted 2 timeout=1", "deleted 3 timeout=0"}));
    EXPECT_TRUE(server->GetPeers().empty());
}

TEST_F(ConnectionTest, UnacknowledgedReliableTimesOut) {
    // The SET_PEER_ID is never acknowledged though the peer keeps sending.
    for (int i = 0; i < 4; i++) {
        server->RunTimeouts(1.25);
        feed(original({}), 1);
    }
    EXPECT_EQ(handler.events, (std::vector<std::string>{"deleted 2 timeout=1"}));
}

TEST_F(ConnectionTest, DisconnectInsideBufferedBody) {
    // A DISCO waiting in the buffers deletes its peer while the buffers are searched.
    EXPECT_TRUE(feed(reliable(65502, {TYPE_CONTROL, CONTROLTYPE_DISCO}), 1).empty());
    EXPECT_TRUE(feed(reliable(65501, original({1})), 1).empty());
    EXPECT_EQ(feed(reliable(65500, original({0})), 1), (Messages{{2, {0}}, {2, {1}}}));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"deleted 2 timeout=0"}));
}

TEST_F(ConnectionTest, PeersWaitingForGapsLeaveOthersServed) {
    // Many peers each send a body ahead of one they never send, on every channel.
    for (u16 i = 0; i < 50; i++) {
        Address a(127, 0, 0, 1, 41000 + i);
        feed(original({}), 0, a, PEER_ID_NEW);
        for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
            EXPECT_TRUE(feed(reliable(65501, original({ch})), ch, a, 3 + i).empty());
    }
    u16 peer_id;
    EXPECT_THROW(server->GetFromBuffers(peer_id), NoIncomingDataException);
    EXPECT_EQ(feed(original({7})), (Messages{{2, {7}}}));
    // One of them closes its gap and gets both bodies in order; the others still wait.
    EXPECT_EQ(feed(reliable(65500, original({9})), 2, Address(127, 0, 0, 1, 41010), 13),
              (Messages{{13, {9}}, {13, {2}}}));
    EXPECT_EQ(server->GetPeer(14)->channels[2].incoming_reliables.size(), 1u);
    // A control body closes a gap too; what waited behind it comes with the next receive.
    EXPECT_TRUE(
        feed(reliable(65500, {TYPE_CONTROL, CONTROLTYPE_PING}), 0, Address(127, 0, 0, 1, 41011), 14).empty());
    EXPECT_EQ(receiveAll(*server), (Messages{{14, {0}}}));
}

TEST_F(ConnectionTest, PeersLeavingTooMuchUnacknowledgedAreDropped) {
    server->setMaxOutgoingReliableBytes(4000);
    Address a(127, 0, 0, 1, 40001);
    feed(original({}), 0, a, PEER_ID_NEW);
    feed(ack(65500), 0, a, 3);
    handler.events.clear();
    // Peer 2 acknowledges nothing. Between two RunTimeouts, once all peers' unacknowledged bytes would pass
    // twice the limit while it holds more than its half of that, nothing more goes to it.
    SharedBuffer<u8> message = bytes(std::vector<u8>(100, 7));
    for (int i = 0; i < 100; i++)
        server->Send(2, 1, message, true);
    Peer *peer = server->GetPeer(2);
    EXPECT_TRUE(peer->over_outgoing_limit);
    EXPECT_LE(peer->outgoingReliableBytes(), 8000u);
    EXPECT_GT(peer->outgoingReliableBytes(), 7000u);
    size_t sent = net.sent.size();
    server->Send(2, 1, message, true);
    EXPECT_EQ(net.sent.size(), sent);
    // Peer 3, which acknowledges, still gets its messages meanwhile and after, beyond the limit in all.
    for (u16 i = 0; i < 100; i++) {
        server->Send(3, 1, message, true);
        EXPECT_EQ(net.sent.size(), ++sent) << i;
        feed(ack(65500 + i), 1, a, 3);
        if (i % 10 == 0)
            server->RunTimeouts(0.01);
    }
    EXPECT_EQ(handler.events, (std::vector<std::string>{"deleted 2 timeout=1"}));

    // A new peer that holds more than the limit, though no send was refused, goes at the next RunTimeouts,
    // before the peer that holds less.
    Address b(127, 0, 0, 1, 40002);
    feed(original({}), 0, b, PEER_ID_NEW);
    for (int i = 0; i < 45; i++)
        server->Send(2, 1, message, true);
    server->Send(3, 1, message, true);
    EXPECT_FALSE(server->GetPeer(2)->over_outgoing_limit);
    server->RunTimeouts(0.01);
    EXPECT_EQ(handler.events,
              (std::vector<std::string>{"deleted 2 timeout=1", "added 2", "deleted 2 timeout=1"}));
    EXPECT_FALSE(server->GetPeer(3)->over_outgoing_limit);
    EXPECT_EQ(server->GetPeers().size(), 1u);
}

// The server's receive buffer: what it takes as one message.
const u32 TAKES = 10000;

// A split message that cannot fit what the receiver takes is refused at its first chunk, whichever
// chunk comes first; one that grows past it is dropped with the chunk that does it.
TEST_F(ConnectionTest, SplitsLargerThanTheReceiverTakesAreRefused) {
    const struct {
        const char *name;
        u16 count, num;
        u32 chunk_size;
        bool kept;
    } cases[] = {
        {"21 full chunks fit", 21, 0, 495, true},
        {"22 full chunks do not", 22, 0, 495, false},
        {"most chunks", (u16)MAX_SPLIT_CHUNK_COUNT, 5, 498, false},
        {"last chunk first, too large", 21, 20, 495, false},
        {"last chunk first, fits", 21, 20, 476, true},
        {"tiny chunks", (u16)MAX_SPLIT_CHUNK_COUNT, 0, 1, true},
    };
    u16 seqnum = 0;
    u32 kept = 0, kept_bytes = 0;
    for (const auto &c : cases) {
        net.inject(client_addr, server_addr,
                   datagram(2, 1, split(++seqnum, c.count, c.num, std::vector<u8>(c.chunk_size))));
        EXPECT_TRUE(receiveAll(*server, TAKES).empty()) << c.name;
        if (c.kept) {
            kept++;
            kept_bytes += c.chunk_size + 2 * SPLIT_STORAGE_OVERHEAD;
        }
        EXPECT_EQ(channel(1).incoming_splits.size(), kept) << c.name;
        EXPECT_EQ(server->incomingSplitBytes(), kept_bytes) << c.name;
    }
    // Announced small, grown large: its last chunk first, then full ones until it passes the size.
    net.inject(client_addr, server_addr, datagram(2, 1, split(100, 30, 29, std::vector<u8>(300))));
    for (u16 num = 0; num < 20; num++)
        net.inject(client_addr, server_addr, datagram(2, 1, split(100, 30, num, std::vector<u8>(495))));
    EXPECT_TRUE(receiveAll(*server, TAKES).empty());
    EXPECT_EQ(channel(1).incoming_splits.size(), kept);
    EXPECT_EQ(server->incomingSplitBytes(), kept_bytes);
    // What fits still comes.
    std::vector<u8> message(TAKES, 9);
    for (const SharedBuffer<u8> &chunk : makeSplitPacket(bytes(message), 505, 200))
        net.inject(client_addr, server_addr, datagram(2, 1, vec(chunk)));
    EXPECT_EQ(receiveAll(*server, TAKES), (Messages{{2, message}}));
}

// Peers that open many split messages and never finish them (reliably, so none is dropped to make room)
// hold no more than their bound each and the total bound together; a dropped peer's share is free again.
TEST_F(ConnectionTest, IncompleteSplitsAreBoundedPerPeerAndInTotal) {
    const u32 PER_PEER = 60000, TOTAL = 150000;
    server->setMaxIncomingSplitBytes(PER_PEER, TOTAL);
    const u16 FLOODERS = 4;
    for (u16 f = 0; f < FLOODERS; f++) {
        Address a(127, 0, 0, 1, 41000 + f);
        u16 id = 3 + f;
        feed(original({}), 0, a, PEER_ID_NEW);
        u16 seqnum[CHANNEL_COUNT] = {65500, 65500, 65500};
        // On every channel, as many messages as a channel keeps, each with many chunks of their most.
        for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
            for (u16 m = 0; m < MAX_INCOMPLETE_SPLITS; m++)
                for (u16 num = 0; num < 19; num++)
                    net.inject(
                        a, server_addr,
                        datagram(id, ch, reliable(seqnum[ch]++, split(m, 21, num, std::vector<u8>(495)))));
        receiveQueued(net, server_addr, *server, TAKES);
        EXPECT_LE(server->GetPeer(id)->incomingSplitBytes(), PER_PEER) << f;
        EXPECT_LE(server->incomingSplitBytes(), TOTAL) << f;
    }
    EXPECT_GT(server->incomingSplitBytes(), TOTAL - PER_PEER);
    // Full: the next split message of anyone is refused.
    std::vector<u8> message(2000, 5);
    std::list<SharedBuffer<u8>> chunks = makeSplitPacket(bytes(message), 505, 7);
    for (const SharedBuffer<u8> &chunk : chunks)
        net.inject(client_addr, server_addr, datagram(2, 2, vec(chunk)));
    EXPECT_TRUE(receiveAll(*server, TAKES).empty());
    // Once the flooders are gone, it comes.
    for (u16 f = 0; f < FLOODERS; f++)
        feed({TYPE_CONTROL, CONTROLTYPE_DISCO}, 0, Address(127, 0, 0, 1, 41000 + f), 3 + f);
    EXPECT_EQ(server->GetPeers().size(), 1u);
    EXPECT_EQ(server->incomingSplitBytes(), server->GetPeer(2)->incomingSplitBytes());
    for (const SharedBuffer<u8> &chunk : chunks)
        net.inject(client_addr, server_addr, datagram(2, 2, vec(chunk)));
    EXPECT_EQ(receiveAll(*server, TAKES), (Messages{{2, message}}));
}

TEST(OutgoingLimit, PeersThatStillAcknowledgeGoLast) {
    FakeNetwork net;
    RecordingHandler handler;
    Address server_addr(127, 0, 0, 1, 30000), quiet(127, 0, 0, 1, 40001), active(127, 0, 0, 1, 40002);
    Connection server(TEST_PROTOCOL_ID, 512, 30.0, &handler, new FakeSocket(&net, server_addr));
    server.Serve(server_addr.getPort());
    net.inject(quiet, server_addr, datagram(PEER_ID_NEW, 0, original({})));
    net.inject(active, server_addr, datagram(PEER_ID_NEW, 0, original({})));
    receiveAll(server);
    SharedBuffer<u8> message = bytes(std::vector<u8>(100, 7));
    for (int i = 0; i < 10; i++)
        server.Send(2, 1, message, true);
    // Both keep talking; the active one acknowledges some of what it gets, the quiet one nothing, and the
    // active one comes to hold more.
    for (u16 t = 0; t < 6; t++) {
        for (int i = 0; i < 5; i++)
            server.Send(3, 1, message, true);
        net.inject(active, server_addr, datagram(3, 1, ack(65500 + t)));
        net.inject(quiet, server_addr, datagram(2, 1, original({})));
        receiveAll(server);
        server.RunTimeouts(1.0);
    }
    u32 active_bytes = server.GetPeer(3)->outgoingReliableBytes();
    ASSERT_GT(active_bytes, server.GetPeer(2)->outgoingReliableBytes());
    server.setMaxOutgoingReliableBytes(active_bytes + 100);
    server.RunTimeouts(0.01);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"added 2", "added 3", "deleted 2 timeout=1"}));
}

TEST_F(ConnectionTest, RunsOutOfPeerIds) {
    for (u32 i = 3; i <= 65535; i++)
        net.inject(Address(10, 0, i >> 8, i & 0xff, 1000), server_addr,
                   datagram(PEER_ID_NEW, 0, original({})));
    EXPECT_EQ(receiveAll(*server).size(), 65533u);
    EXPECT_EQ(server->GetPeers().size(), 65534u);
    // The next stranger is dropped, and the connection goes on.
    EXPECT_TRUE(feed(original({}), 0, Address(10, 1, 0, 0, 1000), PEER_ID_NEW).empty());
    EXPECT_EQ(feed(original({7})), (Messages{{2, {7}}}));
    EXPECT_EQ(server->GetPeers().size(), 65534u);
    // A freed id is given again.
    EXPECT_TRUE(server->deletePeer(40000, true));
    EXPECT_EQ(feed(original({}), 0, Address(10, 1, 0, 0, 1000), PEER_ID_NEW), (Messages{{40000, {}}}));
}

TEST(ClientConnection, ConnectAndIgnoreStrangers) {
    sockets_init();
    FakeNetwork net;
    RecordingHandler handler;
    Address server_addr(127, 0, 0, 1, 30000), client_addr(127, 0, 0, 1, 40000);
    Connection client(TEST_PROTOCOL_ID, 512, 5.0, &handler, new FakeSocket(&net, client_addr));
    EXPECT_FALSE(client.Connected());
    client.Connect(server_addr);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"added 1"}));
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Connect(server_addr), ConnectionException);
    // A stranger cannot become a peer of a client.
    net.inject(Address(127, 0, 0, 1, 50000), client_addr, datagram(PEER_ID_NEW, 0, original({1})));
    EXPECT_TRUE(receiveAll(client).empty());
    EXPECT_EQ(client.GetPeers().size(), 1u);
    // The server's SET_PEER_ID connects it.
    net.inject(server_addr, client_addr,
               datagram(PEER_ID_SERVER, 0, reliable(65500, {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2})));
    EXPECT_TRUE(receiveAll(client).empty());
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.GetPeerID(), 2);
    // Disconnect tells the server and keeps the peer.
    net.sent.clear();
    client.Disconnect();
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].data, datagram(2, 0, {TYPE_CONTROL, CONTROLTYPE_DISCO}));
    EXPECT_EQ(client.GetPeers().size(), 1u);
}

u16 boundPort(DatagramSocket &s) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(s.GetHandle(), reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Receives on both sides until `until` holds or the rounds are used up.
template <typename F>
void pump(Connection &a, Connection &b, std::vector<std::pair<u16, std::vector<u8>>> &got_a,
          std::vector<std::pair<u16, std::vector<u8>>> &got_b, F until) {
    for (int round = 0; round < 500 && !until(); round++) {
        for (auto &m : receiveAll(a))
            got_a.push_back(m);
        for (auto &m : receiveAll(b))
            got_b.push_back(m);
    }
}

TEST(LoopbackConnection, ServerAndClient) {
    sockets_init();
    RecordingHandler server_handler, client_handler;
    Connection server(TEST_PROTOCOL_ID, 512, 5.0, &server_handler);
    Connection client(TEST_PROTOCOL_ID, 512, 5.0, &client_handler);
    server.getSocket().setTimeoutMs(10);
    client.getSocket().setTimeoutMs(10);
    server.Serve(0);
    client.Connect(Address(127, 0, 0, 1, boundPort(server.getSocket())));
    EXPECT_EQ(client_handler.events, (std::vector<std::string>{"added 1"}));
    EXPECT_TRUE(server_handler.events.empty());

    Messages at_server, at_client;
    pump(server, client, at_server, at_client, [&] { return client.Connected(); });
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(server_handler.events, (std::vector<std::string>{"added 2"}));
    EXPECT_EQ(at_server, (Messages{{2, {}}})); // the empty first message
    at_server.clear();

    // Small and split messages, both directions, on every channel.
    std::vector<u8> hello{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!', 0};
    std::vector<u8> big(1100);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 13);
    Messages expect_server, expect_client;
    for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
        for (const std::vector<u8> &m : {hello, big}) {
            client.Send(PEER_ID_SERVER, ch, bytes(m), true);
            server.Send(2, ch, bytes(m), true);
            expect_server.push_back({2, m});
            expect_client.push_back({1, m});
        }
    }
    pump(server, client, at_server, at_client, [&] {
        return at_server.size() >= expect_server.size() && at_client.size() >= expect_client.size();
    });
    EXPECT_EQ(at_server, expect_server);
    EXPECT_EQ(at_client, expect_client);
}

// A server and a client connection on one in-memory link whose faults each test sets before connect().
class LossyLink : public ::testing::Test {
protected:
    LossyLink()
        : server(TEST_PROTOCOL_ID, 512, 30.0, &server_handler, new FakeSocket(&net, server_addr)),
          client(TEST_PROTOCOL_ID, 512, 30.0, &client_handler, new FakeSocket(&net, client_addr)) {}
    void connect() {
        server.Serve(server_addr.getPort());
        client.Connect(server_addr);
    }

    FakeNetwork net{12345};
    RecordingHandler server_handler, client_handler;
    Address server_addr{127, 0, 0, 1, 30000};
    Address client_addr{127, 0, 0, 1, 40000};
    Connection server;
    Connection client;
};

// A sender with far more reliable messages than the window and a peer that acknowledges late: no more
// numbers are in flight than the receiver keeps, the numbers never wrap onto unacknowledged ones, and
// everything arrives once and in order as the acknowledgements make room, over a lossy link.
TEST_F(LossyLink, ReliableSendingWaitsForRoomInTheWindow) {
    net.drop = 0.1;
    net.reorder = 0.2;
    connect();
    for (int tick = 0; tick < 100 && !client.Connected(); tick++) { // handshake
        receiveAll(server);
        receiveAll(client);
        server.RunTimeouts(0.05);
        client.RunTimeouts(0.05);
    }
    ASSERT_TRUE(client.Connected());
    std::ostringstream warnings;
    std::ostream *saved_derr_con = derr_con_ptr;
    derr_con_ptr = &warnings;

    // More than the whole number space, sent before the client reads anything.
    const u32 COUNT = 70000;
    net.sent.clear();
    for (u32 i = 0; i < COUNT; i++)
        server.Send(2, 1, bytes({(u8)(i >> 16), (u8)(i >> 8), (u8)i}), true);
    size_t on_wire = 0;
    for (const Datagram &d : net.sent)
        on_wire += d.data.size() > 7 && d.data[6] == 1 && d.data[7] == TYPE_RELIABLE;
    EXPECT_EQ(on_wire, MAX_RELIABLE_WINDOW);
    EXPECT_GT(server.GetPeer(2)->outgoingReliableBytes(), COUNT * 10);

    std::vector<u32> got;
    for (int tick = 0; tick < 2000 && got.size() < COUNT; tick++) {
        for (auto &m : receiveQueued(net, client_addr, client)) {
            ASSERT_EQ(m.second.size(), 3u);
            got.push_back((u32)m.second[0] << 16 | (u32)m.second[1] << 8 | m.second[2]);
        }
        receiveQueued(net, server_addr, server);
        server.RunTimeouts(0.05);
        client.RunTimeouts(0.05);
    }
    derr_con_ptr = saved_derr_con;
    ASSERT_EQ(got.size(), COUNT);
    for (u32 i = 0; i < COUNT; i++)
        ASSERT_EQ(got[i], i);
    EXPECT_EQ(warnings.str().find("already in outgoing buffer"), std::string::npos);
    EXPECT_EQ(server_handler.events, (std::vector<std::string>{"added 2"}));
    EXPECT_EQ(client_handler.events, (std::vector<std::string>{"added 1"}));
}

// A link that loses, duplicates and reorders: every reliable message still arrives once and in order per
// channel, split ones too, across the wrap of the sequence numbers.
TEST_F(LossyLink, ReliableDeliveryExactlyOnceInOrder) {
    net.drop = 0.2;
    net.duplicate = 0.1;
    net.reorder = 0.3;
    connect();

    const int per_channel = 150;
    std::vector<std::vector<u8>> sent[2][CHANNEL_COUNT]; // [0]: client to server, [1]: server to client
    std::vector<std::vector<u8>> got[2][CHANNEL_COUNT];
    auto message = [](int dir, int ch, int i) {
        // Every fifth message is split (up to 1500 bytes); the first bytes say where it belongs.
        size_t size = i % 5 == 0 ? 600 + (i * 37) % 900 : 3 + (i * 11) % 60;
        std::vector<u8> m(size);
        for (size_t k = 0; k < size; k++)
            m[k] = (u8)(k * 31 + i);
        m[0] = (u8)dir;
        m[1] = (u8)ch;
        m[2] = (u8)i;
        return m;
    };
    auto take = [&](Connection &c, int dir) {
        for (auto &m : receiveAll(c)) {
            if (m.second.empty() && dir == 0)
                continue; // the client's first message
            ASSERT_GE(m.second.size(), 3u);
            ASSERT_EQ(m.second[0], dir);
            ASSERT_LT(m.second[1], CHANNEL_COUNT);
            got[dir][m.second[1]].push_back(m.second);
        }
    };

    int sent_count = 0;
    for (int tick = 0; tick < 20000; tick++) {
        // Sends a few messages per tick once connected, so that old and new traffic mix.
        if (client.Connected() && sent_count < per_channel) {
            for (int k = 0; k < 3 && sent_count < per_channel; k++, sent_count++) {
                for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
                    sent[0][ch].push_back(message(0, ch, sent_count));
                    client.Send(PEER_ID_SERVER, ch, bytes(sent[0][ch].back()), true);
                    sent[1][ch].push_back(message(1, ch, sent_count));
                    server.Send(2, ch, bytes(sent[1][ch].back()), true);
                }
            }
        }
        take(server, 0);
        take(client, 1);
        server.RunTimeouts(0.05);
        client.RunTimeouts(0.05);
        bool done = sent_count == per_channel;
        for (int dir = 0; dir < 2; dir++)
            for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
                done = done && got[dir][ch].size() >= sent[dir][ch].size();
        if (done)
            break;
    }
    ASSERT_TRUE(client.Connected());
    for (int dir = 0; dir < 2; dir++)
        for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
            EXPECT_EQ(got[dir][ch], sent[dir][ch]) << "direction " << dir << " channel " << (int)ch;
    // Nobody was dropped, the counters went past the wrap, and nothing is left waiting.
    EXPECT_EQ(server_handler.events, (std::vector<std::string>{"added 2"}));
    EXPECT_EQ(client_handler.events, (std::vector<std::string>{"added 1"}));
    Channel &c1 = client.GetPeer(PEER_ID_SERVER)->channels[1];
    EXPECT_LT(c1.next_outgoing_seqnum, SEQNUM_INITIAL);
    EXPECT_LT(server.GetPeer(2)->channels[1].next_incoming_seqnum, SEQNUM_INITIAL);
    EXPECT_EQ(server.GetPeer(2)->channels[1].incoming_splits.size(), 0u);
    EXPECT_EQ(server.GetPeer(2)->channels[1].incoming_reliables.size(), 0u);
}

} // namespace

namespace {

// How many times the server put the reliable body seqnum of channel 1 on the wire.
size_t sendings(const FakeNetwork &net, u16 seqnum) {
    size_t n = 0;
    for (const Datagram &d : net.sent)
        n += d.data.size() > 10 && d.data[6] == 1 && d.data[7] == TYPE_RELIABLE && readU16(&d.data[8]) == seqnum;
    return n;
}

// Drops the first datagram waiting at to that carries the reliable body seqnum of channel 1.
bool lose(FakeNetwork &net, const Address &to, u16 seqnum) {
    std::deque<Datagram> &inbox = net.inbox(to);
    for (auto i = inbox.begin(); i != inbox.end(); ++i)
        if (i->data.size() > 10 && i->data[6] == 1 && i->data[7] == TYPE_RELIABLE && readU16(&i->data[8]) == seqnum) {
            inbox.erase(i);
            return true;
        }
    return false;
}

} // namespace

// A lost reliable packet goes again as soon as later ones are acknowledged past it, without waiting for
// its resend time-out (no time passes here), so the in-order stream behind it moves on; it is not sent a
// third time by the acknowledgements that follow within a round trip.
TEST_F(LossyLink, LostPacketIsSentAgainOnceLaterOnesAreAcknowledged) {
    connect();
    for (int tick = 0; tick < 100 && !client.Connected(); tick++) {
        receiveAll(server);
        receiveAll(client);
        server.RunTimeouts(0.05);
        client.RunTimeouts(0.05);
    }
    ASSERT_TRUE(client.Connected());
    server.GetPeer(2)->avg_rtt = 0.1f;
    auto exchange = [&](std::vector<u32> &got) {
        for (int round = 0; round < 20; round++) {
            for (auto &m : receiveQueued(net, client_addr, client))
                got.push_back(m.second[0]);
            receiveQueued(net, server_addr, server);
        }
    };

    // Early resends count among the resends, as those after the time-out do.
    auto resends = [&] { return server.getStats().resends.load(); };
    const u64 resends_before = resends();
    const u16 first = server.GetPeer(2)->channels[1].next_outgoing_seqnum;
    net.sent.clear();
    for (u8 i = 0; i < 8; i++)
        server.Send(2, 1, bytes({i}), true);
    ASSERT_TRUE(lose(net, client_addr, first));
    std::vector<u32> got;
    exchange(got);
    EXPECT_EQ(got, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(sendings(net, first), 2u);
    EXPECT_EQ(resends(), resends_before + 1);
    EXPECT_TRUE(server.GetPeer(2)->channels[1].outgoing_reliables.empty());

    // Lost twice: the second sending is not repeated before time has passed; the stream waits for the
    // resend time-out then.
    const u16 second = (u16)(first + 8);
    net.sent.clear();
    for (u8 i = 0; i < 8; i++)
        server.Send(2, 1, bytes({i}), true);
    ASSERT_TRUE(lose(net, client_addr, second));
    got.clear();
    for (int round = 0; round < 20; round++) {
        for (auto &m : receiveQueued(net, client_addr, client))
            got.push_back(m.second[0]);
        receiveQueued(net, server_addr, server);
        lose(net, client_addr, second);
    }
    EXPECT_EQ(sendings(net, second), 2u);
    EXPECT_TRUE(got.empty());
    server.RunTimeouts(server.GetPeer(2)->resend_timeout);
    exchange(got);
    EXPECT_EQ(got, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(sendings(net, second), 3u);
    EXPECT_EQ(resends(), resends_before + 3);
}
