// The real server under hostile datagrams from many loopback ports while a real client plays: noise, forged
// peer ids, channels and body types, new peers that run the handshake and then send every client message
// with wrong lengths and invented contents, absurd split chunks, and repeated and reordered reliable bodies.
// Afterwards the server must still be alive and serve a fresh client, stay within a memory bound and stop
// cleanly. The log (debug.txt and the console) grows by no more than a fixed number of bytes per second
// however many datagrams come, and text that clients send cannot forge a line of it.
//
// The input comes from a fixed seed (printed; CUBEYARD_HOSTILE_SEED replaces it) so that a failure can be
// replayed; CUBEYARD_HOSTILE_DATAGRAMS replaces the number of datagrams, which is smaller under the
// sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "botclient/botclient.h"
#include "net/packet.h"
#include "net/protocol.h"
#include "server_process.h"
#include "soak_support.h"

namespace {

const int TIMEOUT_MS = 30000;
const u32 DEFAULT_SEED = 0x5eedc0de;
const int SOCKET_COUNT = 200;
const int FLOOD_MS = 10000;
const u32 DATAGRAMS = SANITIZED ? 3000 : 20000;
// Resident memory the server may reach by the end, in kB.
const long RSS_LIMIT_KB = 512 * 1024;
// What each of debug.txt and the console may grow by from the start of the flood until the last client has
// left: a base for what is written once (the first lines of each kind, joins and leaves) and so much per
// second of that time. Independent of the number of datagrams, since repeated kinds of lines are throttled
// (without that, 20000 datagrams wrote over 20 MB to debug.txt).
const long LOG_BYTES_PER_SECOND = 16 * 1024;
const long LOG_BYTES_BASE = 64 * 1024;
// A fake time stamp and a server line, sent after a newline inside chat lines and a player name.
const char FORGED_STAMP[] = "99:99:99: ";
const char FORGED[] = "99:99:99: Server: forged";

u32 envNumber(const char *name, u32 fallback) {
    const char *v = getenv(name);
    return v && *v ? (u32)strtoul(v, nullptr, 0) : fallback;
}

// The datagrams the kernel dropped for a full receive queue on the UDP socket bound to port (any address),
// or -1 when it is not found. Only reported: how much of the flood the server could take in.
long socketDrops(u16 port) {
    std::ifstream is("/proc/net/udp");
    std::string line;
    std::getline(is, line);
    while (std::getline(is, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, st, queues, timer, retrnsmt, uid, timeout, inode, ref, pointer;
        long drops;
        ls >> slot >> local >> remote >> st >> queues >> timer >> retrnsmt >> uid >> timeout >> inode >>
            ref >> pointer >> drops;
        size_t colon = local.find(':');
        if (ls && colon != std::string::npos && strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            return drops;
    }
    return -1;
}

long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

// True when a line of text begins with start.
bool hasLineStarting(const std::string &text, const std::string &start) {
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l))
        if (l.rfind(start, 0) == 0)
            return true;
    return false;
}

typedef std::vector<u8> Bytes;

Bytes toBytes(const SharedBuffer<u8> &b) {
    return Bytes(*b, *b + b.getSize());
}
SharedBuffer<u8> toBuffer(const Bytes &b) {
    return SharedBuffer<u8>(b.data(), (u32)b.size());
}

// One source port of hostile traffic.
struct HostileSocket {
    enum Role { NOISE, FORGER, PEER };
    int fd = -1;
    Role role = NOISE;
    int index = 0;
    // What a PEER has learned and numbered so far.
    u16 peer_id = con::PEER_ID_NEW;
    bool handshake_sent = false;
    int hello_wait = 0; // ticks until the first datagram is repeated
    u16 next_seqnum[con::CHANNEL_COUNT] = {con::SEQNUM_INITIAL, con::SEQNUM_INITIAL, con::SEQNUM_INITIAL};
    u16 split_seqnum[con::CHANNEL_COUNT] = {con::SEQNUM_INITIAL, con::SEQNUM_INITIAL, con::SEQNUM_INITIAL};
    std::vector<Bytes> recent; // reliable datagrams already sent, for repeats
    std::vector<Bytes> held;   // reliable datagrams held back, sent later out of order
    // Reliable datagrams not yet acknowledged, by channel and seqnum: resent now and then like a client
    // does, so that a datagram lost at a full socket does not stop the peer's stream for good.
    std::map<std::pair<u8, u16>, Bytes> unacked;
};

class HostileTraffic {
public:
    // max_sent bounds every datagram sent, hostile ones, acknowledgements and resends.
    HostileTraffic(u32 seed, u16 port, u32 max_sent) : m_rng(seed), m_max_sent(max_sent) {
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(port);
    }
    ~HostileTraffic() {
        for (HostileSocket &s : m_sockets)
            if (s.fd >= 0)
                close(s.fd);
    }

