#include "net/connection.h"

#include "common/debug.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

namespace con {

static const float PING_INTERVAL = 5.0;

/*
    Peer
*/

Peer::Peer(u16 a_id, Address a_address) : address(a_address), id(a_id) {}

Peer::~Peer() {}

void Peer::reportRTT(float rtt) {
    if (rtt >= -0.999) {
        if (avg_rtt < 0.0)
            avg_rtt = rtt;
        else
            avg_rtt = rtt * 0.1 + avg_rtt * 0.9;
    }

    float timeout = avg_rtt * 4.0;
    if (timeout < 0.333)
        timeout = 0.333;
    else if (timeout > 3.0)
        timeout = 3.0;
    resend_timeout = timeout;
}

u32 Peer::outgoingReliableBytes() const {
    u32 bytes = 0;
    for (const Channel &channel : channels)
        bytes += channel.outgoing_reliables.bytes() + channel.waitingBytes();
    return bytes;
}

u32 Peer::incomingSplitBytes() const {
    u32 bytes = 0;
    for (const Channel &channel : channels)
        bytes += channel.incoming_splits.bytes();
    return bytes;
}

/*
    Connection
*/

Connection::Connection(u32 protocol_id, u32 max_packet_size, float timeout, PeerHandler *peerhandler)
    : Connection(protocol_id, max_packet_size, timeout, peerhandler, nullptr) {}

Connection::Connection(u32 protocol_id, u32 max_packet_size, float timeout, PeerHandler *peerhandler,
                       DatagramSocket *socket)
    : m_protocol_id(protocol_id), m_timeout(timeout), m_peerhandler(peerhandler), m_peer_id(PEER_ID_NEW),
      m_max_packet_size(max_packet_size), m_socket(socket) {
    ASSERT(peerhandler != __null);
    // A split body must have room for its header and at least one byte of a reliable chunk.
    ASSERT(max_packet_size > BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + SPLIT_HEADER_SIZE);
    if (m_socket == nullptr)
        m_socket = new UDPSocket();
}

Connection::~Connection() {
    for (auto &i : m_peers)
        delete i.second;
    delete m_socket;
}

void Connection::Serve(u16 port) {
    // Datagrams read from an earlier binding are not for this one.
    m_batch_next = m_batch_count = 0;
    m_socket->Bind(port);
    m_peer_id = PEER_ID_SERVER;
}

void Connection::Connect(Address address) {
    if (m_peers.find(PEER_ID_SERVER) != m_peers.end())
        throw ConnectionException("Already connected to a server");

    addPeer(PEER_ID_SERVER, address);

    m_socket->Bind(0);

    // Sending the first message makes the server give this side an id.
    m_peer_id = PEER_ID_NEW;
    SharedBuffer<u8> data(0);
    Send(PEER_ID_SERVER, 0, data, true);
}

bool Connection::Connected() {
    if (m_peers.size() != 1)
        return false;
    if (m_peers.begin()->first != PEER_ID_SERVER)
        return false;
    if (m_peer_id == PEER_ID_NEW)
        return false;
    return true;
}

void Connection::Disconnect() {
    SharedBuffer<u8> data(2);
    writeU8(&data[0], TYPE_CONTROL);
    writeU8(&data[1], CONTROLTYPE_DISCO);
    for (auto &i : m_peers)
        SendAsPacket(i.first, 0, data, false);
}

void Connection::Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable) {
    ASSERT(channelnum < 3);

    Peer *peer = GetPeer(peer_id);
    Channel *channel = &(peer->channels[channelnum]);

    u32 chunksize_max = m_max_packet_size - BASE_HEADER_SIZE;
    if (reliable)
        chunksize_max -= RELIABLE_HEADER_SIZE;

    std::list<SharedBuffer<u8>> originals =
        makeAutoSplitPacket(data, chunksize_max, channel->next_outgoing_split_seqnum);
    if (originals.size() == 1) {
        SendAsPacket(peer_id, channelnum, originals.front(), reliable);
        return;
    }

    // The chunks of a split message leave together, in one batch.
    holdSends();
    try {
        for (SharedBuffer<u8> &original : originals)
            SendAsPacket(peer_id, channelnum, original, reliable);
    } catch (...) {
        releaseSends();
        throw;
    }
    if (!releaseSends())
        throw SendFailedException("Failed to send packet");
}

