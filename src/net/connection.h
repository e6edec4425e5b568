// The transport's public face: one datagram socket, the peers reachable through it, and the operations to
// serve a port or connect to a server, receive the next message, send to one peer or to all, and run the
// periodic pass that resends, pings and drops dead peers.
//
// Thread safety: none of its own. One thread at a time; the game server calls every operation under its
// connection mutex, and the PeerHandler callbacks run inside those calls (Receive, RunTimeouts, deletePeer).
// Exceptions used for ordinary outcomes: con::NoIncomingDataException out of Receive and GetFromBuffers
// (nothing arrived). Inside, outcomes are returned (BodyOutcome), not thrown.
//
// Receiving reads the datagrams already queued in one system call (DatagramSocket::ReceiveBatch) and
// hands them out one per message; the acknowledgements they call for are gathered and sent together
// (DatagramSocket::SendBatch): in one batch with the next datagram this side sends (ahead of it), before the
// next read of the socket, when a Receive ends and no datagram it read is left for the next one (unless sends
// are held: then with what is sent in answer, at the latest at releaseSends), and by RunTimeouts.
#pragma once

#include "common/exceptions.h"
#include "common/types.h"
#include "common/utility.h"
#include "net/channel.h"
#include "net/packet.h"
#include "net/socket.h"
#include "net/transportstats.h"

#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <tuple>
#include <vector>

namespace con {

// The most bytes of reliable packets that all peers together may leave unacknowledged (see RunTimeouts and
// SendAsPacket): far above what clients that acknowledge need, and a bound on what peers that never do can
// pile up (each held packet is also resent every few seconds).
const u32 MAX_OUTGOING_RELIABLE_BYTES = 8 * 1024 * 1024;

// The most bytes of split messages being put together (counted as IncomingSplitBuffer::bytes counts
// them) that one peer, over its channels, and all peers together may hold. A sender of this protocol
// has at most one reliable message in reassembly per channel, no larger than what the receiver takes.
const u32 MAX_INCOMING_SPLIT_BYTES_PER_PEER = 256 * 1024;
const u32 MAX_INCOMING_SPLIT_BYTES = 8 * 1024 * 1024;

// A peer that acknowledged a packet within this many seconds still takes part: over the limit on
// unacknowledged data it goes only after every peer that did not (half the game's peer time-out, so that
// a client whose acknowledgements a busy server loses for a while is not taken for one that sends none).
const float ACKNOWLEDGEMENT_RECENT = 15.0;

// The most datagrams one Receive reads from the socket. Only the first of them is waited for; the others
// are those already queued: enough for all the chunks of a message of over 100 kB in one call.
const u32 MAX_DATAGRAMS_PER_RECEIVE = 256;

// The most datagrams read by one system call, and the most bytes their buffers take (a receiver that takes
// large messages reads fewer at a time). The buffers are allocated once per connection.
const u32 RECEIVE_BATCH_MAX = 64;
// The slots a connection starts with; they double up to the most whenever a read fills them all.
const u32 RECEIVE_BATCH_FIRST = 4;
const u32 RECEIVE_BATCH_BYTES = 1024 * 1024;
// The most acknowledgements gathered before they are sent.
const u32 ACKNOWLEDGEMENT_BATCH = 64;
// The most datagrams gathered while sends are held before a batch of them is sent.
const u32 SEND_BATCH_DATAGRAMS = 64;
// An acknowledgement datagram: the base header and the 4-byte ACK body.
const u32 ACK_DATAGRAM_SIZE = 11;

class Peer {
public:
    Peer(u16 a_id, Address a_address);
    virtual ~Peer();

    // Folds one round-trip sample (seconds) into avg_rtt (a value below -0.999 is no sample) and sets
    // resend_timeout to 4 * avg_rtt, clamped to 0.333 ... 3.0.
    void reportRTT(float rtt);

    // The bytes of this peer's reliable packets that wait for acknowledgement or for room in the window,
    // over all channels.
    u32 outgoingReliableBytes() const;
    // The bytes this peer's split messages being put together take, over all channels.
    u32 incomingSplitBytes() const;

