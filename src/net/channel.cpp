/*
 * Takes in the bodies one peer sends on a channel and keeps the buffers behind reliable delivery.
 * processBody switches on the type byte: acknowledgements take packets out of outgoing_reliables,
 * split chunks gather in incoming_splits, and a reliable body is unwrapped only when its number
 * equals next_incoming_seqnum. Bodies ahead of that number wait in incoming_reliables until
 * checkIncoming takes them out, one per call, so a caller has to ask again after a gap has closed.
 * ProcessPacket and CheckIncomingBuffers wrap these two, flush the queued acknowledgements and
 * turn the outcomes into exceptions.
 */
#include "net/channel.h"

#include "common/debug.h"
#include "net/connection.h"

#include <algorithm>
#include <cstring>

namespace con {

// Byte offsets inside a whole buffered datagram.
static const u32 OFFSET_TYPE = BASE_HEADER_SIZE;
// The seqnum follows the one-byte type. A body handed to processBody has no base header, so there
// the same field is read at offset 1 instead.
static const u32 OFFSET_SEQNUM = BASE_HEADER_SIZE + 1;

// Reads without a length check: the packet must hold both seqnum bytes, which insert asserts for
// whatever enters a ReliablePacketBuffer.
static u16 readPacketSeqnum(const BufferedPacket &p) {
    return readU16(&p.data[OFFSET_SEQNUM]);
}

/*
    ReliablePacketBuffer
*/

void ReliablePacketBuffer::print() {
    for (const Entry &e : m_list)
        dout_con << readPacketSeqnum(e.packet) << " ";
}

// Only the newest time is compared, so an older one of equal value is not found and a second node
// is made. With times 0.5 and then 0.0, a packet at 0.0 joins the last node, while one at 0.5 gets
// a new node at the end. The returned iterator stays valid while other nodes come and go, which is
// why the times live in a std::list.
ReliablePacketBuffer::TimeRef ReliablePacketBuffer::shareTime(std::list<SharedTime> &times, float value) {
    // Equal bits, not only equal values: both then see the same additions and resets ever after.
    if (!times.empty() && memcmp(&times.back().value, &value, sizeof value) == 0) {
        times.back().users++;
        return std::prev(times.end());
    }
    times.push_back(SharedTime{value, 1});
    return std::prev(times.end());
}

// Call once per packet that held the time. The last release frees the node, so the caller must not
// use its TimeRef afterwards.
void ReliablePacketBuffer::releaseTime(std::list<SharedTime> &times, TimeRef time) {
    if (--time->users == 0)
        times.erase(time);
}

// The time fields inside e.packet go stale after insert, since only the shared times are aged.
// Packets therefore have to leave the buffer through here to carry their current times.
BufferedPacket ReliablePacketBuffer::copyOut(const Entry &e) {
    BufferedPacket p = e.packet;
    p.time = e.since_sent->value;
    p.totaltime = e.since_queued->value;
    return p;
}

// The one place where a packet leaves, so that the list, both time lists, the seqnum set and the
// two counters stay in step.
BufferedPacket ReliablePacketBuffer::erase(iterator i) {
    // Copied first: releasing may free the shared times, and the size and seqnum are still needed
    // once the entry is gone.
    BufferedPacket p = copyOut(*i);
    releaseTime(m_since_sent, i->since_sent);
    releaseTime(m_since_queued, i->since_queued);
    m_list.erase(i);
    m_list_size--;
    m_bytes -= p.data.getSize();
    m_seqnums.erase(readPacketSeqnum(p));
    return p;
}

// The set answers for absent numbers without a walk; a number that is present costs a linear
// search from the oldest packet.
ReliablePacketBuffer::iterator ReliablePacketBuffer::findPacket(u16 seqnum) {
    if (m_seqnums.count(seqnum) == 0)
        return m_list.end();
    for (iterator i = m_list.begin(); i != m_list.end(); ++i) {
        if (readPacketSeqnum(i->packet) == seqnum)
            return i;
    }
    // Not reached while m_seqnums and m_list agree, which insert and erase see to.
    return m_list.end();
}

u16 ReliablePacketBuffer::getFirstSeqnum() {
    if (empty())
        throw NotFoundException("Buffer is empty");
    // The front is the oldest in wrapping order, not the smallest number: in a list of 65534,
    // 65535, 0 it is 65534.
    return readPacketSeqnum(m_list.front().packet);
}

BufferedPacket ReliablePacketBuffer::popFirst() {
    if (empty())
        throw NotFoundException("Buffer is empty");
    return erase(m_list.begin());
}

BufferedPacket ReliablePacketBuffer::popSeqnum(u16 seqnum) {
    iterator r = findPacket(seqnum);
    if (r == notFound()) {
        dout_con << "Not found" << std::endl;
        throw NotFoundException("seqnum not found in buffer");
    }
    return erase(r);
}

// totaltime is written only when true is returned; on false the caller's variable keeps whatever
// it held.
bool ReliablePacketBuffer::popSeqnumNoEx(u16 seqnum, float &totaltime) {
    iterator r = findPacket(seqnum);
    if (r == notFound())
        return false;
    // Read before erase, which may free the shared time.
    totaltime = r->since_queued->value;
    erase(r);
    return true;
}

void ReliablePacketBuffer::insert(BufferedPacket &p) {
    // Ten bytes reach just past the seqnum at 8 and 9, so the reads below stay inside the packet.
    ASSERT(p.data.getSize() >= 7 + 3);
    u8 type = readU8(&p.data[OFFSET_TYPE]);
    ASSERT(type == 3);
    u16 seqnum = readPacketSeqnum(p);
    // The position for an append; the general path below replaces it.
    iterator at = m_list.end();
    // Packets mostly arrive newest last. When the new one is newer than both ends of a list that spans
    // less than half the number space, it is newer than every packet in between: append at once. Such a
    // packet cannot be in the list, so the duplicate check (a walk down the tree of seqnums, which misses
    // the cache on a busy server) is only made for the others.
    bool append = false;
    u16 last = 0;
    // An empty list leaves append false. The general path then finds no duplicate and begin()
    // equal to end(), so the packet becomes the only entry.
    if (!m_list.empty()) {
        u16 first = readPacketSeqnum(m_list.front().packet);
        last = readPacketSeqnum(m_list.back().packet);
        // The u16 cast makes the span right across the wrap: with first 65530 and last 2 it is 8,
        // so 3, newer than both, is appended. A span above 0x7fff would make comparing with the
        // two ends prove nothing about the packets between them.
        append = (u16)(last - first) <= 0x7fff && seqnum_higher(seqnum, last) && seqnum_higher(seqnum, first);
    }
    if (!append) {
        // Thrown before the times, list or counters are touched, so a duplicate leaves the buffer
        // unchanged.
        if (m_seqnums.count(seqnum))
            throw AlreadyExistsException("Same seqnum in list");
        at = m_list.begin();
        // Stops at the first packet newer than the new one: 7 put into 5, 6, 9 stops at 9 and
        // lands before it.
        while (at != m_list.end() && !seqnum_higher(readPacketSeqnum(at->packet), seqnum))
            ++at;
    }
    // Sharing goes by the time last added, not by the place in the list, so a packet inserted in
    // the middle can share with one at the end.
    TimeRef since_sent = shareTime(m_since_sent, p.time);
    TimeRef since_queued = shareTime(m_since_queued, p.totaltime);
    m_list.insert(at, Entry{p, since_sent, since_queued});
    m_list_size++;
    m_bytes += p.data.getSize();
    // An appended packet whose number has not wrapped past the last one's is also the largest in the
    // tree: the hint then saves the walk from the root.
    m_seqnums.insert(append && seqnum > last ? m_seqnums.end() : m_seqnums.begin(), seqnum);
}

// Each shared time is advanced once however many packets use it; adding per packet would age a
// shared time several times over in one step.
void ReliablePacketBuffer::incrementTimeouts(float dtime) {
    for (SharedTime &t : m_since_sent)
        t.value += dtime;
    for (SharedTime &t : m_since_queued)
        t.value += dtime;
}

// Restarts only the time since sending; the time since queueing runs on, so anyTotaltimeReached
// still sees the full age. Fetch the due packets with getTimedOuts first, because after this their
// times no longer reach the timeout.
void ReliablePacketBuffer::resetTimedOuts(float timeout) {
    for (SharedTime &t : m_since_sent) {
        // Reaching the timeout exactly counts as due, the same test as in getTimedOuts, so both
        // pick the same packets. Nodes reset here stay separate even though they now hold equal
        // values.
        if (t.value >= timeout)
            t.value = 0.0;
    }
}

bool ReliablePacketBuffer::anySentTimeReached(float timeout) const {
    for (const SharedTime &t : m_since_sent) {
        if (t.value >= timeout)
            return true;
    }
    return false;
}

// Goes by the time since queueing, which resending does not restart, so it tells of a packet that
// has stayed unacknowledged through its resends.
bool ReliablePacketBuffer::anyTotaltimeReached(float timeout) {
    for (const SharedTime &t : m_since_queued) {
        if (t.value >= timeout)
            return true;
    }
    return false;
}

std::list<BufferedPacket> ReliablePacketBuffer::getTimedOuts(float timeout) {
    std::list<BufferedPacket> timed_outs;
    // Looks at the few shared times first, so the packets are not walked when nothing is due.
    if (!anySentTimeReached(timeout))
        return timed_outs;
    for (const Entry &e : m_list) {
        if (e.since_sent->value >= timeout)
            timed_outs.push_back(copyOut(e));
    }
    return timed_outs;
}

// Expects the acknowledged packet to have been removed already, as processBody does with
// popSeqnumNoEx. It changes the counters of the packets it passes, so call it once per
// acknowledgement.
std::list<BufferedPacket> ReliablePacketBuffer::takeOvertaken(u16 seqnum, float rtt) {
    std::list<BufferedPacket> lost;
    if (rtt < 0)
        return lost;
    // With an rtt of 0.2 s a packet waits 0.3 s before it is taken again; with 0.04 s the product
    // 0.06 is raised to 0.1 s.
    float again_after = std::max(rtt * OVERTAKEN_RESEND_RTTS, OVERTAKEN_RESEND_MIN);
    u32 scanned = 0;
    for (Entry &e : m_list) {
        BufferedPacket &p = e.packet;
        // The list is ordered, so the first packet not older than seqnum ends the walk: nothing
        // behind it was overtaken either.
        if (scanned++ >= OVERTAKEN_SCAN || !seqnum_higher(seqnum, readPacketSeqnum(p)))
            break;
        // Saturates instead of wrapping to 0, as the count goes on growing while a packet waits
        // out again_after.
        if (p.overtaken < 0xffff)
            p.overtaken++;
        float totaltime = e.since_queued->value;
        // A negative overtaken_resent_at means it was not resent here yet, so the count alone
        // decides. For one resent at 1.0 with again_after 0.3, three further acknowledgements by
        // 1.2 do nothing yet; one at 1.4 takes it again.
        if (p.overtaken < OVERTAKEN_RESEND ||
            (p.overtaken_resent_at >= 0 && totaltime - p.overtaken_resent_at < again_after))
            continue;
        // Its time goes on: should this sending be lost too, the resend time-out still comes as it would.
        p.overtaken = 0;
        // Measured on the time since queueing because resetTimedOuts never sets that back, so the
        // difference above cannot turn negative through a reset.
        p.overtaken_resent_at = totaltime;
        lost.push_back(copyOut(e));
    }
    return lost;
}

/*
    IncomingSplitBuffer
*/

IncomingSplitBuffer::~IncomingSplitBuffer() {
    for (auto &i : m_buf)
        delete i.second;
}

void IncomingSplitBuffer::insert(BufferedPacket &p, bool reliable, u32 max_chunk_size, u32 max_message_size,
                                 u32 room) {
    u32 headersize = BASE_HEADER_SIZE + SPLIT_HEADER_SIZE;
    // Guards the subtraction below from wrapping and the reads in add from passing the end.
    ASSERT(p.data.getSize() >= headersize);
    SharedBuffer<u8> message;
    if (add(&p.data[BASE_HEADER_SIZE], p.data.getSize() - BASE_HEADER_SIZE, reliable, max_chunk_size,
            max_message_size, room, message))
        throw GotSplitPacketException(message);
}

// Checks the chunk, makes room for it, stores it, and joins the message once the last missing
// chunk is in. The header is the type at byte 0, the message's seqnum at 1, the chunk count at 3
// and the chunk number at 5. message is written only when true is returned.
bool IncomingSplitBuffer::add(const u8 *body, u32 size, bool reliable, u32 max_chunk_size,
                              u32 max_message_size, u32 room, SharedBuffer<u8> &message) {
    ASSERT(size >= SPLIT_HEADER_SIZE);
    u8 type = readU8(&body[0]);
    ASSERT(type == TYPE_SPLIT);
    u16 seqnum = readU16(&body[1]);
    u16 chunk_count = readU16(&body[3]);
    u16 chunk_num = readU16(&body[5]);
    u32 chunk_size = size - SPLIT_HEADER_SIZE;

    // Everything is checked before anything is stored, so a refused chunk leaves the buffer as it was
    // (but for unreliable messages dropped to make room, and a message that has grown too large).
    if (chunk_size > max_chunk_size)
        throw InvalidIncomingDataException("Split chunk larger than any sender makes");

    auto found = m_buf.find(seqnum);
    IncomingSplitPacket *sp = found == m_buf.end() ? nullptr : found->second;
    // Kept in 64 bits, as are the sums below, so that large limits such as the default 0xffffffff
    // cannot wrap a comparison.
    u64 need = (u64)chunk_size + SPLIT_STORAGE_OVERHEAD;
    if (sp == nullptr) {
        if (chunk_count == 0 || chunk_count > MAX_SPLIT_CHUNK_COUNT)
            throw InvalidIncomingDataException("Split chunk count out of range");
        if (chunk_num >= chunk_count)
            throw InvalidIncomingDataException("Split chunk number not below chunk count");
        // Every chunk before the last is as large as this one, or this is the last and the others are at
        // least as large.
        u64 least = chunk_num + 1 < chunk_count ? (u64)chunk_size * (chunk_count - 1) + 1
                                                : (u64)chunk_size * chunk_count;
        // A 500-byte chunk numbered 0 of 4 means at least 500 * 3 + 1 = 1501 bytes; the same chunk
        // numbered 3 of 4 means at least 2000. With a maximum of 1800 the first passes and the
        // second is refused.
        if (least > max_message_size)
            throw InvalidIncomingDataException("Split message larger than the receiver takes");
        if (m_buf.size() >= MAX_INCOMPLETE_SPLITS) {
            // Make room by dropping the unreliable message that has waited longest; reliable ones are
            // never dropped (their chunks were acknowledged), so a buffer full of them refuses the chunk.
            if (!dropOldestUnreliable(nullptr))
                throw InvalidIncomingDataException("Too many incomplete split packets");
            dout_con << "NOTE: Removing unreliable split packet to make room" << std::endl;
        }
        // A new message is charged once for itself as well as for its chunk: 100 bytes of payload
        // need 100 + 128 + 128 = 356. This must match what is added to m_bytes below.
        need += SPLIT_STORAGE_OVERHEAD;
    } else {
        // A differing count or reliability is only logged. The values from the message's first
        // stored chunk stay in force, which is why the number is checked against sp->chunk_count.
        if (chunk_count != sp->chunk_count && log_allowed("Connection: WARNING: chunk_count", derr_con))
            derr_con << "Connection: WARNING: chunk_count=" << chunk_count
                     << " != sp->chunk_count=" << sp->chunk_count << std::endl;
        if (reliable != sp->reliable && log_allowed("Connection: WARNING: reliable", derr_con))
            derr_con << "Connection: WARNING: reliable=" << reliable << " != sp->reliable=" << sp->reliable
                     << std::endl;
        if (chunk_num >= sp->chunk_count)
            throw InvalidIncomingDataException("Split chunk number not below chunk count");
        if (sp->chunks.count(chunk_num))
            throw AlreadyExistsException("Chunk already in buffer");
        if ((u64)sp->payload_bytes + chunk_size > max_message_size) {
            // It can never be delivered: what it holds goes now.
            erase(m_buf.find(seqnum));
            throw InvalidIncomingDataException("Split message larger than the receiver takes");
        }
    }

    // Fixed before the loop, because m_bytes shrinks with each drop. With 1000 bytes held, room
    // 200 and need 356 the limit is 1200; dropping a message of 300 gives 700 + 356 = 1056, which
    // fits.
    u64 limit = (u64)m_bytes + room;
    while ((u64)m_bytes + need > limit) {
        // sp is passed as the one to keep: it is still used below and must not be freed while room
        // is made for its own chunk.
        if (!dropOldestUnreliable(sp)) {
            // Without this chunk the message cannot complete: what it holds goes too.
            if (sp != nullptr)
                erase(m_buf.find(seqnum));
            throw InvalidIncomingDataException("Too much split data buffered");
        }
    }

    // Created only after the checks and the making of room, so a refused first chunk leaves no
    // empty message behind.
    if (sp == nullptr) {
        sp = new IncomingSplitPacket();
        sp->chunk_count = chunk_count;
        sp->reliable = reliable;
        m_buf[seqnum] = sp;
        m_bytes += SPLIT_STORAGE_OVERHEAD;
    }
    sp->chunks[chunk_num] = SharedBuffer<u8>(&body[SPLIT_HEADER_SIZE], chunk_size);
    sp->payload_bytes += chunk_size;
    m_bytes += chunk_size + SPLIT_STORAGE_OVERHEAD;

    // Chunk numbers are distinct map keys below chunk_count, so an equal count means that each is
    // present, in whatever order they came.
    if (!sp->allReceived())
        return false;

    SharedBuffer<u8> fulldata(sp->payload_bytes);
    u32 start = 0;
    for (u32 chunk_i = 0; chunk_i < sp->chunk_count; chunk_i++) {
        const SharedBuffer<u8> &buf = sp->chunks[chunk_i];
        // An empty chunk is legal. As the last one it would otherwise index fulldata at its very
        // end.
        if (buf.getSize())
            memcpy(&fulldata[start], *buf, buf.getSize());
        start += buf.getSize();
    }
    // Frees the chunks and the seqnum, so a later message may use the same number again.
    erase(m_buf.find(seqnum));
    message = fulldata;
    return true;
}

// The largest time has waited longest. The comparison is strict, so among equal ages the lowest
// seqnum in the map goes.
bool IncomingSplitBuffer::dropOldestUnreliable(const IncomingSplitPacket *keep) {
    auto oldest = m_buf.end();
    for (auto i = m_buf.begin(); i != m_buf.end(); ++i) {
        if (!i->second->reliable && i->second != keep &&
            (oldest == m_buf.end() || i->second->time > oldest->second->time))
            oldest = i;
    }
    if (oldest == m_buf.end())
        return false;
    erase(oldest);
    return true;
}

void IncomingSplitBuffer::erase(std::map<u16, IncomingSplitPacket *>::iterator i) {
    IncomingSplitPacket *sp = i->second;
    // Takes back exactly what add counted: three chunks with 1200 bytes in all give 1200 + 4 * 128
    // = 1712. It has to come before the delete, since it reads sp.
    m_bytes -= sp->payload_bytes + (u32)(sp->chunks.size() + 1) * SPLIT_STORAGE_OVERHEAD;
    delete sp;
    m_buf.erase(i);
}

// Reliable messages are neither aged nor dropped: their chunks were acknowledged, so the sender
// would not send them again.
void IncomingSplitBuffer::removeUnreliableTimedOuts(float dtime, float timeout) {
    for (auto i = m_buf.begin(); i != m_buf.end();) {
        IncomingSplitPacket *p = i->second;
        if (!p->reliable) {
            p->time += dtime;
            if (p->time >= timeout) {
                dout_con << "NOTE: Removing timed out unreliable split packet" << std::endl;
                // The iterator is moved on before its element is erased; the others of a std::map
                // stay valid.
                erase(i++);
                continue;
            }
        }
        ++i;
    }
}

/*
    Channel
*/

// Raises the connection's log nesting for one ProcessPacket call, also when it ends by an exception.
class IndentationRaiser {
public:
    // Keeps a pointer into the connection, not the channel, so the destructor still works after a
    // DISCO has deleted the channel.
    explicit IndentationRaiser(int *indentation) : m_indentation(indentation) { (*m_indentation)++; }
    ~IndentationRaiser() { (*m_indentation)--; }

private:
    int *m_indentation;
};

// Tells the connection how much a split buffer grew or shrank during one insert, however it ends.
class IncomingSplitTally {
public:
    // Has to be made before the insert, as it notes the size at that moment. add can drop messages
    // and then throw, so the connection's total would drift if only successes were reported.
    IncomingSplitTally(Connection *con, const IncomingSplitBuffer &buffer)
        : m_con(con), m_buffer(buffer), m_before(buffer.bytes()) {}
    ~IncomingSplitTally() { m_con->countIncomingSplitBytes(m_before, m_buffer.bytes()); }

private:
    Connection *m_con;
    const IncomingSplitBuffer &m_buffer;
    u32 m_before;
};

// The exceptions by which the public operations report what processBody returns.
static SharedBuffer<u8> messageOrThrow(BodyOutcome outcome, const IncomingMessage &message) {
    // NONE has to be handled by the caller first; here it would come out as
    // ProcessedSilentlyException.
    if (outcome == BodyOutcome::DROPPED)
        throw InvalidIncomingDataException("Got an old reliable packet");
    if (outcome != BodyOutcome::MESSAGE)
        throw ProcessedSilentlyException("Processed silently");
    return SharedBuffer<u8>(message.data, message.size);
}

SharedBuffer<u8> Channel::ProcessPacket(SharedBuffer<u8> packetdata, Connection *con, u16 peer_id,
                                        u8 channelnum, bool reliable) {
    IncomingMessage message;
    BodyOutcome outcome;
    try {
        outcome = processBody(*packetdata, packetdata.getSize(), con, peer_id, channelnum, reliable, message);
    } catch (...) {
        // A reliable body may have been acknowledged before its content turned out malformed; that
        // acknowledgement still has to go out, or the sender keeps resending.
        con->flushAcknowledgements();
        throw;
    }
    // From here on only con and locals are used, since a DISCO may have deleted this channel.
    con->flushAcknowledgements();
    return messageOrThrow(outcome, message);
}

// A reliable body makes this call itself once with reliable set; a second reliable layer is
// refused, so the recursion goes one level deep. For an original message, result points into
// packetdata, which must outlive its use.
BodyOutcome Channel::processBody(const u8 *packetdata, u32 packetsize, Connection *con, u16 peer_id,
                                 u8 channelnum, bool reliable, IncomingMessage &result) {
    IndentationRaiser iraiser(&(con->m_indentation));

    if (packetsize < 1)
        throw InvalidIncomingDataException("packetsize < 1");

    u8 type = readU8(&packetdata[0]);

    if (type == TYPE_CONTROL) {
        if (packetsize < 2)
            throw InvalidIncomingDataException("packetsize < 2");

        u8 controltype = readU8(&packetdata[1]);

        if (controltype == CONTROLTYPE_ACK) {
            if (packetsize < 4)
                throw InvalidIncomingDataException("packetsize < 4 (ACK header size)");

            u16 seqnum = readU16(&packetdata[2]);
            con->PrintInfo();
            dout_con << "Got CONTROLTYPE_ACK: channelnum=" << (int)channelnum << ", peer_id=" << peer_id
                     << ", seqnum=" << seqnum << std::endl;

            float totaltime;
            // The pop both tests for the packet and removes it, so a repeated acknowledgement ends
            // in the branch below and reports no round trip.
            if (outgoing_reliables.popSeqnumNoEx(seqnum, totaltime)) {
                // The packet's age is the round-trip time of its last sending.
                Peer *peer = con->GetPeer(peer_id);
                peer->reportRTT(totaltime);
                peer->since_acknowledgement = 0.0;
                // If 10 is lost and 11, 12 and 13 are acknowledged, the third of these brings the
                // count of 10 to OVERTAKEN_RESEND and sends it again, provided the average round
                // trip is not negative.
                for (const BufferedPacket &lost : outgoing_reliables.takeOvertaken(seqnum, peer->avg_rtt)) {
                    try {
                        // Caught per packet, so one failed sending does not keep the other lost
                        // ones from being tried.
                        con->Resend(lost);
                    } catch (SendFailedException &e) {
                        // The resend time-out still comes for it.
                    }
                }
            } else {
                dout_con << "Not found" << std::endl;
                if (log_allowed("WARNING: ACKed packet not in outgoing queue", derr_con)) {
                    con->PrintInfo(derr_con);
                    derr_con << "WARNING: ACKed packet not in outgoing queue" << std::endl;
                }
            }
            return BodyOutcome::CONSUMED;
        } else if (controltype == CONTROLTYPE_SET_PEER_ID) {
            if (packetsize < 4)
                throw InvalidIncomingDataException("packetsize < 4 (SET_PEER_ID header size)");
            u16 peer_id_new = readU16(&packetdata[2]);
            con->PrintInfo();
            dout_con << "Got new peer id: " << peer_id_new << "... ";

            // An id is accepted only while none has been assigned; a later one is logged and
            // ignored.
            if (con->GetPeerID() != PEER_ID_NEW) {
                if (log_allowed("WARNING: Not changing existing peer id", derr_con)) {
                    con->PrintInfo(derr_con);
                    derr_con << "WARNING: Not changing existing peer id." << std::endl;
                }
            } else {
                dout_con << "changing." << std::endl;
                con->SetPeerID(peer_id_new);
            }
            return BodyOutcome::CONSUMED;
        } else if (controltype == CONTROLTYPE_PING) {
            con->PrintInfo();
            dout_con << "PING" << std::endl;
            return BodyOutcome::CONSUMED;
        } else if (controltype == CONTROLTYPE_DISCO) {
            con->PrintInfo();
            dout_con << "DISCO: Removing peer " << peer_id << std::endl;
            // Deleting the peer deletes this channel too: nothing below touches it.
            if (con->deletePeer(peer_id, false) == false) {
                if (log_allowed("DISCO: Peer not found", derr_con)) {
                    con->PrintInfo(derr_con);
                    derr_con << "DISCO: Peer not found" << std::endl;
                }
            }
            // Leaving is still fine after the deletion: the only destructor with work to do here
            // touches the connection.
            return BodyOutcome::CONSUMED;
        } else {
            if (log_allowed("INVALID TYPE_CONTROL", derr_con)) {
                con->PrintInfo(derr_con);
                derr_con << "INVALID TYPE_CONTROL: invalid controltype=" << (int)controltype << std::endl;
            }
            throw InvalidIncomingDataException("Invalid control type");
        }
    } else if (type == TYPE_ORIGINAL) {
        con->PrintInfo();
        dout_con << "RETURNING TYPE_ORIGINAL to user" << std::endl;
        // Skips the type byte without copying. A body of that one byte gives an empty message, not
        // an error.
        result.set(&packetdata[1], packetsize - 1);
        return BodyOutcome::MESSAGE;
    } else if (type == TYPE_SPLIT) {
        // Checked here because add merely asserts it, and a short body from the network must end
        // as an exception the caller can handle.
        if (packetsize < SPLIT_HEADER_SIZE) {
            if (log_allowed("Dropping split packet shorter than its header", derr_con)) {
                con->PrintInfo(derr_con);
                derr_con << "Dropping split packet shorter than its header, size=" << packetsize << std::endl;
            }
            throw InvalidIncomingDataException("packetsize < SPLIT_HEADER_SIZE");
        }
        Peer *peer = con->GetPeer(peer_id);
        IncomingSplitTally tally(con, incoming_splits);
        try {
            SharedBuffer<u8> data;
            if (incoming_splits.add(packetdata, packetsize, reliable,
                                    con->GetMaxPacketSize() - BASE_HEADER_SIZE - SPLIT_HEADER_SIZE,
                                    con->getMaxIncomingMessageSize(), con->incomingSplitRoom(peer), data)) {
                con->PrintInfo();
                dout_con << "RETURNING TYPE_SPLIT: Constructed full data, "
                         << "size=" << data.getSize() << std::endl;
                // data is local to this block; handing it to result as owner keeps the bytes alive
                // after the return.
                result.take(data);
                return BodyOutcome::MESSAGE;
            }
        } catch (AlreadyExistsException &e) {
            if (log_allowed("Dropping repeated split chunk", derr_con)) {
                con->PrintInfo(derr_con);
                derr_con << "Dropping repeated split chunk: " << e.what() << std::endl;
            }
            // Turned into the type used for other bad input, so callers need not know of
            // AlreadyExistsException.
            throw InvalidIncomingDataException("Chunk already in buffer");
        } catch (InvalidIncomingDataException &e) {
            if (log_allowed("Dropping split chunk", derr_con)) {
                con->PrintInfo(derr_con);
                derr_con << "Dropping split chunk: " << e.what() << std::endl;
            }
            throw;
        }
        con->PrintInfo();
        dout_con << "BUFFERING TYPE_SPLIT" << std::endl;
        return BodyOutcome::CONSUMED;
    } else if (type == TYPE_RELIABLE) {
        // A correct sender never nests reliable bodies.
        if (reliable) {
            if (log_allowed("Dropping a reliable packet inside a reliable packet", derr_con)) {
                con->PrintInfo(derr_con);
                derr_con << "Dropping a reliable packet inside a reliable packet" << std::endl;
            }
            throw InvalidIncomingDataException("Reliable packet inside reliable packet");
        }
        if (packetsize < RELIABLE_HEADER_SIZE)
            throw InvalidIncomingDataException("packetsize < RELIABLE_HEADER_SIZE");

        u16 seqnum = readU16(&packetdata[1]);
        // Both tests are false for the expected number. With next at 10, 12 is future, 9 is old,
        // and 10 is unwrapped at once.
        bool is_future_packet = seqnum_higher(seqnum, next_incoming_seqnum);
        bool is_old_packet = seqnum_higher(next_incoming_seqnum, seqnum);

        // A future body is only kept when it is near and no larger than what a sender builds; otherwise
        // it is dropped without acknowledgement, so its sender resends it until the gap has closed.
        if (is_future_packet) {
            // The distance is taken modulo 65536: with next at 65530, seqnum 4 is 10 ahead.
            u16 ahead = (u16)(seqnum - next_incoming_seqnum);
            if (ahead > MAX_RELIABLE_WINDOW || packetsize + BASE_HEADER_SIZE > con->GetMaxPacketSize()) {
                if (log_allowed("Dropping unacknowledged reliable packet too far ahead or too large",
                                derr_con)) {
                    con->PrintInfo(derr_con);
                    derr_con << "Dropping unacknowledged reliable packet too far ahead or too large: seqnum="
                             << seqnum << " next=" << next_incoming_seqnum << " size=" << packetsize
                             << std::endl;
                }
                throw InvalidIncomingDataException("Future reliable packet out of window");
            }
        }

        con->PrintInfo();
        if (is_future_packet)
            dout_con << "BUFFERING";
        else if (is_old_packet)
            dout_con << "OLD";
        else
            dout_con << "RECUR";
        dout_con << " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next_incoming_seqnum
                 << " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]" << std::endl;

        // Every reliable body is acknowledged, old ones too: the earlier acknowledgement may be lost.
        con->queueAcknowledgement(peer_id, channelnum, seqnum);

        if (is_future_packet) {
            Peer *peer = con->GetPeer(peer_id);
            // A resend of a body that already waits is not kept twice.
            if (!incoming_reliables.contains(seqnum)) {
                // Rebuilds a whole datagram around the body, because checkIncoming later reads the
                // peer id and channel back from its base header.
                BufferedPacket packet = makePacket(peer->address, packetdata, packetsize,
                                                   con->GetProtocolID(), peer_id, channelnum);
                incoming_reliables.insert(packet);
            }
            return BodyOutcome::CONSUMED;
        } else if (is_old_packet) {
            return BodyOutcome::DROPPED;
        }

        // Advanced before the content is processed. The body is already acknowledged, so if its
        // content throws, the stream must still move on; and a DISCO inside may delete this
        // channel, after which the member could not be touched.
        next_incoming_seqnum++;

        return processBody(&packetdata[RELIABLE_HEADER_SIZE], packetsize - RELIABLE_HEADER_SIZE, con, peer_id,
                           channelnum, true, result);
    } else {
        if (log_allowed("Got invalid type", derr_con)) {
            con->PrintInfo(derr_con);
            derr_con << "Got invalid type=" << (int)type << std::endl;
        }
        throw InvalidIncomingDataException("Invalid packet type");
    }
}

bool Channel::outgoingWindowHasRoom() {
    // Also needed because getFirstSeqnum throws on an empty buffer.
    if (outgoing_reliables.empty())
        return true;
    // Measures the distance from the oldest unacknowledged number, not how many are in flight: one
    // missing acknowledgement holds the window even when later ones came. With the oldest at 100,
    // 2147 may be sent and 2148 may not; across the wrap, 65000 to 511 is 1047.
    return (u16)(next_outgoing_seqnum - outgoing_reliables.getFirstSeqnum()) < MAX_RELIABLE_WINDOW;
}

// outgoing_waiting is public, but changing it other than through pushWaiting and popWaiting would
// leave m_waiting_bytes wrong.
void Channel::pushWaiting(const SharedBuffer<u8> &body) {
    outgoing_waiting.push_back(body);
    m_waiting_bytes += BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + body.getSize();
}

// The queue must not be empty: front() and pop_front() are undefined on an empty deque.
SharedBuffer<u8> Channel::popWaiting() {
    SharedBuffer<u8> body = outgoing_waiting.front();
    outgoing_waiting.pop_front();
    m_waiting_bytes -= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + body.getSize();
    return body;
}

bool Channel::hasDueIncoming() {
    // getFirstSeqnum would throw on an empty buffer, and this test exists to avoid exceptions.
    if (incoming_reliables.empty())
        return false;
    // The next expected body, or an old one that CheckIncomingBuffers drops.
    return !seqnum_higher(incoming_reliables.getFirstSeqnum(), next_incoming_seqnum);
}

SharedBuffer<u8> Channel::CheckIncomingBuffers(Connection *con, u16 &peer_id) {
    IncomingMessage message;
    BodyOutcome outcome;
    try {
        outcome = checkIncoming(con, peer_id, message);
    } catch (...) {
        con->flushAcknowledgements();
        throw;
    }
    con->flushAcknowledgements();
    // Sorted out before messageOrThrow, which has no case of its own for it.
    if (outcome == BodyOutcome::NONE)
        throw NoIncomingDataException("No relevant data in buffers");
    return messageOrThrow(outcome, message);
}

// Handles at most one due body per call. CONSUMED, as for a chunk of an unfinished split message,
// does not mean that the buffer is exhausted; only NONE says that nothing more is due. peer_id is
// written only when a body is taken.
BodyOutcome Channel::checkIncoming(Connection *con, u16 &peer_id, IncomingMessage &message) {
    // Drop what has become old meanwhile.
    while (!incoming_reliables.empty() &&
           seqnum_higher(next_incoming_seqnum, incoming_reliables.getFirstSeqnum()))
        incoming_reliables.popFirst();

    // With the old ones gone, the first is either the expected body or one behind a gap.
    if (incoming_reliables.empty() || incoming_reliables.getFirstSeqnum() != next_incoming_seqnum)
        return BodyOutcome::NONE;

    BufferedPacket p = incoming_reliables.popFirst();
    // The sender id at 4 and the channel at 6 come from the base header that processBody had
    // makePacket build.
    peer_id = readU16(&p.data[4]);
    u8 channelnum = readU8(&p.data[6]);
    u16 seqnum = readPacketSeqnum(p);

    con->PrintInfo();
    dout_con << "UNBUFFERING TYPE_RELIABLE"
             << " seqnum=" << seqnum << " peer_id=" << peer_id << " channel=" << (int)channelnum << std::endl;

    // Advanced before processing for the same reasons as in processBody. p is a local copy, so it
    // outlives the channel if the body is a DISCO.
    next_incoming_seqnum++;

    u32 headers_size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
    // The body was a reliable one; what it wraps is processed as such. A message it carries lies in p.
    message.owner = p.data;
    // Starts behind the reliable header, so no second acknowledgement is queued: that happened
    // when the body arrived.
    return processBody(&p.data[headers_size], p.data.getSize() - headers_size, con, peer_id, channelnum, true,
                       message);
}

} // namespace con