void Connection::holdSends() {
    m_send_holds++;
}

bool Connection::releaseSends() {
    ASSERT(m_send_holds > 0);
    if (--m_send_holds > 0)
        return true;
    sendGathered();
    bool all = !m_gathered_refused;
    m_gathered_refused = false;
    return all;
}

void Connection::sendGathered() {
    if (!sendWithAcknowledgements(m_gathered.data(), (u32)m_gathered.size()))
        m_gathered_refused = true;
    m_gathered.clear();
}

bool Connection::sendWithAcknowledgements(const BufferedPacket *packets, u32 count) {
    u32 total = m_acks_queued + count;
    if (total == 0)
        return true;
    m_send_slots.resize(total);
    // Each acknowledgement goes ahead of the packets gathered after it was queued.
    u32 at = 0;
    u32 ack = 0;
    for (u32 i = 0; i < count; i++) {
        for (; ack < m_acks_queued && m_ack_ahead_of[ack] <= i; ack++)
            m_send_slots[at++] = m_ack_slots[ack];
        DatagramSlot &slot = m_send_slots[at++];
        slot.address = packets[i].address;
        slot.data = *packets[i].data;
        slot.size = packets[i].data.getSize();
    }
    for (; ack < m_acks_queued; ack++)
        m_send_slots[at++] = m_ack_slots[ack];
    m_acks_queued = 0;
    u32 sent = m_socket->SendBatch(m_send_slots.data(), total);
    for (u32 i = 0; i < sent; i++)
        m_stats.noteSent(m_send_slots[i].size);
    return sent == total;
}

void Connection::SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable) {
    // Ids first: nothing here removes peers, but the list must not be walked while it could change.
    std::list<u16> ids;
    for (auto &i : m_peers)
        ids.push_back(i.first);
    for (u16 id : ids)
        Send(id, channelnum, data, reliable);
}

void Connection::SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable) {
    Peer *peer = GetPeer(peer_id);
    Channel *channel = &(peer->channels[channelnum]);

    if (reliable) {
        if (peer->over_outgoing_limit)
            return;
        // Checked before the seqnum is taken: a refused body leaves no gap in what the peer gets.
        u32 size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + data.getSize();
        u64 ceiling = 2 * (u64)m_max_outgoing_reliable_bytes;
        if (m_outgoing_reliable_bytes + size > ceiling &&
            peer->since_acknowledgement >= ACKNOWLEDGEMENT_RECENT &&
            (u64)peer->outgoingReliableBytes() + size > ceiling / m_peers.size()) {
            if (log_allowed("WARNING: Peer leaves too much unacknowledged", derr_con)) {
                PrintInfo(derr_con);
                derr_con << "WARNING: Peer " << peer_id
                         << " leaves too much unacknowledged: " << peer->outgoingReliableBytes()
                         << " bytes of " << m_outgoing_reliable_bytes << " in all; dropping it" << std::endl;
            }
            peer->over_outgoing_limit = true;
            return;
        }
        m_outgoing_reliable_bytes += size;

        // Behind bodies already waiting, or when the window is full, the body waits too: sending it
        // would take the numbers in flight past what the peer keeps.
        if (!channel->outgoing_waiting.empty() || !channel->outgoingWindowHasRoom()) {
            channel->pushWaiting(data);
            return;
        }
        sendNumbered(peer, channelnum, data);
    } else {
        BufferedPacket p = makePacket(peer->address, data, m_protocol_id, m_peer_id, channelnum);
        RawSend(p);
    }
}