    Channel channels[CHANNEL_COUNT];
    Address address;
    u16 id;
    float timeout_counter = 0.0; // seconds since the last valid datagram
    float ping_timer = 0.0;      // seconds since the last ping sent
    float resend_timeout = 0.5;  // seconds after which an unacknowledged reliable packet is resent
    float avg_rtt = -1.0;        // smoothed round-trip time; negative: no sample yet
    // Set when a reliable send was refused for the limit on unacknowledged data: nothing more is sent to
    // the peer, and the next RunTimeouts drops it as timed out.
    bool over_outgoing_limit = false;
    // Seconds since the peer last acknowledged a reliable packet; a peer that never has counts as not
    // acknowledging from the start.
    float since_acknowledgement = ACKNOWLEDGEMENT_RECENT;
};

// Told of peers coming and going. Called from inside the connection's operations.
class PeerHandler {
public:
    virtual ~PeerHandler() {}
    // A peer was created (a new client on the server, the server on a client).
    virtual void peerAdded(Peer *peer) = 0;
    // The peer is about to be freed: timeout is true when it was dropped for silence or for a reliable
    // packet left unacknowledged, false when it disconnected.
    virtual void deletingPeer(Peer *peer, bool timeout) = 0;
};

class Connection {
public:
    // Makes its own UDPSocket (its exceptions pass through). peerhandler is not owned and must not be null.
    Connection(u32 protocol_id, u32 max_packet_size, float timeout, PeerHandler *peerhandler);
    // Talks through socket instead, and owns it: the seam for tests and fuzzing.
    Connection(u32 protocol_id, u32 max_packet_size, float timeout, PeerHandler *peerhandler,
               DatagramSocket *socket);
    // Frees every peer without telling the handler, then closes the socket.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The server side: binds port and takes the id PEER_ID_SERVER. Only a serving connection accepts
    // new peers.
    void Serve(u16 port);
    // The client side: makes the peer PEER_ID_SERVER at address, binds any free port and sends the first
    // (empty, reliable) message. Throws con::ConnectionException "Already connected to a server".
    void Connect(Address address);
    // True when the only peer is the server and it has given this side an id.
    bool Connected();
    // Tells every peer that this side goes (unreliably); the peers stay.
    void Disconnect();

    // Sends data to a peer on a channel (< CHANNEL_COUNT), split as needed; the chunks of a split message
    // go out in one batch. Throws con::PeerNotFoundException "Peer not found (possible timeout)", and
    // SendFailedException "Failed to send packet" when the system refused a datagram (a reliable one is
    // resent like a lost one).
    void Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
    // Send to every peer in ascending id order.
    void SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable);
    // Frames one body (reliably: numbered and kept until acknowledged) and sends it. A reliable body that
    // would not fit the channel's window (Channel::outgoingWindowHasRoom), or that comes behind one
    // already held back, is held back in order and sent as acknowledgements make room (after each
    // received datagram of the peer and in RunTimeouts); it counts as unacknowledged. Between two
    // RunTimeouts, a reliable body that would take the unacknowledged bytes of all peers over twice the
    // limit (MAX_OUTGOING_RELIABLE_BYTES), to a peer that has not acknowledged anything for
    // ACKNOWLEDGEMENT_RECENT seconds and holds more than its even share of that, is not sent: the peer is
    // marked over_outgoing_limit, gets nothing more, and is dropped as timed out by the next RunTimeouts.
    void SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
    // From holdSends to the matching releaseSends (pairs nest) the datagrams this connection sends are
    // gathered and handed to the socket in batches of SEND_BATCH_DATAGRAMS, the rest at the outermost
    // releaseSends, in the order of sending. releaseSends returns false when the system refused one since
    // the outermost holdSends (lost as on the way: a reliable one is resent). Both under the owner's lock.
    // A Receive that returns a message while sends are held leaves its acknowledgements gathered: a caller
    // that holds its sends from the Receive to its answer sends them together with the answer, ahead of it
    // (the peer is woken once for both). Everything gathered still goes before the next read of the socket.
    void holdSends();
    bool releaseSends();
    void RawSend(const BufferedPacket &packet);
    // Sends a reliable packet again (RawSend) and counts it in the resends figure.
    void Resend(const BufferedPacket &packet);

    // Returns the next message (at most datasize bytes; a longer one is dropped) and its sender in peer_id.
    // Drops malformed and unexpected datagrams (logged to derr_con) and goes on with those already queued,
    // reading at most MAX_DATAGRAMS_PER_RECEIVE datagrams and waiting only for the first. Throws
    // con::NoIncomingDataException when no message came of them, and
    // con::PeerNotFoundException or socket exceptions otherwise. Running out of peer ids only drops the
    // datagram that asked for one.
    u32 Receive(u16 &peer_id, u8 *data, u32 datasize);
    // Receive with false instead of con::NoIncomingDataException; size is set when a message came.
    bool ReceiveNoEx(u16 &peer_id, u8 *data, u32 datasize, u32 &size);
    // The first due buffered message of any peer and channel, or con::NoIncomingDataException.
    SharedBuffer<u8> GetFromBuffers(u16 &peer_id);
    // True when a Receive may hand out a message without reading the socket: datagrams of the latest read
    // are left (a Receive stops at MAX_DATAGRAMS_PER_RECEIVE), or a peer may have a reliable body due.
    bool hasUnreadInput() const { return m_batch_next < m_batch_count || !m_peers_with_buffered.empty(); }

