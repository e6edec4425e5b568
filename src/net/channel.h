// One direction-pair of a peer's reliable stream: ordering and acknowledgement of reliable bodies, the
// packets kept for resending, and the reassembly of split messages.
//
// No locking: a channel belongs to its peer, which belongs to the connection, and the connection is used by
// one thread at a time.
#pragma once

#include "common/exceptions.h"
#include "common/types.h"
#include "common/utility.h"
#include "net/packet.h"

#include <deque>
#include <list>
#include <map>
#include <set>

namespace con {

class Connection;

// The return path of a completed split message out of IncomingSplitBuffer::insert; not an error.
class GotSplitPacketException {
public:
    explicit GotSplitPacketException(SharedBuffer<u8> data) : m_data(data) {}
    SharedBuffer<u8> getData() { return m_data; }

private:
    SharedBuffer<u8> m_data;
};

// A message taken out of a channel: size bytes at data, which lie either in the body that was processed
// (valid as long as that is) or in owner.
struct IncomingMessage {
    const u8 *data = nullptr;
    u32 size = 0;
    SharedBuffer<u8> owner;

    void set(const u8 *bytes, u32 length) {
        data = bytes;
        size = length;
    }
    void take(const SharedBuffer<u8> &buffer) {
        owner = buffer;
        set(*buffer, buffer.getSize());
    }
};

// What processing one packet body came to inside the transport.
enum class BodyOutcome : u8 {
    MESSAGE,  // it gave a message
    CONSUMED, // it was taken without a message (control bodies, buffered bodies and chunks)
    DROPPED,  // an old duplicate of a reliable body, dropped after its acknowledgement
    NONE,     // (buffers only) nothing was due
};

// Limits on what a peer can make a channel hold. They are far above what a sender of this protocol needs,
// and keep what a hostile sender can pile up small.
// A reliable body further ahead of the next expected one than this is dropped unacknowledged; the sender
// resends it, and it is taken once the gap has closed.
const u16 MAX_RELIABLE_WINDOW = 2048;
// A reliable packet that OVERTAKEN_RESEND later ones were acknowledged past is taken for lost and sent
// again without waiting for its resend time-out, so that one lost datagram holds the in-order stream
// behind it for about a round trip instead of several; again at most once per OVERTAKEN_RESEND_RTTS
// round trips (at least OVERTAKEN_RESEND_MIN seconds). Only the OVERTAKEN_SCAN oldest packets are looked
// at per acknowledgement.
const u16 OVERTAKEN_RESEND = 3;
const float OVERTAKEN_RESEND_RTTS = 1.5f;
const float OVERTAKEN_RESEND_MIN = 0.1f;
const u32 OVERTAKEN_SCAN = 64;
// Split messages of more chunks than this (about 1 MiB) are refused.
const u32 MAX_SPLIT_CHUNK_COUNT = 2048;
// Incomplete split messages one channel keeps; when full, the oldest unreliable one makes room.
const u32 MAX_INCOMPLETE_SPLITS = 16;
// What one stored chunk, and one split message being put together, is counted as beyond its payload:
// about the allocations that hold it, so that many tiny chunks cannot hide behind their byte count.
const u32 SPLIT_STORAGE_OVERHEAD = 128;

// Whole reliable datagrams (base header, TYPE_RELIABLE at offset 7, seqnum at 8-9), oldest first in the
// wrapping order, no two with the same seqnum.
//
// The time since a packet was last sent (BufferedPacket::time) and since it was queued (totaltime) are kept
// once for the packets that share them: a packet put in with the very times of the newest packet (those sent
// in one step of the time-out pass) shares them, and since both see the same additions and resets ever
// after, they stay the same to the bit. A step of the time-out pass costs the number of such times, not of
// packets; the packets are walked only when one of them is due.
class ReliablePacketBuffer {
    // A time shared by users packets.
    struct SharedTime {
        float value;
        u32 users;
    };
    typedef std::list<SharedTime>::iterator TimeRef;
    struct Entry {
        BufferedPacket packet; // its time and totaltime are those of since_sent and since_queued
        TimeRef since_sent;
        TimeRef since_queued;
    };

public:
    typedef std::list<Entry>::iterator iterator;

    ReliablePacketBuffer() = default;
    ReliablePacketBuffer(const ReliablePacketBuffer &) = delete;
    ReliablePacketBuffer &operator=(const ReliablePacketBuffer &) = delete;