void Connection::sendNumbered(Peer *peer, u8 channelnum, const SharedBuffer<u8> &data) {
    Channel *channel = &(peer->channels[channelnum]);
    u16 seqnum = channel->next_outgoing_seqnum;
    channel->next_outgoing_seqnum++;

    SharedBuffer<u8> reliable_packet = makeReliablePacket(data, seqnum);
    BufferedPacket p = makePacket(peer->address, reliable_packet, m_protocol_id, m_peer_id, channelnum);

    try {
        // Kept until acknowledged; resent by RunTimeouts.
        channel->outgoing_reliables.insert(p);
    } catch (AlreadyExistsException &e) {
        if (log_allowed("WARNING: Going to send a reliable packet already in outgoing buffer", derr_con)) {
            PrintInfo(derr_con);
            derr_con << "WARNING: Going to send a reliable packet "
                     << "seqnum=" << seqnum << " that is already "
                     << "in outgoing buffer" << std::endl;
        }
    }
    RawSend(p);
}

void Connection::sendWaiting(u16 peer_id) {
    Peer *peer = GetPeerNoEx(peer_id);
    if (peer == nullptr || peer->over_outgoing_limit)
        return;
    for (u8 i = 0; i < CHANNEL_COUNT; i++) {
        Channel *channel = &peer->channels[i];
        while (!channel->outgoing_waiting.empty() && channel->outgoingWindowHasRoom())
            sendNumbered(peer, i, channel->popWaiting());
    }
}

void Connection::RawSend(const BufferedPacket &packet) {
    if (m_send_holds > 0) {
        m_gathered.push_back(packet);
        if (m_gathered.size() >= SEND_BATCH_DATAGRAMS)
            sendGathered();
        return;
    }
    if (m_acks_queued == 0) {
        m_socket->Send(packet.address, *packet.data, packet.data.getSize());
        m_stats.noteSent(packet.data.getSize());
        return;
    }
    // Behind the acknowledgements queued before it, in one batch: the order on the wire is the order of
    // sending.
    if (!sendWithAcknowledgements(&packet, 1))
        throw SendFailedException("Failed to send packet");
}

void Connection::Resend(const BufferedPacket &packet) {
    RawSend(packet);
    m_stats.resends.fetch_add(1, std::memory_order_relaxed);
}

void Connection::queueAcknowledgement(u16 peer_id, u8 channelnum, u16 seqnum) {
    Peer *peer = GetPeer(peer_id);
    if (m_acks_queued == ACKNOWLEDGEMENT_BATCH)
        flushAcknowledgements();
    u8 *d = m_ack_bytes[m_acks_queued];
    writeU32(&d[0], m_protocol_id);
    writeU16(&d[4], m_peer_id);
    writeU8(&d[6], channelnum);
    writeU8(&d[7], TYPE_CONTROL);
    writeU8(&d[8], CONTROLTYPE_ACK);
    writeU16(&d[9], seqnum);
    DatagramSlot &slot = m_ack_slots[m_acks_queued];
    slot.address = peer->address;
    slot.data = d;
    slot.size = ACK_DATAGRAM_SIZE;
    m_ack_ahead_of[m_acks_queued] = (u32)m_gathered.size();
    m_acks_queued++;
}

void Connection::flushAcknowledgements() {
    // What was gathered before goes ahead of them.
    if (m_send_holds > 0) {
        if (m_acks_queued > 0 || !m_gathered.empty())
            sendGathered();
        return;
    }
    // An acknowledgement the system refuses is lost like one lost on the way: the body is resent and
    // acknowledged again.
    sendWithAcknowledgements(nullptr, 0);
}

bool Connection::readBatch(u32 datasize, bool wait, u32 most) {
    // What the datagrams read so far made this side send goes out before the next wait.
    flushAcknowledgements();
    u32 capacity = datasize + BASE_HEADER_SIZE;
    u32 most_slots = std::max<u32>(1, std::min<u32>(RECEIVE_BATCH_MAX, RECEIVE_BATCH_BYTES / capacity));
    // Few slots at first, more once a read has filled them all: a connection that gets little keeps
    // little memory.
    u32 slots =
        std::min(most_slots, capacity == m_batch_capacity ? m_batch_slots_wanted : RECEIVE_BATCH_FIRST);
    if (capacity > m_batch_capacity || slots > m_batch_slots_count) {
        m_batch_capacity = std::max(capacity, m_batch_capacity);
        m_batch_slots_count = slots;
        // Left uninitialised: only what datagrams fill is ever touched.
        m_batch_bytes.reset(new u8[(size_t)m_batch_capacity * m_batch_slots_count]);
        m_batch_slots.reset(new DatagramSlot[m_batch_slots_count]);
    }
    m_batch_slots_wanted = m_batch_slots_count;
    for (u32 i = 0; i < m_batch_slots_count; i++) {
        m_batch_slots[i].data = &m_batch_bytes[(size_t)i * m_batch_capacity];
        m_batch_slots[i].capacity = capacity;
    }
    m_batch_next = 0;
    u32 asked = std::min(most, m_batch_slots_count);
    m_batch_count = m_socket->ReceiveBatch(m_batch_slots.get(), asked, wait);
    if (m_batch_count == m_batch_slots_count)
        m_batch_slots_wanted = std::min(most_slots, 2 * m_batch_slots_count);
    return m_batch_count > 0;
}