    // Gathers the acknowledgement of seqnum on a channel to the peer (con::PeerNotFoundException when
    // there is none); it is sent with the others by the next flushAcknowledgements.
    void queueAcknowledgement(u16 peer_id, u8 channelnum, u16 seqnum);
    // Sends the gathered acknowledgements in one batch (while sends are held, behind what was gathered
    // before them). Never throws: one the system refuses is lost.
    void flushAcknowledgements();
    // Ages everything by dtime seconds: resends, pings every 5 s, and drops peers silent or unanswered for
    // the connection's time-out and peers marked over_outgoing_limit. When the unacknowledged reliable bytes
    // of the rest are over the limit, peers are dropped as timed out until they fit: first those that have
    // acknowledged nothing for ACKNOWLEDGEMENT_RECENT seconds, then the others, each group largest first.
    void RunTimeouts(float dtime);

    // Throws con::PeerNotFoundException "Peer not found (possible timeout)".
    Peer *GetPeer(u16 peer_id);
    Peer *GetPeerNoEx(u16 peer_id);
    // All peers, ascending id.
    std::list<Peer *> GetPeers();
    // Tells the handler (deletingPeer with timeout) and frees the peer; false when there is none.
    bool deletePeer(u16 peer_id, bool timeout);

    // The log prefix: "<descriptor> con <own id>: " and two spaces per nesting level above 1.
    void PrintInfo(std::ostream &out);
    void PrintInfo();

    u32 GetProtocolID() const { return m_protocol_id; }
    u16 GetPeerID() const { return m_peer_id; }
    void SetPeerID(u16 id) { m_peer_id = id; }
    u32 GetMaxPacketSize() const { return m_max_packet_size; }
    // The socket, for its receive wait (setTimeoutMs).
    DatagramSocket &getSocket() { return *m_socket; }
    // What this connection sent and received; readable from any thread without the owner's lock.
    const TransportStats &getStats() const { return m_stats; }

    // Replaces the limit on unacknowledged reliable bytes (MAX_OUTGOING_RELIABLE_BYTES).
    void setMaxOutgoingReliableBytes(u32 bytes) { m_max_outgoing_reliable_bytes = bytes; }
    u32 getMaxOutgoingReliableBytes() const { return m_max_outgoing_reliable_bytes; }

    // The largest message the receiver takes: the buffer size of the latest Receive (no bound before the
    // first). Split messages that cannot fit it are refused as their chunks arrive.
    u32 getMaxIncomingMessageSize() const { return m_max_incoming_message_size; }
    // Replace MAX_INCOMING_SPLIT_BYTES_PER_PEER and MAX_INCOMING_SPLIT_BYTES.
    void setMaxIncomingSplitBytes(u32 per_peer, u32 total) {
        m_max_incoming_split_bytes_per_peer = per_peer;
        m_max_incoming_split_bytes = total;
    }
    // The bytes all peers' split messages being put together take.
    u64 incomingSplitBytes() const { return m_incoming_split_bytes; }
    // How many bytes the peer's split buffers may grow by within both limits.
    u32 incomingSplitRoom(const Peer *peer) const;
    // Called by the channels whenever a split buffer changed from before to after bytes.
    void countIncomingSplitBytes(u32 before, u32 after) {
        m_incoming_split_bytes += (s64)after - (s64)before;
    }

