// What the soak tests against the real server share beyond server_process.h: the end of the server's
// output, and raw datagrams as a client's transport frames them.
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/utility.h"
#include "net/packet.h"
#include "server_process.h"

// The end of the server's output, where a failure shows.
inline std::string tail(const std::string &out) {
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// A datagram: the base header (protocol id, sender's peer id, channel) and the body.
inline std::vector<u8> frameDatagram(u16 peer_id, u8 channel, const std::vector<u8> &body) {
    std::vector<u8> d(con::BASE_HEADER_SIZE);
    writeU32(&d[0], con::PROTOCOL_ID);
    writeU16(&d[4], peer_id);
    d[6] = channel;
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// A reliable body numbered seqnum that carries message whole.
inline std::vector<u8> reliableBody(u16 seqnum, const u8 *message, u32 size) {
    std::vector<u8> b{con::TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum, con::TYPE_ORIGINAL};
    b.insert(b.end(), message, message + size);
    return b;
}

// The first datagram of a new client: an empty reliable message from PEER_ID_NEW.
inline std::vector<u8> handshakeDatagram() {
    return frameDatagram(con::PEER_ID_NEW, 0, reliableBody(con::SEQNUM_INITIAL, nullptr, 0));
}