    // Writes every seqnum and a space to dout_con.
    void print();
    bool empty() const { return m_list.empty(); }
    u32 size() const { return m_list_size; }
    // The bytes of all packets held.
    u32 bytes() const { return m_bytes; }
    // The position of the packet with seqnum, or notFound().
    iterator findPacket(u16 seqnum);
    iterator notFound() { return m_list.end(); }
    // Throw con::NotFoundException "Buffer is empty" on an empty buffer.
    u16 getFirstSeqnum();
    BufferedPacket popFirst();
    // Throws con::NotFoundException "seqnum not found in buffer" (and logs "Not found") when absent.
    BufferedPacket popSeqnum(u16 seqnum);
    // Removes the packet with seqnum and gives its totaltime; false (nothing logged) when absent.
    bool popSeqnumNoEx(u16 seqnum, float &totaltime);
    bool contains(u16 seqnum) const { return m_seqnums.count(seqnum) > 0; }
    // p must be a reliable datagram (asserted). Throws AlreadyExistsException "Same seqnum in list" and
    // changes nothing when its seqnum is present. The seqnums held stay within less than half the number
    // space of each other (the channels' windows see to it): a packet newer than both ends of the list is
    // then not in it, and is appended without a look for it.
    void insert(BufferedPacket &p);

    void incrementTimeouts(float dtime);
    void resetTimedOuts(float timeout);
    bool anyTotaltimeReached(float timeout);
    // Copies (sharing the data) of the packets whose time reached timeout, in buffer order.
    std::list<BufferedPacket> getTimedOuts(float timeout);
    // The packet seqnum was acknowledged: every older packet among the first OVERTAKEN_SCAN counts one
    // more acknowledgement past it. Returns copies of those now taken for lost, to be sent again at once:
    // OVERTAKEN_RESEND acknowledgements past a packet, and when this already sent it again, the time given
    // above since (rtt: the smoothed round trip; negative, unknown: nothing is taken). Their resend
    // time-out runs on unchanged.
    std::list<BufferedPacket> takeOvertaken(u16 seqnum, float rtt);

private:
    // A time of value for one more packet: the newest of times when it has that value, else a new one.
    TimeRef shareTime(std::list<SharedTime> &times, float value);
    void releaseTime(std::list<SharedTime> &times, TimeRef time);
    // The packet with its times, as a copy that shares the data.
    static BufferedPacket copyOut(const Entry &e);
    // Forgets the entry at i (its times too) and gives its packet.
    BufferedPacket erase(iterator i);
    bool anySentTimeReached(float timeout) const;

    std::list<Entry> m_list;
    u32 m_list_size = 0;
    u32 m_bytes = 0;
    std::set<u16> m_seqnums; // the seqnums in m_list, for the duplicate check
    std::list<SharedTime> m_since_sent;
    std::list<SharedTime> m_since_queued;
};

// One split message being put together.
struct IncomingSplitPacket {
    std::map<u16, SharedBuffer<u8>> chunks; // chunk number -> payload
    u32 chunk_count = 0;
    u32 payload_bytes = 0; // of the chunks stored
    float time = 0.0;      // seconds since creation; counted for unreliable messages only
    bool reliable = false;

    bool allReceived() const { return chunks.size() == chunk_count; }
};

// Split messages being put together, by split seqnum. Owns them.
class IncomingSplitBuffer {
public:
    IncomingSplitBuffer() = default;
    IncomingSplitBuffer(const IncomingSplitBuffer &) = delete;
    IncomingSplitBuffer &operator=(const IncomingSplitBuffer &) = delete;
    ~IncomingSplitBuffer();

    // p is a whole datagram whose body is a split body (asserted: type 2 and at least the header).
    // max_chunk_size bounds one chunk's payload. Stores the chunk, or throws GotSplitPacketException with
    // the whole message when the chunk completes it. Throws AlreadyExistsException "Chunk already in
    // buffer" for a repeated chunk and con::InvalidIncomingDataException for a chunk count, chunk number or
    // chunk size no sender produces, or when the buffer is full of reliable messages; nothing changes then.
    //
    // max_message_size is the largest message the receiver takes. A sender fills every chunk but the last,
    // so the first chunk of a message already tells the least size it can have: a message that cannot fit
    // is refused there, and one whose chunks grow past the size is dropped with the chunk that does it.
    // room is how many bytes (counted as bytes() counts them) the buffer may grow by; to stay within it,
    // unreliable messages are dropped, the longest waiting first, and when that is not enough the chunk
    // is refused (con::InvalidIncomingDataException).
    void insert(BufferedPacket &p, bool reliable, u32 max_chunk_size, u32 max_message_size = 0xffffffff,
                u32 room = 0xffffffff);
    // insert for a split body without the base header (at least SPLIT_HEADER_SIZE bytes, type 2): returns
    // true with the whole message in message instead of throwing GotSplitPacketException; the other
    // outcomes are those of insert.
    bool add(const u8 *body, u32 size, bool reliable, u32 max_chunk_size, u32 max_message_size, u32 room,
             SharedBuffer<u8> &message);
    // Ages the unreliable messages by dtime and drops those that waited timeout seconds.
    void removeUnreliableTimedOuts(float dtime, float timeout);

