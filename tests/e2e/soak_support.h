// What the soak tests against the real server share: whether the build is sanitized (the tests scale down),
// a look at the server process (alive, resident memory), the end of its output, and raw datagrams as a
// client's transport frames them.
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/utility.h"
#include "net/packet.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// VmRSS of the process in kB, or -1 when it cannot be read.
inline long residentKb(pid_t pid) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(is, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

inline bool processAlive(pid_t pid) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/stat");
    std::string pidfield, comm, state;
    is >> pidfield >> comm >> state;
    return is && state != "Z" && state != "X";
}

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