// Copies a received message into the caller's buffer; false (the message is dropped) when it does not fit.
static bool copyMessage(const IncomingMessage &message, u8 *data, u32 datasize) {
    if (message.size > datasize)
        return false;
    if (message.size)
        memcpy(data, message.data, message.size);
    return true;
}

u32 Connection::Receive(u16 &peer_id, u8 *data, u32 datasize) {
    u32 size;
    const char *none = receiveMessage(peer_id, data, datasize, size);
    if (none != nullptr)
        throw NoIncomingDataException(none);
    return size;
}

bool Connection::ReceiveNoEx(u16 &peer_id, u8 *data, u32 datasize, u32 &size) {
    return receiveMessage(peer_id, data, datasize, size) == nullptr;
}

const char *Connection::receiveMessage(u16 &peer_id, u8 *data, u32 datasize, u32 &size_out) {
    DSTACK("u32 con::Connection::Receive(u16&, u8*, u32)");
    m_max_incoming_message_size = datasize;

    // Only the first read of the socket may wait; after it, only datagrams already queued are read, and no
    // more than MAX_DATAGRAMS_PER_RECEIVE, so that a stream of junk or of consumed datagrams cannot keep
    // the caller from its other work. (Datagrams an earlier call read and left are taken first, unwaited.)
    u32 reads = 0;
    bool read_socket = false;
    auto readMore = [&] {
        bool wait = !read_socket;
        read_socket = true;
        return readBatch(datasize, wait, MAX_DATAGRAMS_PER_RECEIVE - reads);
    };
    // Copies m_message into data (forgetting it when reset); false when it does not fit there.
    auto handOut = [&](bool reset) {
        bool fits = copyMessage(m_message, data, datasize);
        u32 size = m_message.size;
        if (reset)
            m_message = IncomingMessage{};
        if (!fits)
            return false;
        // With nothing read left for the next call, the caller may wait a while now; while it holds its
        // sends, the acknowledgements leave with what it sends in answer (or before its next wait).
        if (m_batch_next == m_batch_count && m_send_holds == 0)
            flushAcknowledgements();
        size_out = size;
        return true;
    };
    for (;;) {
        // A message waiting in the buffers comes first.
        // (Without a peer that has something buffered there is nothing to look for.)
        if (!m_peers_with_buffered.empty() && getFromBuffers(peer_id, m_message)) {
            if (handOut(true))
                return nullptr;
            m_stats.datagrams_invalid.fetch_add(1, std::memory_order_relaxed);
        }

        if (m_batch_next == m_batch_count && !readMore()) {
            flushAcknowledgements();
            return reads == 0 ? "No incoming data" : "No incoming data (2)";
        }
        DatagramSlot *slot = &m_batch_slots[m_batch_next++];
        // Read for a larger buffer than this call's: cut as this call would have read it.
        if (slot->size > datasize + BASE_HEADER_SIZE)
            slot->size = datasize + BASE_HEADER_SIZE;
        reads++;
        m_stats.noteReceived(slot->size);

        BodyOutcome outcome;
        try {
            outcome = processDatagram(slot->data, slot->size, slot->address, peer_id, m_message);
        } catch (InvalidIncomingDataException &e) {
            outcome = BodyOutcome::DROPPED;
        }
        if (outcome == BodyOutcome::MESSAGE) {
            PrintInfo();
            dout_con << "ProcessPacket returned data of size " << m_message.size << std::endl;
            if (handOut(m_message.owner.getSize() != 0))
                return nullptr;
            outcome = BodyOutcome::DROPPED;
        }
        // The datagram is dropped; go on with the next one.
        if (outcome == BodyOutcome::DROPPED)
            m_stats.datagrams_invalid.fetch_add(1, std::memory_order_relaxed);
        // Drain what is already queued in the same call.
        if (reads >= MAX_DATAGRAMS_PER_RECEIVE || (m_batch_next == m_batch_count && !readMore())) {
            flushAcknowledgements();
            return "No incoming data (2)";
        }
    }
}