    // Opens count sockets on 127.0.0.1; false when one cannot be opened.
    bool open(int count) {
        for (int i = 0; i < count; i++) {
            HostileSocket s;
            s.index = i;
            // Most ports only make noise or forge; a third of them are peers that join.
            s.role = i % 3 == 0   ? HostileSocket::PEER
                     : i % 3 == 1 ? HostileSocket::NOISE
                                  : HostileSocket::FORGER;
            s.fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s.fd < 0 || bind(s.fd, (sockaddr *)&a, sizeof(a)) != 0)
                return false;
            m_sockets.push_back(s);
        }
        return true;
    }

    // Every port that is not a joining peer becomes a silent peer: one new-peer datagram each, never
    // acknowledged. The server keeps a client and a player for each, and sends each of them the player list
    // and whatever else goes to every peer, until they time out.
    void silentPeers() {
        for (HostileSocket &s : m_sockets)
            if (s.role != HostileSocket::PEER)
                sendDatagram(s, con::PEER_ID_NEW, 0, {con::TYPE_ORIGINAL});
    }

    // Resends what the server has not acknowledged (a few per peer).
    void resend() {
        for (HostileSocket &s : m_sockets) {
            int n = 0;
            for (auto &u : s.unacked) {
                if (n++ >= 4)
                    break;
                sendRaw(s, u.second);
            }
        }
    }

    // Reads what the server sent to the peers: learns their ids and acknowledges most reliable bodies.
    void poll() {
        u8 buf[2048];
        for (HostileSocket &s : m_sockets) {
            if (s.role != HostileSocket::PEER)
                continue;
            for (int n = 0; n < 16; n++) {
                ssize_t r = recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (r < 0)
                    break;
                handleReply(s, buf, (u32)r);
            }
        }
    }

    // Sends one hostile datagram (or a few, for a message that is split) from a random socket.
    void sendOne() {
        m_actions++;
        // Half of the sends come from the peers.
        int i = pick(0, (int)m_sockets.size() / 3 - 1) * 3;
        if (chance(50))
            i += pick(1, 2);
        HostileSocket &s = m_sockets[i];
        switch (s.role) {
        case HostileSocket::NOISE:
            sendNoise(s);
            break;
        case HostileSocket::FORGER:
            sendForged(s);
            break;
        case HostileSocket::PEER:
            sendAsPeer(s);
            break;
        }
    }

    // Every peer that has an id says goodbye.
    void disconnectAll() {
        for (HostileSocket &s : m_sockets)
            if (s.role == HostileSocket::PEER && s.peer_id != con::PEER_ID_NEW)
                sendDatagram(s, s.peer_id, 0, {con::TYPE_CONTROL, con::CONTROLTYPE_DISCO});
    }