    // Log nesting depth, raised by Channel::ProcessPacket for its duration.
    int m_indentation = 0;

private:
    // Receive's work: nullptr with a message (size_out set), or the text of the outcome that nothing came.
    const char *receiveMessage(u16 &peer_id, u8 *data, u32 datasize, u32 &size_out);
    // Reads the next batch of at most most datagrams for a receive of datasize bytes (waiting for its first
    // when wait); false when none came. The batch before must be used up.
    bool readBatch(u32 datasize, bool wait, u32 most);
    // Checks one datagram and passes its body to its channel; a message lands in message. Throws
    // con::InvalidIncomingDataException for a datagram dropped as malformed or unexpected.
    BodyOutcome processDatagram(const u8 *packetdata, u32 received_size, const Address &sender, u16 &peer_id,
                                IncomingMessage &message);
    // Sends the datagrams RawSend gathered while sends are held; notes in m_gathered_refused when the
    // system refused one (it and those after it are not sent).
    void sendGathered();
    // Sends count packets and the queued acknowledgements in one batch, each acknowledgement ahead of the
    // packets gathered after it was queued; false when the system refused one (it and those after it are
    // not sent).
    bool sendWithAcknowledgements(const BufferedPacket *packets, u32 count);
    // GetFromBuffers with false instead of the exception.
    bool getFromBuffers(u16 &peer_id, IncomingMessage &message);
    // Adds a peer under id and tells the handler.
    Peer *addPeer(u16 id, const Address &address);
    // Tells the handler, frees the peer and forgets it.
    void removePeer(std::map<u16, Peer *>::iterator i, bool timeout);
    // The peer id of the peer at address, or PEER_ID_NEW.
    u16 findPeerByAddress(const Address &address);
    // The lowest id from 2 upwards that no peer has; throws con::ConnectionException when none is left.
    u16 lowestFreePeerId();
    // Numbers a reliable body, keeps it for resending and sends it.
    void sendNumbered(Peer *peer, u8 channelnum, const SharedBuffer<u8> &data);
    // Sends the peer's held-back reliable bodies that the windows have room for; nothing when the peer
    // is gone or marked over_outgoing_limit.
    void sendWaiting(u16 peer_id);
    // Notes the peer in m_peers_with_buffered when the channel has a reliable body due.
    void noteBuffered(u16 peer_id, u8 channelnum);

    u32 m_protocol_id;
    float m_timeout;
    PeerHandler *m_peerhandler;    // not owned
    std::map<u16, Peer *> m_peers; // owned
    // Index of m_peers for the datagram path: peers by address, and the ids 2 ... m_next_fresh_id - 1 that
    // are free, so that neither look-up walks every peer.
    std::set<std::tuple<u32, u16, u16>> m_peer_by_address; // (address, port, id)
    std::set<u16> m_free_ids;
    u32 m_next_fresh_id = 2;
    // The peers that may have a reliable body due in a channel: GetFromBuffers looks only at these, so a
    // receive walks neither every peer nor the peers whose bodies wait for a gap to close. A peer enters
    // when Receive leaves a due body buffered (the body that closes a gap makes the ones after it due), and
    // leaves when GetFromBuffers finds none of its channels due (or when it is removed).
    std::set<u16> m_peers_with_buffered;
    // The unacknowledged reliable bytes of all peers: counted afresh by RunTimeouts and raised by every
    // reliable send in between (acknowledgements are only counted at the next RunTimeouts).
    u64 m_outgoing_reliable_bytes = 0;
    u32 m_max_outgoing_reliable_bytes = MAX_OUTGOING_RELIABLE_BYTES;
    u64 m_incoming_split_bytes = 0;
    u32 m_max_incoming_split_bytes_per_peer = MAX_INCOMING_SPLIT_BYTES_PER_PEER;
    u32 m_max_incoming_split_bytes = MAX_INCOMING_SPLIT_BYTES;
    u32 m_max_incoming_message_size = 0xffffffff;
    TransportStats m_stats;
    // The datagrams of the latest read: m_batch_count of them in m_batch_slots, the next one to process
    // at m_batch_next; each slot has m_batch_capacity bytes of m_batch_bytes.
    std::unique_ptr<u8[]> m_batch_bytes;
    std::unique_ptr<DatagramSlot[]> m_batch_slots;
    u32 m_batch_slots_count = 0;
    u32 m_batch_slots_wanted = RECEIVE_BATCH_FIRST;
    u32 m_batch_capacity = 0;
    u32 m_batch_count = 0;
    u32 m_batch_next = 0;
    // The message being handed out by Receive (kept, so that no datagram allocates one).
    IncomingMessage m_message;
    // While above 0, RawSend gathers datagrams in m_gathered and sends them in batches.
    u32 m_send_holds = 0;
    bool m_gathered_refused = false;
    std::vector<BufferedPacket> m_gathered;
    std::vector<DatagramSlot> m_send_slots; // the batch being sent
    // Acknowledgements gathered and not yet sent.
    u8 m_ack_bytes[ACKNOWLEDGEMENT_BATCH][ACK_DATAGRAM_SIZE];
    DatagramSlot m_ack_slots[ACKNOWLEDGEMENT_BATCH];
    // For each queued acknowledgement, how many of m_gathered were gathered before it.
    u32 m_ack_ahead_of[ACKNOWLEDGEMENT_BATCH];
    u32 m_acks_queued = 0;
    u16 m_peer_id;
    u32 m_max_packet_size;
    DatagramSocket *m_socket; // owned
};

} // namespace con