BodyOutcome Connection::processDatagram(const u8 *packetdata, u32 received_size, const Address &sender,
                                        u16 &peer_id, IncomingMessage &message) {
    if (received_size < BASE_HEADER_SIZE)
        throw InvalidIncomingDataException("No full header received");
    if (readU32(&packetdata[0]) != m_protocol_id)
        throw InvalidIncomingDataException("Invalid protocol id");

    peer_id = readU16(&packetdata[4]);
    u8 channelnum = readU8(&packetdata[6]);
    if (channelnum > CHANNEL_COUNT - 1) {
        if (log_allowed("Receive(): Invalid channel", derr_con)) {
            PrintInfo(derr_con);
            derr_con << "Receive(): Invalid channel " << escapeForLog(std::string(1, (char)channelnum))
                     << std::endl;
        }
        throw InvalidIncomingDataException("Channel doesn't exist");
    }

    if (peer_id == PEER_ID_NEW) {
        // The resends of a client's first packets, before it learned its id, come from a known
        // address.
        u16 known_id = findPeerByAddress(sender);
        if (known_id != PEER_ID_NEW) {
            peer_id = known_id;
            if (log_allowed("WARNING: Assuming unknown peer", derr_con)) {
                PrintInfo(derr_con);
                derr_con << "WARNING: Assuming unknown peer to be "
                         << "peer_id=" << peer_id << std::endl;
            }
        } else {
            // Nobody can answer a datagram from port 0, and a client takes no peers but its server.
            if (sender.getPort() == 0) {
                if (log_allowed("Receive(): Ignoring a new peer without a source port", derr_con)) {
                    PrintInfo(derr_con);
                    derr_con << "Receive(): Ignoring a new peer without a source port" << std::endl;
                }
                throw InvalidIncomingDataException("New peer without a source port");
            }
            if (m_peer_id != PEER_ID_SERVER) {
                if (log_allowed("Receive(): Ignoring a new peer while not serving", derr_con)) {
                    PrintInfo(derr_con);
                    derr_con << "Receive(): Ignoring a new peer while not serving" << std::endl;
                }
                throw InvalidIncomingDataException("New peer while not serving");
            }
            u16 peer_id_new;
            try {
                peer_id_new = lowestFreePeerId();
            } catch (ConnectionException &e) {
                // A flood of new addresses must not end the server; the datagram is dropped.
                if (log_allowed("Receive(): Ran out of peer ids", derr_con)) {
                    PrintInfo(derr_con);
                    derr_con << "Receive(): " << e.what() << ", ignoring a new peer" << std::endl;
                }
                throw InvalidIncomingDataException("Connection ran out of peer ids");
            }

            PrintInfo();
            dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW,"
                        " giving peer_id="
                     << peer_id_new << std::endl;

            addPeer(peer_id_new, sender);

            // Tell the client its id.
            SharedBuffer<u8> reply(4);
            writeU8(&reply[0], TYPE_CONTROL);
            writeU8(&reply[1], CONTROLTYPE_SET_PEER_ID);
            writeU16(&reply[2], peer_id_new);
            SendAsPacket(peer_id_new, 0, reply, true);

            peer_id = peer_id_new;
        }
    }

    Peer *peer = GetPeerNoEx(peer_id);
    if (peer == nullptr) {
        if (log_allowed("Receive(): Peer not found", derr_con)) {
            PrintInfo(derr_con);
            derr_con << "Receive(): Peer not found" << std::endl;
        }
        throw InvalidIncomingDataException("Peer not found (possible timeout)");
    }

    if (peer->address != sender) {
        if (log_allowed("Peer sending from different address", derr_con)) {
            PrintInfo(derr_con);
            derr_con << "Peer " << peer_id
                     << " sending from different address."
                        " Ignoring."
                     << std::endl;
        }
        throw InvalidIncomingDataException("Peer sending from different address");
    }

    peer->timeout_counter = 0.0;

    Channel *channel = &(peer->channels[channelnum]);

    BodyOutcome outcome;
    try {
        outcome = channel->processBody(&packetdata[BASE_HEADER_SIZE], received_size - BASE_HEADER_SIZE, this,
                                       peer_id, channelnum, false, message);
    } catch (...) {
        noteBuffered(peer_id, channelnum);
        sendWaiting(peer_id);
        throw;
    }
    noteBuffered(peer_id, channelnum);
    sendWaiting(peer_id);
    return outcome;
}