    // Hostile sends so far, and every datagram sent (acknowledgements and resends included).
    u32 actions() const { return m_actions; }
    u32 sent() const { return m_sent; }
    u32 peersWithId() const {
        u32 n = 0;
        for (const HostileSocket &s : m_sockets)
            n += s.peer_id != con::PEER_ID_NEW;
        return n;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    Bytes bytes(u32 n) {
        Bytes b(n);
        for (u8 &c : b)
            c = (u8)pick(0, 255);
        return b;
    }
    void put16(Bytes &b, u16 v) {
        b.push_back((u8)(v >> 8));
        b.push_back((u8)v);
    }
    void put32(Bytes &b, u32 v) {
        put16(b, (u16)(v >> 16));
        put16(b, (u16)v);
    }
    // A coordinate that is mostly ordinary and sometimes at the edges of its type.
    s16 coord(int near) {
        static const s16 odd[] = {-32768, 32767, -32767, 31000, -31000, 1937 * 16, -1937 * 16, 0, -1};
        if (chance(15))
            return odd[pick(0, 8)];
        if (chance(15))
            return (s16)pick(-32768, 32767);
        return (s16)pick(-near, near);
    }
    void putPos(Bytes &b, int near) {
        for (int i = 0; i < 3; i++)
            put16(b, (u16)coord(near));
    }
    s32 scaled() {
        static const s32 odd[] = {INT32_MIN, INT32_MAX, 0, -1, 3276700, -3276800, 100000000};
        if (chance(20))
            return odd[pick(0, 6)];
        if (chance(30))
            return (s32)std::uniform_int_distribution<s64>(INT32_MIN, INT32_MAX)(m_rng);
        return pick(-50000, 50000);
    }
    // Cuts or extends b to a wrong length now and then.
    void misfit(Bytes &b) {
        if (chance(20))
            b.resize(pick(0, (int)b.size()));
        else if (chance(10)) {
            Bytes tail = bytes(pick(1, 64));
            b.insert(b.end(), tail.begin(), tail.end());
        }
    }

    std::string inventoryText() {
        static const char *lists[] = {"main", "craft", "craftresult", "nolist", "", "main main"};
        static const char *texts[] = {"Move 0 main 0 main 1",
                                      "Move 1 craftresult 0 main 0",
                                      "Move 65535 craft 8 craftresult 0",
                                      "Move 65536 main 4294967295 main 0",
                                      "Move -1 main -32768 main 32767",
                                      "Move",
                                      "Move 1",
                                      "Move 1 main",
                                      "Move 1 main 0 main",
                                      "Nothing 1 2 3",
                                      "",
                                      "\n\n\n",
                                      "Move 99999999999999999999 main 0 main 0"};
        if (chance(40)) {
            char line[200];
            snprintf(line, sizeof(line), "Move %d %s %d %s %d", pick(-5, 70000), lists[pick(0, 5)],
                     pick(-40000, 40000), lists[pick(0, 5)], pick(-40000, 40000));
            return line;
        }
        if (chance(20)) {
            Bytes b = bytes(pick(0, 300));
            return std::string(b.begin(), b.end());
        }
        return texts[pick(0, 12)];
    }

    // A client message: every command, mostly close to its layout, often with a wrong length or contents.
    Bytes appMessage() {
        static const u16 commands[] = {
            TOSERVER_INIT,        TOSERVER_INIT2,         TOSERVER_PLAYER_STATE,
            TOSERVER_GOTBLOCKS,   TOSERVER_DELETEDBLOCKS, TOSERVER_CLICK_OBJECT,
            TOSERVER_NODE_ACTION, TOSERVER_SIGN_TEXT,     TOSERVER_INVENTORY_ACTION,
            TOSERVER_CHAT};
        // The handshake's second step comes often: each one has the player list sent to every peer.
        u16 command = chance(5) ? (u16)pick(0, 65535) : chance(8) ? (u16)TOSERVER_INIT2 : commands[pick(0, 9)];
        Bytes b;
        put16(b, command);
        switch (command) {
        case TOSERVER_INIT: {
            b.push_back((u8)(chance(50) ? SER_FMT_VER_HIGHEST : pick(0, 255)));
            Bytes name = bytes(PLAYERNAME_SIZE);
            b.insert(b.end(), name.begin(), name.end());
            break;
        }
        case TOSERVER_INIT2:
            break;
        case TOSERVER_PLAYER_STATE:
            for (int i = 0; i < 8; i++)
                put32(b, (u32)scaled());
            break;
        case TOSERVER_GOTBLOCKS:
        case TOSERVER_DELETEDBLOCKS: {
            int count = chance(30) ? 255 : pick(0, 40);
            b.push_back((u8)count);
            int actual = chance(50) ? count : pick(0, 300);
            for (int i = 0; i < actual; i++)
                putPos(b, 6);
            break;
        }
        case TOSERVER_CLICK_OBJECT:
            b.push_back((u8)pick(0, 2));
            putPos(b, 4);
            put16(b, (u16)pick(-3, 40));
            put16(b, 0);
            break;
        case TOSERVER_NODE_ACTION:
            b.push_back((u8)pick(0, 5));
            putPos(b, 30);
            putPos(b, 30);
            put16(b, (u16)(chance(20) ? 65535 : pick(0, 40)));
            break;
        case TOSERVER_SIGN_TEXT: {
            putPos(b, 4);
            put16(b, (u16)pick(-3, 40));
            Bytes text = bytes(pick(0, 200));
            put16(b, (u16)(chance(40) ? 65535 : text.size()));
            b.insert(b.end(), text.begin(), text.end());
            break;
        }
        case TOSERVER_INVENTORY_ACTION: {
            std::string text = inventoryText();
            b.insert(b.end(), text.begin(), text.end());
            break;
        }
        case TOSERVER_CHAT: {
            int chars = chance(2) ? pick(300, 3000) : pick(0, 60);
            put16(b, (u16)(chance(30) ? 65535 : chars));
            for (int i = 0; i < chars; i++)
                put16(b, (u16)(chance(80) ? pick('a', 'z') : pick(0, 65535)));
            break;
        }
        default: {
            Bytes rest = bytes(pick(0, 100));
            b.insert(b.end(), rest.begin(), rest.end());
            break;
        }
        }
        misfit(b);
        return b;
    }

    Bytes frame(u16 peer_id, u8 channel, const Bytes &body) {
        Bytes d;
        put32(d, con::PROTOCOL_ID);
        put16(d, peer_id);
        d.push_back(channel);
        d.insert(d.end(), body.begin(), body.end());
        return d;
    }
    void sendDatagram(HostileSocket &s, u16 peer_id, u8 channel, const Bytes &body) {
        sendRaw(s, frame(peer_id, channel, body));
    }
    void sendRaw(HostileSocket &s, const Bytes &d) {
        // Acknowledgements and resends follow what the server sends; all of it stays within a hard bound.
        if (m_sent >= m_max_sent)
            return;
        sendto(s.fd, d.data(), d.size(), 0, (const sockaddr *)&m_server, sizeof(m_server));
        m_sent++;
    }

    void handleReply(HostileSocket &s, const u8 *d, u32 size) {
        if (size < con::BASE_HEADER_SIZE + 1 || readU32(d) != con::PROTOCOL_ID)
            return;
        u8 channel = d[6];
        const u8 *body = d + con::BASE_HEADER_SIZE;
        u32 body_size = size - con::BASE_HEADER_SIZE;
        if (body_size >= 4 && body[0] == con::TYPE_CONTROL && body[1] == con::CONTROLTYPE_ACK) {
            s.unacked.erase({channel, readU16(body + 2)});
            return;
        }
        if (body[0] != con::TYPE_RELIABLE || body_size < con::RELIABLE_HEADER_SIZE)
            return;
        u16 seqnum = readU16(body + 1);
        // Most bodies are acknowledged, so the server's sending goes on; the rest it resends.
        if (s.peer_id != con::PEER_ID_NEW && chance(80)) {
            Bytes ack{con::TYPE_CONTROL, con::CONTROLTYPE_ACK};
            put16(ack, seqnum);
            sendDatagram(s, s.peer_id, channel, ack);
        }
        const u8 *inner = body + con::RELIABLE_HEADER_SIZE;
        u32 inner_size = body_size - con::RELIABLE_HEADER_SIZE;
        if (inner_size >= 4 && inner[0] == con::TYPE_CONTROL && inner[1] == con::CONTROLTYPE_SET_PEER_ID &&
            s.peer_id == con::PEER_ID_NEW) {
            s.peer_id = readU16(inner + 2);
            Bytes ack{con::TYPE_CONTROL, con::CONTROLTYPE_ACK};
            put16(ack, seqnum);
            sendDatagram(s, s.peer_id, channel, ack);
            // The handshake, with a valid version mostly, so that the game's handlers are reached.
            u8 version = chance(85) ? SER_FMT_VER_HIGHEST : (u8)pick(0, 255);
            sendMessage(s, toBytes(makeToServerInit(version, "hostile" + std::to_string(s.index))), 0, true,
                        false);
            sendMessage(s, toBytes(makeToServerInit2()), 0, true, false);
        }
    }

    void sendNoise(HostileSocket &s) {
        Bytes d = bytes(pick(0, 600));
        if (chance(30) && d.size() >= 4) {
            // The right protocol id over random bytes.
            d[0] = (u8)(con::PROTOCOL_ID >> 24);
            d[1] = (u8)(con::PROTOCOL_ID >> 16);
            d[2] = (u8)(con::PROTOCOL_ID >> 8);
            d[3] = (u8)con::PROTOCOL_ID;
        }
        sendRaw(s, d);
    }

    // A body of any type, mostly well-formed in its header.
    Bytes anyBody() {
        Bytes b;
        switch (pick(0, 5)) {
        case 0: // control, any control type
            b = {con::TYPE_CONTROL, (u8)pick(0, 5)};
            if (chance(70))
                put16(b, (u16)pick(0, 65535));
            break;
        case 1: {
            b = {con::TYPE_ORIGINAL};
            Bytes m = appMessage();
            b.insert(b.end(), m.begin(), m.end());
            break;
        }
        case 2:
            b = splitChunk();
            break;
        case 3: {
            b = {con::TYPE_RELIABLE};
            put16(b, (u16)pick(0, 65535));
            Bytes inner = chance(50) ? splitChunk() : bytes(pick(0, 40));
            b.insert(b.end(), inner.begin(), inner.end());
            break;
        }
        default:
            b = bytes(pick(0, 100));
            if (!b.empty() && chance(50))
                b[0] = (u8)pick(4, 255);
            break;
        }
        if (chance(10))
            b.resize(pick(0, (int)b.size()));
        return b;
    }

    // A split chunk with absurd counts, numbers or sizes now and then.
    Bytes splitChunk() {
        static const u16 counts[] = {0, 1, 2, 3, 2047, 2048, 2049, 65535};
        Bytes b{con::TYPE_SPLIT};
        put16(b, (u16)(chance(50) ? pick(0, 20) : pick(0, 65535)));
        u16 count = chance(70) ? counts[pick(0, 7)] : (u16)pick(0, 65535);
        put16(b, count);
        put16(b, (u16)(chance(60) && count > 0 ? pick(0, count - 1) : pick(0, 65535)));
        Bytes chunk = bytes(chance(10) ? pick(490, 600) : pick(0, 100));
        b.insert(b.end(), chunk.begin(), chunk.end());
        return b;
    }

    void sendForged(HostileSocket &s) {
        // Random ids, and the low ids the real clients have.
        u16 peer_id = chance(50) ? (u16)pick(0, 300) : (u16)pick(0, 65535);
        if (peer_id == con::PEER_ID_NEW && chance(80))
            peer_id = 2;
        u8 channel = (u8)(chance(85) ? pick(0, 2) : pick(3, 255));
        sendDatagram(s, peer_id, channel, anyBody());
    }

    // A message on the peer's channel, split by the transport's own builder, numbered when reliable. Now
    // and then a datagram is held back (sent later, out of order) or sent twice.
    void sendMessage(HostileSocket &s, const Bytes &message, u8 channel, bool reliable, bool shuffle) {
        SharedBuffer<u8> data = toBuffer(message);
        u32 chunksize_max = con::MAX_PACKET_SIZE - con::BASE_HEADER_SIZE;
        if (reliable)
            chunksize_max -= con::RELIABLE_HEADER_SIZE;
        for (SharedBuffer<u8> &original :
             con::makeAutoSplitPacket(data, chunksize_max, s.split_seqnum[channel])) {
            if (!reliable) {
                sendDatagram(s, s.peer_id, channel, toBytes(original));
                continue;
            }
            u16 seqnum = s.next_seqnum[channel]++;
            Bytes d = frame(s.peer_id, channel, toBytes(con::makeReliablePacket(original, seqnum)));
            if (s.unacked.size() < 256)
                s.unacked[{channel, seqnum}] = d;
            if (shuffle && chance(10)) {
                s.held.push_back(d);
                continue;
            }
            sendRaw(s, d);
            if (shuffle && chance(5))
                sendRaw(s, d);
            if (s.recent.size() >= 32)
                s.recent.erase(s.recent.begin());
            s.recent.push_back(d);
        }
    }

    void sendAsPeer(HostileSocket &s) {
        if (s.peer_id == con::PEER_ID_NEW) {
            // The first datagram of a client (an empty reliable message), repeated while no id comes; now and
            // then truncated, or some other body instead.
            if (s.handshake_sent && --s.hello_wait > 0) {
                if (chance(30))
                    sendDatagram(s, con::PEER_ID_NEW, (u8)pick(0, 2), anyBody());
                return;
            }
            Bytes body{con::TYPE_RELIABLE};
            put16(body, con::SEQNUM_INITIAL);
            body.push_back(con::TYPE_ORIGINAL);
            if (chance(10))
                body.resize(pick(0, 3));
            s.next_seqnum[0] = con::SEQNUM_INITIAL + 1;
            sendDatagram(s, con::PEER_ID_NEW, 0, body);
            s.handshake_sent = true;
            s.hello_wait = 20;
            return;
        }
        int r = pick(0, 99);
        u8 channel = (u8)pick(0, 2);
        if (r < 55) {
            sendMessage(s, appMessage(), channel, chance(70), true);
        } else if (r < 63 && !s.recent.empty()) {
            // A repeat of an earlier reliable body.
            sendRaw(s, s.recent[pick(0, (int)s.recent.size() - 1)]);
        } else if (r < 71 && !s.held.empty()) {
            // The held-back bodies, newest first.
            for (auto i = s.held.rbegin(); i != s.held.rend(); ++i)
                sendRaw(s, *i);
            s.held.clear();
        } else if (r < 79) {
            // A reliable body ahead of the next one, near or far.
            Bytes body{con::TYPE_RELIABLE};
            put16(body, (u16)(s.next_seqnum[channel] + (chance(50) ? pick(1, 40) : pick(1, 40000))));
            Bytes inner = chance(50) ? splitChunk() : Bytes{con::TYPE_ORIGINAL};
            if (inner.size() == 1) {
                Bytes m = appMessage();
                inner.insert(inner.end(), m.begin(), m.end());
            }
            body.insert(body.end(), inner.begin(), inner.end());
            sendDatagram(s, s.peer_id, channel, body);
        } else if (r < 87) {
            Bytes chunk = splitChunk();
            if (chance(50)) {
                u16 seqnum = s.next_seqnum[channel]++;
                Bytes d =
                    frame(s.peer_id, channel, toBytes(con::makeReliablePacket(toBuffer(chunk), seqnum)));
                if (s.unacked.size() < 256)
                    s.unacked[{channel, seqnum}] = d;
                sendRaw(s, d);
            } else {
                sendDatagram(s, s.peer_id, channel, chunk);
            }
        } else if (r < 88) {
            // Goodbye; the socket starts over as a new peer.
            sendDatagram(s, s.peer_id, 0, {con::TYPE_CONTROL, con::CONTROLTYPE_DISCO});
            HostileSocket fresh;
            fresh.fd = s.fd;
            fresh.role = s.role;
            fresh.index = s.index;
            s = fresh;
        } else if (r < 94) {
            sendDatagram(s, s.peer_id, (u8)(chance(50) ? pick(0, 2) : pick(3, 255)), anyBody());
        } else {
            // An id of some other peer from this address.
            sendDatagram(s, (u16)pick(1, 300), channel, anyBody());
        }
    }

    std::mt19937 m_rng;
    sockaddr_in m_server{};
    std::vector<HostileSocket> m_sockets;
    u32 m_actions = 0;
    u32 m_max_sent;
    u32 m_sent = 0;
};

bool hasChat(BotClient &c, const std::wstring &line) {
    for (const std::wstring &l : c.chat)
        if (l == line)
            return true;
    return false;
}

bool hasPlayer(BotClient &c, u16 id, const std::string &name) {
    for (const auto &p : c.players)
        if (p.first == id && p.second == name)
            return true;
    return false;
}

} // namespace