    u32 size() const { return (u32)m_buf.size(); }
    // What the stored messages take: their payload and SPLIT_STORAGE_OVERHEAD per message and per chunk.
    u32 bytes() const { return m_bytes; }

private:
    // Drops the unreliable message that has waited longest, other than keep; false when there is none.
    bool dropOldestUnreliable(const IncomingSplitPacket *keep);
    void erase(std::map<u16, IncomingSplitPacket *>::iterator i);

    std::map<u16, IncomingSplitPacket *> m_buf;
    u32 m_bytes = 0;
};

class Channel {
public:
    // True when a reliable body numbered next_outgoing_seqnum may be sent now: it would be less than
    // MAX_RELIABLE_WINDOW ahead of the oldest unacknowledged one, so the receiver keeps it, and the
    // numbers in flight never wrap onto each other.
    bool outgoingWindowHasRoom();
    // The bytes, framed as sent, of the reliable bodies in outgoing_waiting.
    u32 waitingBytes() const { return m_waiting_bytes; }
    // Queues a reliable body (not yet numbered) behind those already waiting.
    void pushWaiting(const SharedBuffer<u8> &body);
    SharedBuffer<u8> popWaiting();

    // Turns a packet body (without the base header) from peer_id into the message it carries, or throws:
    // con::ProcessedSilentlyException when it was consumed (control bodies, buffered bodies and chunks),
    // con::InvalidIncomingDataException when it is malformed or an old duplicate, and
    // con::PeerNotFoundException when the peer is gone. reliable: the body came inside a reliable body.
    // A DISCO deletes the peer, and with it this channel: nothing may touch the channel after such a call.
    SharedBuffer<u8> ProcessPacket(SharedBuffer<u8> packetdata, Connection *con, u16 peer_id, u8 channelnum,
                                   bool reliable = false);
    // ProcessPacket of size bytes at body, with the outcome returned: MESSAGE (in message), CONSUMED or
    // DROPPED; the other exceptions are those of ProcessPacket. The acknowledgement of a reliable body is
    // queued on the connection (Connection::queueAcknowledgement), not sent yet.
    BodyOutcome processBody(const u8 *body, u32 size, Connection *con, u16 peer_id, u8 channelnum,
                            bool reliable, IncomingMessage &message);
    // The next buffered reliable message that is due, with its sender in peer_id, or
    // con::NoIncomingDataException "No relevant data in buffers". Exceptions as ProcessPacket.
    SharedBuffer<u8> CheckIncomingBuffers(Connection *con, u16 &peer_id);
    // CheckIncomingBuffers with the outcome returned as processBody returns it, NONE when nothing is due.
    BodyOutcome checkIncoming(Connection *con, u16 &peer_id, IncomingMessage &message);
    // False when CheckIncomingBuffers could only throw con::NoIncomingDataException: nothing is buffered,
    // or the first body waits for a gap before it. Lets a search over many peers skip, without an
    // exception, the channels a peer keeps waiting with bodies sent ahead of a gap it never fills.
    bool hasDueIncoming();

    u16 next_outgoing_seqnum = SEQNUM_INITIAL;
    u16 next_incoming_seqnum = SEQNUM_INITIAL;
    u16 next_outgoing_split_seqnum = SEQNUM_INITIAL;

    ReliablePacketBuffer incoming_reliables; // received ahead of next_incoming_seqnum
    ReliablePacketBuffer outgoing_reliables; // sent and not yet acknowledged
    IncomingSplitBuffer incoming_splits;
    // Reliable bodies held back until the window has room, oldest first; numbered when they are sent.
    std::deque<SharedBuffer<u8>> outgoing_waiting;

private:
    u32 m_waiting_bytes = 0;
};

} // namespace con