bool Connection::getFromBuffers(u16 &peer_id, IncomingMessage &message) {
    // Only peers with something buffered can give anything; ids in ascending order, each looked up
    // afresh, since a buffered DISCO deletes its peer on the way.
    u16 from = 0;
    for (;;) {
        auto next = m_peers_with_buffered.lower_bound(from);
        if (next == m_peers_with_buffered.end())
            return false;
        u16 id = *next;
        for (u16 i = 0; i < CHANNEL_COUNT; i++) {
            Peer *peer = GetPeerNoEx(id);
            if (peer == nullptr)
                break;
            Channel *channel = &peer->channels[i];
            if (!channel->hasDueIncoming())
                continue;
            BodyOutcome outcome;
            try {
                outcome = channel->checkIncoming(this, peer_id, message);
            } catch (InvalidIncomingDataException &e) {
                continue;
            } catch (ProcessedSilentlyException &e) {
                continue;
            }
            if (outcome == BodyOutcome::MESSAGE)
                return true;
        }
        Peer *peer = GetPeerNoEx(id);
        bool due = false;
        for (u16 i = 0; peer != nullptr && i < CHANNEL_COUNT; i++)
            due = due || peer->channels[i].hasDueIncoming();
        if (!due)
            m_peers_with_buffered.erase(id);
        if (id == 0xffff)
            return false;
        from = id + 1;
    }
}

SharedBuffer<u8> Connection::GetFromBuffers(u16 &peer_id) {
    IncomingMessage message;
    bool found = getFromBuffers(peer_id, message);
    flushAcknowledgements();
    if (!found)
        throw NoIncomingDataException("No relevant data in buffers");
    return SharedBuffer<u8>(message.data, message.size);
}

