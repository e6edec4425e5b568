// The transport's wire format: constants, the base header, the packet bodies and the functions that
// build them. Every multi-byte integer is big-endian.
//
// Datagram:  u32 protocol id | u16 sender peer id | u8 channel | body
// Bodies, by their first byte:
//   TYPE_CONTROL  0 | u8 control type | fields (ACK: u16 seqnum; SET_PEER_ID: u16 id; PING, DISCO: none)
//   TYPE_ORIGINAL 1 | the whole application message
//   TYPE_SPLIT    2 | u16 split seqnum | u16 chunk count | u16 chunk number | chunk bytes
//   TYPE_RELIABLE 3 | u16 seqnum | one inner body (never another reliable body)
#pragma once

#include "common/types.h"
#include "common/utility.h"
#include "net/socket.h"

#include <list>

namespace con {

// First four bytes of every datagram of the game's connection.
const u32 PROTOCOL_ID = 0x4F457403;
// The largest datagram the game's connections build, base header included.
const u32 MAX_PACKET_SIZE = 512;

const u32 BASE_HEADER_SIZE = 7;
const u32 RELIABLE_HEADER_SIZE = 3;
const u32 SPLIT_HEADER_SIZE = 7;
const u8 CHANNEL_COUNT = 3;

// Sender id of a client that has not been given an id yet.
const u16 PEER_ID_NEW = 0;
// The server's id as its clients see it; the server gives its clients 2 to 65535.
const u16 PEER_ID_SERVER = 1;

// Every per-channel counter (reliable, incoming, split) starts here, so the wrap to 0 comes early.
const u16 SEQNUM_INITIAL = 65500;
const u16 SEQNUM_MAX = 65535;

enum PacketType : u8 {
    TYPE_CONTROL = 0,
    TYPE_ORIGINAL = 1,
    TYPE_SPLIT = 2,
    TYPE_RELIABLE = 3,
};

enum ControlType : u8 {
    CONTROLTYPE_ACK = 0,
    CONTROLTYPE_SET_PEER_ID = 1,
    CONTROLTYPE_PING = 2,
    CONTROLTYPE_DISCO = 3,
};

// True when seqnum a comes after b in the wrapping order: (a - b) mod 65536 is 1 to 32767.
inline bool seqnum_higher(u16 a, u16 b) {
    u16 d = (u16)(a - b);
    return d >= 1 && d <= 0x7fff;
}

// A whole datagram kept in memory, for resending or for delivery later.
struct BufferedPacket {
    BufferedPacket() : time(0.0), totaltime(0.0) {}
    explicit BufferedPacket(u32 size) : data(size), time(0.0), totaltime(0.0) {}
    BufferedPacket(const u8 *bytes, u32 size) : data(bytes, size), time(0.0), totaltime(0.0) {}

    SharedBuffer<u8> data; // base header included
    float time;            // seconds since last sent
    float totaltime;       // seconds since first queued
    Address address;       // destination, or the source peer's address for buffered incoming packets
    // Outgoing reliable packets: acknowledgements of later packets counted by
    // ReliablePacketBuffer::takeOvertaken, and the totaltime when that last sent the packet again
    // (negative: never).
    u16 overtaken = 0;
    float overtaken_resent_at = -1.0;
};

// The base header followed by data; times 0.
BufferedPacket makePacket(const Address &address, const u8 *data, u32 datasize, u32 protocol_id,
                          u16 sender_peer_id, u8 channel);
BufferedPacket makePacket(const Address &address, const SharedBuffer<u8> &data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel);

// TYPE_ORIGINAL followed by data.
SharedBuffer<u8> makeOriginalPacket(const SharedBuffer<u8> &data);

// Cuts data into split bodies of at most chunksize_max bytes each (header included), in chunk order, all
// numbered seqnum. An empty message gives one empty chunk. chunksize_max must exceed SPLIT_HEADER_SIZE.
std::list<SharedBuffer<u8>> makeSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max, u16 seqnum);

// One original body when it fits in chunksize_max, otherwise the split bodies, after which split_seqnum
// is advanced by one (wrapping).
std::list<SharedBuffer<u8>> makeAutoSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                                u16 &split_seqnum);

// TYPE_RELIABLE and seqnum followed by data.
SharedBuffer<u8> makeReliablePacket(const SharedBuffer<u8> &data, u16 seqnum);

} // namespace con
