/*
 * Drives the reliable and split buffers of a channel, partly on their own and partly through a
 * serving connection fed hand-made datagrams. The plain tests insert packets straight into a
 * buffer and look at its order, ageing and limits. The fixture tests set a channel's next expected
 * number, put bodies on the fake wire with feed(), and compare the messages received, the
 * acknowledgements sent and what stays buffered. Many cases sit near 65535, because sequence
 * numbers wrap to 0 there and a plain numeric comparison would give the wrong order.
 */
#include "net/channel.h"

#include "net_fixture.h"

#include <algorithm>

using namespace con;

namespace {

BufferedPacket reliableDatagram(u16 seqnum) {
    return makePacket(Address(127, 0, 0, 1, 1), bytes(reliable(seqnum, original({1}))), TEST_PROTOCOL_ID, 2,
                      0);
}

// Empties the buffer as it reads, so it has to be the last look at b. The number starts at byte 8:
// the header takes 7 bytes (protocol id 4, peer id 2, channel 1) and the reliable type byte
// follows.
std::vector<u16> seqnums(ReliablePacketBuffer &b) {
    std::vector<u16> v;
    while (!b.empty())
        v.push_back(readU16(&b.popFirst().data[8]));
    return v;
}

// Order follows the wrap, not the numeric value: 65534, 65535, 0, 1, 3, although 0 is the smallest
// number. Looking up or popping what is not there throws instead of returning an empty packet.
TEST(ReliablePacketBuffer, OrderAndDuplicates) {
    ReliablePacketBuffer b;
    EXPECT_THROW(b.getFirstSeqnum(), NotFoundException);
    EXPECT_THROW(b.popFirst(), NotFoundException);
    for (u16 s : {65534, 1, 65535, 0, 3}) {
        BufferedPacket p = reliableDatagram(s);
        b.insert(p);
    }
    BufferedPacket again = reliableDatagram(0);
    EXPECT_THROW(b.insert(again), AlreadyExistsException);
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(b.getFirstSeqnum(), 65534);
    // 2 falls in the gap between 1 and 3, so a missing number inside the held range throws too.
    // Taking 1 out of the middle leaves the order of the rest as it was.
    EXPECT_THROW(b.popSeqnum(2), NotFoundException);
    EXPECT_EQ(readU16(&b.popSeqnum(1).data[8]), 1);
    EXPECT_EQ(seqnums(b), (std::vector<u16>{65534, 65535, 0, 3}));
}

TEST(ReliablePacketBuffer, Timeouts) {
    ReliablePacketBuffer b;
    BufferedPacket p = reliableDatagram(5);
    b.insert(p);
    p = reliableDatagram(6);
    p.time = 1.0;
    b.insert(p);
    // Packet 5 now stands at 0.5 and packet 6 at 1.5, so just 6 has reached 1.0. The total time is
    // counted apart from the time field: setting that to 1.0 did not raise it.
    b.incrementTimeouts(0.5);
    EXPECT_EQ(b.getTimedOuts(1.0).size(), 1u);
    EXPECT_FALSE(b.anyTotaltimeReached(1.0));
    b.resetTimedOuts(1.0);
    // The reset put packet 6 back to 0, so the one found is packet 5 at exactly 0.5: a packet is
    // timed out once it reaches the limit, not just beyond it.
    EXPECT_TRUE(b.getTimedOuts(0.5).size() == 1u);
}

typedef ServerFixture ChannelTest;

// Each case sets the number the channel expects and feeds bodies in the given order. With 65500
// expected, 65501 waits, 65500 releases both, and the second 65501 is old and gives nothing. With
// 2 expected, 65530 counts as 8 behind across the wrap, not as far ahead.
TEST_F(ChannelTest, ReliableOrdering) {
    const struct {
        u16 next;
        std::vector<u16> arrivals;
        std::vector<u16> delivered;
    } cases[] = {
        {65500, {65501, 65500, 65501}, {65500, 65501}},
        {65535, {1, 0, 65535}, {65535, 0, 1}},
        {2, {65530}, {}},
        {65535, {65535, 65535, 0}, {65535, 0}},
    };
    for (const auto &c : cases) {
        // Moving the expected number by hand works because each case ends with an empty buffer; a
        // body left over from an earlier case would mix into this one.
        channel(1).next_incoming_seqnum = c.next;
        net.sent.clear();
        std::vector<u16> delivered;
        for (u16 s : c.arrivals) {
            // The message carries its own sequence number, high byte first, so the delivered order
            // can be read back from the contents.
            for (auto &m : feed(reliable(s, original({(u8)(s >> 8), (u8)s})), 1)) {
                EXPECT_EQ(m.first, 2);
                delivered.push_back(readU16(m.second.data()));
            }
        }
        EXPECT_EQ(delivered, c.delivered) << c.next;
        EXPECT_EQ(acks(), c.arrivals) << c.next; // every arrival acknowledged, old ones too
        EXPECT_TRUE(channel(1).incoming_reliables.empty());
    }
}

TEST_F(ChannelTest, FutureBodiesWaitInOrder) {
    channel(0).next_incoming_seqnum = 65535;
    EXPECT_TRUE(feed(reliable(1, original({1}))).empty());
    EXPECT_TRUE(feed(reliable(0, original({0}))).empty());
    EXPECT_EQ(channel(0).incoming_reliables.getFirstSeqnum(), 0);
    EXPECT_EQ(channel(0).incoming_reliables.size(), 2u);
    // A resend of a waiting body is acknowledged again and kept once.
    EXPECT_TRUE(feed(reliable(1, original({1}))).empty());
    EXPECT_EQ(channel(0).incoming_reliables.size(), 2u);
    // The missing body releases the two waiting ones within the same run of receives. Three bodies
    // from 65535 on leave the expected number at 2: 65535, 0, 1, then 2.
    EXPECT_EQ(feed(reliable(65535, original({9}))), (Messages{{2, {9}}, {2, {0}}, {2, {1}}}));
    EXPECT_EQ(channel(0).next_incoming_seqnum, 2);
}

TEST_F(ChannelTest, DueIncomingOnlyWithoutAGap) {
    const struct {
        u16 next;
        std::vector<u16> buffered;
        bool due;
    } cases[] = {
        {65500, {}, false},    {65500, {65500}, true}, {65500, {65501, 65502}, false}, // waits for 65500
        {65535, {0}, false},   // ahead across the wrap
        {0, {65535, 1}, true}, // an old body, dropped by the search
        {2, {2, 3}, true},
    };
    for (const auto &c : cases) {
        Channel ch;
        ch.next_incoming_seqnum = c.next;
        for (u16 s : c.buffered) {
            BufferedPacket p = reliableDatagram(s);
            ch.incoming_reliables.insert(p);
        }
        // Asked before the search, because the search may take bodies out of the buffer.
        EXPECT_EQ(ch.hasDueIncoming(), c.due) << c.next;
        // Agrees with the search itself.
        u16 peer_id;
        bool delivered = false;
        try {
            ch.CheckIncomingBuffers(server, peer_id);
            delivered = true;
        } catch (NoIncomingDataException &) {
        } catch (BaseException &) {
            delivered = true; // consumed or refused: something was due
        }
        // Only this direction is a rule: a false answer must not hide a deliverable body. A true
        // answer may still yield no message, as with 0 expected and {65535, 1} buffered, where
        // 65535 is old and 1 is still ahead.
        if (!c.due) {
            EXPECT_FALSE(delivered) << c.next;
        }
    }
}

// A chunk of 505 bytes has 7 bytes of split header and 498 of message, so 1100 bytes make chunks
// of 498, 498 and 104. Every one of the six arrival orders reuses split number 300, which works
// because a completed message leaves the buffer.
TEST_F(ChannelTest, SplitReassemblyInAnyOrder) {
    std::vector<u8> message(1100);
    for (size_t i = 0; i < message.size(); i++)
        message[i] = (u8)(i * 7);
    std::vector<std::vector<u8>> chunks;
    for (const SharedBuffer<u8> &c : makeSplitPacket(bytes(message), 505, 300))
        chunks.push_back(vec(c));
    ASSERT_EQ(chunks.size(), 3u);
    // Has to start sorted: next_permutation stops after the last ordering, so another start would
    // skip some.
    std::vector<int> order{0, 1, 2};
    do {
        Messages got;
        for (int i : order) {
            EXPECT_TRUE(got.empty());
            got = feed(chunks[i], 2);
        }
        EXPECT_EQ(got, (Messages{{2, message}}));
        EXPECT_EQ(channel(2).incoming_splits.size(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ChannelTest, UnreliableSplitTimesOutReliableStays) {
    feed(ack(65500)); // the SET_PEER_ID, so that the peer is not dropped for it
    EXPECT_TRUE(feed(split(7, 3, 0, {1}), 1).empty());
    // The first chunk is acknowledged on arrival, so its sender will not send it again. Dropping
    // it by age would lose the message for good, whereas an unreliable message may be lost.
    EXPECT_TRUE(feed(reliable(65500, split(8, 3, 0, {2})), 1).empty());
    EXPECT_EQ(channel(1).incoming_splits.size(), 2u);
    server->RunTimeouts(2.5);
    EXPECT_EQ(channel(1).incoming_splits.size(), 2u);
    // Brings the age to 5 seconds in all, which removes the unreliable message; at 2.5 seconds
    // both were still held.
    server->RunTimeouts(2.5);
    EXPECT_EQ(channel(1).incoming_splits.size(), 1u);
    // The reliable one is still whole when its last chunks come.
    EXPECT_TRUE(feed(reliable(65501, split(8, 3, 1, {3})), 1).empty());
    EXPECT_EQ(feed(reliable(65502, split(8, 3, 2, {4})), 1), (Messages{{2, {2, 3, 4}}}));
}

TEST_F(ChannelTest, Controls) {
    // An ACK of a packet in flight removes it and is a round-trip sample: the time since the packet was
    // first queued, not since its last resend. An unknown one only warns.
    captureWarnings();
    ASSERT_EQ(channel(0).outgoing_reliables.size(), 1u); // the SET_PEER_ID
    channel(0).outgoing_reliables.incrementTimeouts(0.75f);
    channel(0).outgoing_reliables.resetTimedOuts(0.5f); // resent: its time starts again, its total goes on
    channel(0).outgoing_reliables.incrementTimeouts(0.25f);
    EXPECT_TRUE(feed(ack(65500)).empty());
    EXPECT_EQ(channel(0).outgoing_reliables.size(), 0u);
    // The sample is 0.75 + 0.25 = 1.0, and the first sample becomes the average unchanged.
    // Measured from the last resend it would have been 0.25.
    EXPECT_FLOAT_EQ(server->GetPeer(2)->avg_rtt, 1.0f);
    EXPECT_TRUE(feed(ack(65500)).empty());
    EXPECT_NE(warnings.str().find("WARNING: ACKed packet not in outgoing queue"), std::string::npos);
    // A SET_PEER_ID does not change an id already held.
    EXPECT_TRUE(feed(reliable(65501, {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 7})).empty());
    EXPECT_EQ(server->GetPeerID(), PEER_ID_SERVER);
    EXPECT_TRUE(feed(reliable(65502, {TYPE_CONTROL, CONTROLTYPE_PING})).empty());
    // The fixture's first packet used 65500 on this channel. Both control bodies since then took a
    // number although they gave no message, hence 65503.
    EXPECT_EQ(channel(0).next_incoming_seqnum, 65503);
}

// Datagrams no correct sender makes: each is dropped, logged, and leaves the peer working.
TEST_F(ChannelTest, HostileBodiesAreDropped) {
    // A bad body inside a valid reliable one is still acknowledged and its number used up;
    // otherwise the sender would keep resending it and the channel would never get past it.
    // Refused future bodies are not acknowledged and leave the expected number alone. The one
    // beyond the window has number 65500 + 3000 - 65536 = 2964.
    const struct {
        const char *name;
        std::vector<u8> body;
        bool logged;
        u16 seqnum_advance; // the reliable body around it was taken
        bool acked;
    } cases[] = {
        {"empty body", {}, false, 0, false},
        {"short control", {TYPE_CONTROL}, false, 0, false},
        {"short ack", {TYPE_CONTROL, CONTROLTYPE_ACK, 1}, false, 0, false},
        {"short set peer id", {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 1}, false, 0, false},
        {"bad control type", {TYPE_CONTROL, 9}, true, 0, false},
        {"bad type", {9}, true, 0, false},
        {"short reliable", {TYPE_RELIABLE, 0xff}, false, 0, false},
        {"reliable in reliable", reliable(65500, reliable(65501, original({1}))), true, 1, true},
        {"short split", {TYPE_SPLIT, 0, 1, 0}, true, 0, false},
        {"short split in reliable", reliable(65500, {TYPE_SPLIT, 0, 1}), true, 1, true},
        {"chunk number not below count", split(1, 2, 2, {1}), true, 0, false},
        {"chunk count 0", split(1, 0, 0, {1}), true, 0, false},
        {"absurd chunk count", split(1, 60000, 0, {1}), true, 0, false},
        {"chunk larger than any sender makes", split(1, 2, 0, std::vector<u8>(499)), true, 0, false},
        {"future beyond window", reliable((u16)(65500 + 3000), original({1})), true, 0, false},
        {"future larger than a datagram", reliable(65501, original(std::vector<u8>(600))), true, 0, false},
    };
    for (const auto &c : cases) {
        warnings.str("");
        captureWarnings();
        net.sent.clear();
        // Starts each case from the same number, since the one before advanced it by one or two.
        u16 next = channel(1).next_incoming_seqnum = 65500;
        EXPECT_TRUE(feed(c.body, 1).empty()) << c.name;
        EXPECT_EQ(warnings.str().empty(), !c.logged) << c.name << ": " << warnings.str();
        EXPECT_EQ(channel(1).next_incoming_seqnum, (u16)(next + c.seqnum_advance)) << c.name;
        EXPECT_EQ(acks().size(), c.acked ? 1u : 0u) << c.name;
        EXPECT_EQ(channel(1).incoming_reliables.size(), 0u) << c.name;
        EXPECT_EQ(channel(1).incoming_splits.size(), 0u) << c.name;
        EXPECT_EQ(server->GetPeers().size(), 1u) << c.name;
        // Still works: the next reliable body is delivered.
        u16 now = channel(1).next_incoming_seqnum;
        EXPECT_EQ(feed(reliable(now, original({42})), 1), (Messages{{2, {42}}})) << c.name;
    }
}

// The first copy of a chunk wins: 'x' for chunk 0 is refused with a warning, and the message ends
// as 'a', 'b'.
TEST_F(ChannelTest, RepeatedChunkLeavesMessageWhole) {
    captureWarnings();
    EXPECT_TRUE(feed(split(5, 2, 0, {'a'})).empty());
    EXPECT_TRUE(feed(split(5, 2, 0, {'x'})).empty());
    EXPECT_NE(warnings.str().find("Chunk already in buffer"), std::string::npos);
    // A chunk number beyond the stored count of 2 is refused too, even when it claims a larger count.
    EXPECT_TRUE(feed(split(5, 9, 5, {'y'})).empty());
    EXPECT_EQ(feed(split(5, 2, 1, {'b'})), (Messages{{2, {'a', 'b'}}}));
}

TEST(IncomingSplitBuffer, IncompleteMessagesAreBounded) {
    IncomingSplitBuffer b;
    // Makes chunk 0 of 2, so a message opened with it stays incomplete until chunk 1 comes.
    auto chunk = [](u16 seqnum) {
        return makePacket(Address(127, 0, 0, 1, 1), bytes(split(seqnum, 2, 0, {1})), TEST_PROTOCOL_ID, 2, 0);
    };
    // Unreliable ones make room for newer ones, the longest waiting first.
    for (u16 s = 0; s < 40; s++) {
        BufferedPacket p = chunk(s);
        b.insert(p, false, 498);
        // Ages the waiting messages by 0.1 each round, 4 seconds over the 40 rounds. That is far
        // below the limit of 30, so it is the bound on their number that removes them, not their
        // age.
        b.removeUnreliableTimedOuts(0.1, 30.0);
    }
    EXPECT_EQ(b.size(), MAX_INCOMPLETE_SPLITS);
    // A buffer full of reliable ones refuses a new message, and keeps completing the ones it has.
    IncomingSplitBuffer r;
    for (u16 s = 0; s < MAX_INCOMPLETE_SPLITS; s++) {
        BufferedPacket p = chunk(s);
        r.insert(p, true, 498);
    }
    BufferedPacket extra = chunk(100);
    EXPECT_THROW(r.insert(extra, true, 498), InvalidIncomingDataException);
    EXPECT_EQ(r.size(), MAX_INCOMPLETE_SPLITS);
    BufferedPacket last =
        makePacket(Address(127, 0, 0, 1, 1), bytes(split(3, 2, 1, {2})), TEST_PROTOCOL_ID, 2, 0);
    // Completion is reported by an exception, not a return value. Chunk 0 of message 3 came in the
    // loop above, so this chunk completes it even though the buffer is full, and its place becomes
    // free.
    EXPECT_THROW(r.insert(last, true, 498), GotSplitPacketException);
    EXPECT_EQ(r.size(), MAX_INCOMPLETE_SPLITS - 1);
}

} // namespace