void Connection::RunTimeouts(float dtime) {
    DSTACK("%s", __PRETTY_FUNCTION__);
    flushAcknowledgements();
    std::list<u16> timeouted_peers;

    m_outgoing_reliable_bytes = 0;
    for (auto &j : m_peers) {
        Peer *peer = j.second;

        if (peer->over_outgoing_limit) {
            if (log_allowed("RunTimeouts(): Peer has timed out", derr_con)) {
                PrintInfo(derr_con);
                derr_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
                         << " (source=unacknowledged reliable data)" << std::endl;
            }
            timeouted_peers.push_back(peer->id);
            continue;
        }

        peer->timeout_counter += dtime;
        peer->since_acknowledgement += dtime;
        if (peer->timeout_counter > m_timeout) {
            if (log_allowed("RunTimeouts(): Peer has timed out", derr_con)) {
                PrintInfo(derr_con);
                derr_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
                         << " (source=peer->timeout_counter)" << std::endl;
            }
            timeouted_peers.push_back(peer->id);
            continue;
        }

        float resend_timeout = peer->resend_timeout;
        bool timed_out = false;
        for (u16 i = 0; i < CHANNEL_COUNT; i++) {
            Channel *channel = &peer->channels[i];

            u32 split_bytes = channel->incoming_splits.bytes();
            channel->incoming_splits.removeUnreliableTimedOuts(dtime, m_timeout);
            countIncomingSplitBytes(split_bytes, channel->incoming_splits.bytes());

            channel->outgoing_reliables.incrementTimeouts(dtime);

            if (channel->outgoing_reliables.anyTotaltimeReached(m_timeout)) {
                if (log_allowed("RunTimeouts(): Peer has timed out", derr_con)) {
                    PrintInfo(derr_con);
                    derr_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
                             << " (source=reliable packet totaltime)" << std::endl;
                }
                timeouted_peers.push_back(peer->id);
                timed_out = true;
                break;
            }

            std::list<BufferedPacket> timed_outs = channel->outgoing_reliables.getTimedOuts(resend_timeout);

            channel->outgoing_reliables.resetTimedOuts(resend_timeout);

            for (BufferedPacket &p : timed_outs) {
                // The line goes out in one write: peers that acknowledge nothing have every packet resent and
                // logged, and a write per piece made the log the server's main work.
                if (log_allowed("RE-SENDING timed-out RELIABLE", derr_con)) {
                    std::ostringstream line;
                    PrintInfo(line);
                    line << "RE-SENDING timed-out RELIABLE to ";
                    p.address.print(&line);
                    line << "(t/o=" << resend_timeout << "): "
                         << "from_peer_id=" << readU16(&p.data[4]) << ", channel=" << (int)readU8(&p.data[6])
                         << ", seqnum=" << readU16(&p.data[BASE_HEADER_SIZE + 1]) << "\n";
                    derr_con << line.str();
                }

                Resend(p);

                // Every resend pulls the estimate towards the current time-out, which makes it grow.
                peer->reportRTT(resend_timeout);
            }
        }
        if (timed_out)
            continue;
        // Acknowledgements inside buffered bodies make room too.
        sendWaiting(peer->id);
        m_outgoing_reliable_bytes += peer->outgoingReliableBytes();

        peer->ping_timer += dtime;
        if (peer->ping_timer >= PING_INTERVAL) {
            SharedBuffer<u8> data(2);
            writeU8(&data[0], TYPE_CONTROL);
            writeU8(&data[1], CONTROLTYPE_PING);
            SendAsPacket(peer->id, 0, data, true);
            peer->ping_timer = 0.0;
        }
    }

    // Over the limit, peers go until what is left fits: first those that have stopped acknowledging, then
    // the others, the largest holders of unacknowledged data first in each group.
    if (m_outgoing_reliable_bytes > m_max_outgoing_reliable_bytes) {
        std::set<u16> going(timeouted_peers.begin(), timeouted_peers.end());
        std::vector<std::tuple<bool, u32, u16>> holders; // not acknowledging, bytes, id
        for (auto &j : m_peers)
            if (going.count(j.first) == 0)
                holders.push_back(std::make_tuple(j.second->since_acknowledgement >= ACKNOWLEDGEMENT_RECENT,
                                                  j.second->outgoingReliableBytes(), j.first));
        std::sort(holders.begin(), holders.end(), std::greater<std::tuple<bool, u32, u16>>());
        for (const auto &h : holders) {
            if (m_outgoing_reliable_bytes <= m_max_outgoing_reliable_bytes)
                break;
            if (log_allowed("RunTimeouts(): Peer has timed out", derr_con)) {
                PrintInfo(derr_con);
                derr_con << "RunTimeouts(): Peer " << std::get<2>(h) << " has timed out."
                         << " (source=unacknowledged reliable data)" << std::endl;
            }
            timeouted_peers.push_back(std::get<2>(h));
            m_outgoing_reliable_bytes -= std::get<1>(h);
        }
    }

    for (u16 id : timeouted_peers) {
        if (log_allowed("RunTimeouts(): Removing peer", derr_con)) {
            PrintInfo(derr_con);
            derr_con << "RunTimeouts(): Removing peer " << id << std::endl;
        }
        auto i = m_peers.find(id);
        if (i != m_peers.end())
            removePeer(i, true);
    }
}

Peer *Connection::GetPeer(u16 peer_id) {
    auto node = m_peers.find(peer_id);
    if (node == m_peers.end())
        throw PeerNotFoundException("Peer not found (possible timeout)");
    return node->second;
}