TEST(Hostile, ServerSurvivesHostileDatagramsWhileServingAClient) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the server cannot keep up even with the smaller flood: its socket overflows, the
    // playing client's acknowledgements are lost with the noise and the client is dropped as timed out. The
    // flood runs at full speed and under AddressSanitizer.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    sockets_init();
    u32 seed = envNumber("CUBEYARD_HOSTILE_SEED", DEFAULT_SEED);
    u32 datagrams = envNumber("CUBEYARD_HOSTILE_DATAGRAMS", DATAGRAMS);
    printf("hostile traffic: seed=0x%x datagrams=%u sockets=%d%s\n", seed, datagrams, SOCKET_COUNT,
           SANITIZED ? " (sanitized build)" : "");
    fflush(stdout);
    SCOPED_TRACE("seed=" + std::to_string(seed));

    ServerProcess server("server_map_save_interval = 5\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());

    BotClient alice;
    ASSERT_TRUE(alice.join(address, "alice", TIMEOUT_MS)) << alice.join_error << "\n" << server.output();
    u16 alice_id = alice.connection().GetPeerID();

    // Text with a newline and a fake time stamp, in chat lines and in a player name, stays on its line in
    // debug.txt and on the console (the player list prints the name), escaped; the chat reaches alice as
    // sent.
    const std::string forged_name = std::string("m\n") + FORGED_STAMP + "forged";
    const std::string mallory_chat = std::string("hi\n") + FORGED + "\x1b[2J";
    {
        BotClient mallory;
        ASSERT_TRUE(mallory.join(address, forged_name, TIMEOUT_MS)) << mallory.join_error;
        mallory.sendChat(narrow_to_wide(mallory_chat));
        alice.sendChat(narrow_to_wide(std::string("hello\n") + FORGED));
        EXPECT_TRUE(alice.runUntil(
            [&] { return hasChat(alice, narrow_to_wide("<" + forged_name + "> " + mallory_chat)); },
            TIMEOUT_MS));
        // The list is printed when its peers change, so one more joins now that mallory's name is set.
        BotClient witness;
        ASSERT_TRUE(witness.join(address, "witness", TIMEOUT_MS)) << witness.join_error;
        EXPECT_TRUE(server.waitForOutput(std::string("\"m\\n") + FORGED_STAMP + "forged\"", TIMEOUT_MS))
            << "the player list shows the name escaped";
        EXPECT_TRUE(witness.leave(TIMEOUT_MS));
        EXPECT_TRUE(mallory.leave(TIMEOUT_MS));
    }
    EXPECT_TRUE(waitForFileText(server.logPath(), std::string("CHAT: <alice> hello\\n") + FORGED, TIMEOUT_MS))
        << tail(readFile(server.logPath()));
    EXPECT_TRUE(waitForFileText(
        server.logPath(), std::string("CHAT: <m\\n") + FORGED_STAMP + "forged> hi\\n" + FORGED + "\\x1b[2J",
        TIMEOUT_MS));

    // alice plays on her own thread through the whole flood, acknowledging the blocks that come.
    std::atomic<bool> flooding(true);
    std::thread player([&] {
        while (flooding.load())
            alice.runUntil([] { return false; }, 50);
    });

    HostileTraffic traffic(seed, server.port(), datagrams * 4);
    ASSERT_TRUE(traffic.open(SOCKET_COUNT));
    long log_before = fileSize(server.logPath());
    long console_before = fileSize(server.outputPath());
    traffic.silentPeers();
    auto start = std::chrono::steady_clock::now();
    // Spread evenly over the flood's time: by the end of each tick, its share of the datagrams is sent.
    const int TICK_MS = 10;
    const int ticks = FLOOD_MS / TICK_MS;
    long peak_rss = 0;
    for (int tick = 0; tick < ticks && traffic.actions() < datagrams; tick++) {
        traffic.poll();
        if (tick % 25 == 0)
            traffic.resend();
        u32 due = (u32)((u64)datagrams * (tick + 1) / ticks);
        while (traffic.actions() < due)
            traffic.sendOne();
        std::this_thread::sleep_until(start + std::chrono::milliseconds((tick + 1) * TICK_MS));
        if (tick % 50 == 0) {
            if (!processAlive(server.pid()))
                break;
            peak_rss = std::max(peak_rss, processMemoryKb(server.pid(), "VmRSS"));
        }
    }
    traffic.poll();
    traffic.disconnectAll();
    flooding.store(false);
    player.join();
    printf("hostile traffic: %u hostile sends, %u datagrams in all, %u peers with an id at the end, %ld "
           "datagrams dropped at the server's full socket\n",
           traffic.actions(), traffic.sent(), traffic.peersWithId(), socketDrops(server.port()));
    fflush(stdout);

    ASSERT_TRUE(processAlive(server.pid())) << tail(server.output());
    long rss = processMemoryKb(server.pid(), "VmRSS");
    peak_rss = std::max(peak_rss, rss);
    printf("server VmRSS: %ld kB after the flood, at most %ld kB seen during it\n", rss, peak_rss);
    EXPECT_GT(rss, 0);
    EXPECT_LT(peak_rss, RSS_LIMIT_KB);

    // A fresh client joins and chats; alice, who played through it all, hears it and sees it in the list.
    BotClient bob;
    ASSERT_TRUE(bob.join(address, "bob", TIMEOUT_MS)) << bob.join_error << "\n" << tail(server.output());
    u16 bob_id = bob.connection().GetPeerID();
    bob.sendChat(L"still here");
    EXPECT_TRUE(alice.runUntil(
        [&] { return hasChat(alice, L"<bob> still here") && hasPlayer(alice, bob_id, "bob"); }, TIMEOUT_MS));
    EXPECT_TRUE(hasPlayer(alice, alice_id, "alice"));
    EXPECT_FALSE(alice.server_gone);
    EXPECT_TRUE(bob.leave(TIMEOUT_MS));

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long log_growth = fileSize(server.logPath()) - log_before;
    long console_growth = fileSize(server.outputPath()) - console_before;
    long log_limit = LOG_BYTES_BASE + (long)(LOG_BYTES_PER_SECOND * seconds);
    printf("log growth over %.1f s: debug.txt %ld bytes, console %ld bytes (bound %ld bytes each)\n", seconds,
           log_growth, console_growth, log_limit);
    fflush(stdout);
    EXPECT_LE(log_growth, log_limit) << tail(readFile(server.logPath()));
    EXPECT_LE(console_growth, log_limit) << tail(server.output());
    EXPECT_FALSE(hasLineStarting(readFile(server.logPath()), FORGED_STAMP))
        << "a client forged a line of debug.txt";
    EXPECT_FALSE(hasLineStarting(server.output(), FORGED_STAMP)) << "a client forged a line of the console";

    EXPECT_EQ(server.stop(SIGTERM), 0) << tail(server.output());
}