Peer *Connection::GetPeerNoEx(u16 peer_id) {
    auto node = m_peers.find(peer_id);
    if (node == m_peers.end())
        return nullptr;
    return node->second;
}

std::list<Peer *> Connection::GetPeers() {
    std::list<Peer *> list;
    for (auto &i : m_peers)
        list.push_back(i.second);
    return list;
}

bool Connection::deletePeer(u16 peer_id, bool timeout) {
    auto i = m_peers.find(peer_id);
    if (i == m_peers.end())
        return false;
    removePeer(i, timeout);
    return true;
}

void Connection::PrintInfo(std::ostream &out) {
    if (!out.good())
        return; // a stream that drops everything
    // One write for the whole prefix.
    std::ostringstream prefix;
    prefix << m_socket->GetHandle();
    prefix << " ";
    prefix << "con " << m_peer_id << ": ";
    for (s16 i = 0; i < (s16)m_indentation - 1; i++)
        prefix << "  ";
    out << prefix.str();
}

void Connection::PrintInfo() {
    PrintInfo(dout_con);
}

Peer *Connection::addPeer(u16 id, const Address &address) {
    Peer *peer = new Peer(id, address);
    m_peers[id] = peer;
    m_peer_by_address.insert(std::make_tuple(address.getAddress(), address.getPort(), id));
    if (id >= 2) {
        if (id >= m_next_fresh_id) {
            for (u32 free_id = m_next_fresh_id; free_id < id; free_id++)
                m_free_ids.insert((u16)free_id);
            m_next_fresh_id = (u32)id + 1;
        } else {
            m_free_ids.erase(id);
        }
    }
    m_peerhandler->peerAdded(peer);
    return peer;
}

void Connection::removePeer(std::map<u16, Peer *>::iterator i, bool timeout) {
    Peer *peer = i->second;
    u16 id = i->first;
    m_peerhandler->deletingPeer(peer, timeout);
    m_peer_by_address.erase(std::make_tuple(peer->address.getAddress(), peer->address.getPort(), id));
    m_peers.erase(i);
    m_peers_with_buffered.erase(id);
    countIncomingSplitBytes(peer->incomingSplitBytes(), 0);
    delete peer;
    if (id >= 2) {
        m_free_ids.insert(id);
        // Keep the free list short: ids at the top go back to the fresh range.
        while (!m_free_ids.empty() && (u32)*m_free_ids.rbegin() + 1 == m_next_fresh_id) {
            m_free_ids.erase(std::prev(m_free_ids.end()));
            m_next_fresh_id--;
        }
    }
}

u32 Connection::incomingSplitRoom(const Peer *peer) const {
    u64 own = peer->incomingSplitBytes();
    u64 peer_room = own < m_max_incoming_split_bytes_per_peer ? m_max_incoming_split_bytes_per_peer - own : 0;
    u64 total_room = m_incoming_split_bytes < m_max_incoming_split_bytes
                         ? m_max_incoming_split_bytes - m_incoming_split_bytes
                         : 0;
    return (u32)std::min(peer_room, total_room);
}

u16 Connection::findPeerByAddress(const Address &address) {
    auto i = m_peer_by_address.lower_bound(std::make_tuple(address.getAddress(), address.getPort(), (u16)0));
    if (i == m_peer_by_address.end() || std::get<0>(*i) != address.getAddress() ||
        std::get<1>(*i) != address.getPort())
        return PEER_ID_NEW;
    return std::get<2>(*i);
}

void Connection::noteBuffered(u16 peer_id, u8 channelnum) {
    Peer *peer = GetPeerNoEx(peer_id);
    if (peer != nullptr && peer->channels[channelnum].hasDueIncoming())
        m_peers_with_buffered.insert(peer_id);
}

u16 Connection::lowestFreePeerId() {
    if (!m_free_ids.empty())
        return *m_free_ids.begin();
    if (m_next_fresh_id <= 65535)
        return (u16)m_next_fresh_id;
    throw ConnectionException("Connection ran out of peer ids");
}

} // namespace con
