// The real server under two transport soaks from loopback sockets: a steady stream of junk datagrams
// while a silent peer must still be timed out, and many peers each opening split messages they never
// finish while the server's memory must stay bounded. Both floods are bounded in datagrams and in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "botclient/botclient.h"
#include "net/packet.h"
#include "server_process.h"
#include "soak_support.h"

namespace {

const int TIMEOUT_MS = 30000;
// The server's peer time-out, and how much later than it a silent peer may be dropped.
const int PEER_TIMEOUT_MS = 30000;
const int TIMEOUT_MARGIN_MS = 15000;

typedef std::vector<u8> Bytes;

// One loopback UDP socket that talks to the server with hand-made datagrams.
class RawPeer {
public:
    explicit RawPeer(u16 server_port) {
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(server_port);
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && bind(m_fd, (sockaddr *)&a, sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawPeer() {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool ok() const { return m_fd >= 0; }

    void sendRaw(const Bytes &d) {
        sendto(m_fd, d.data(), d.size(), 0, (sockaddr *)&m_server, sizeof(m_server));
    }
    // A datagram of the game's protocol from this peer's id.
    void send(u8 channel, const Bytes &body) {
        SharedBuffer<u8> b(body.data(), (u32)body.size());
        con::BufferedPacket p = con::makePacket(Address(), b, con::PROTOCOL_ID, peer_id, channel);
        sendRaw(Bytes(*p.data, *p.data + p.data.getSize()));
    }
    // A reliable body on channel, numbered in order.
    void sendReliable(u8 channel, const Bytes &inner) {
        u16 s = m_next_seqnum[channel]++;
        Bytes body{con::TYPE_RELIABLE, (u8)(s >> 8), (u8)s};
        body.insert(body.end(), inner.begin(), inner.end());
        send(channel, body);
    }

    // Makes this socket a new peer and reads the id the server gives it; false when none comes in time.
    bool join(int timeout_ms) {
        send(0, {con::TYPE_ORIGINAL});
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        u8 buf[2048];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t r = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // reliable body around a SET_PEER_ID
            if (r >= 14 && buf[7] == con::TYPE_RELIABLE && buf[10] == con::TYPE_CONTROL &&
                buf[11] == con::CONTROLTYPE_SET_PEER_ID) {
                peer_id = readU16(&buf[12]);
                return true;
            }
        }
        return false;
    }
    // Reads and forgets what the server sent.
    void drain() {
        u8 buf[2048];
        while (recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
        }
    }

    u16 peer_id = con::PEER_ID_NEW;

private:
    int m_fd = -1;
    sockaddr_in m_server{};
    u16 m_next_seqnum[con::CHANNEL_COUNT] = {con::SEQNUM_INITIAL, con::SEQNUM_INITIAL, con::SEQNUM_INITIAL};
};

// A split body: seqnum, chunk count, chunk number and size bytes of payload.
Bytes splitBody(u16 seqnum, u16 count, u16 num, u32 size) {
    Bytes b{con::TYPE_SPLIT, (u8)(seqnum >> 8), (u8)seqnum, (u8)(count >> 8),
            (u8)count,       (u8)(num >> 8),    (u8)num};
    b.resize(b.size() + size, (u8)num);
    return b;
}

// Makes server processes started from now on keep little freed memory in AddressSanitizer's quarantine.
void withSmallQuarantine() {
    const char *options = getenv("ASAN_OPTIONS");
    std::string value = options ? options : "";
    if (value.find("quarantine_size_mb") == std::string::npos)
        setenv("ASAN_OPTIONS", (value + (value.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
}

// A fresh client can still join and the server stops cleanly.
void expectStillServing(ServerProcess &server) {
    BotClient bob;
    ASSERT_TRUE(bob.join(Address(127, 0, 0, 1, server.port()), "bob", TIMEOUT_MS)) << bob.join_error << "\n"
                                                                                   << tail(server.output());
    EXPECT_TRUE(bob.leave(TIMEOUT_MS));
    EXPECT_EQ(server.stop(SIGTERM), 0) << tail(server.output());
}

} // namespace

class SoakTransport : public testing::Test {
protected:
    SoakTransport() { sockets_init(); }
};

// Junk (7-byte datagrams with a wrong protocol id) arrives ten times as often as the server's receive
// wait, for as long as it takes: a peer that made a connection and then says nothing is still dropped as
// timed out, within the peer time-out and a margin.
TEST_F(SoakTransport, SilentPeerTimesOutUnderAStreamOfJunk) {
    const int JUNK_PER_SECOND = SANITIZED ? 200 : 400;
    const int TICK_MS = 5;
    ServerProcess server("server_map_save_interval = 5\n");
    ASSERT_TRUE(server.start()) << server.output();

    RawPeer silent(server.port()), junk(server.port());
    ASSERT_TRUE(silent.ok() && junk.ok());
    auto created = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.join(5000)) << tail(server.output());
    const std::string dropped =
        "Server::deletingPeer(): peer->id=" + std::to_string(silent.peer_id) + ", timeout=1";

    const Bytes junk_datagram{0x00, 0x11, 0x22, 0x33, 0x00, 0x02, 0x00};
    auto deadline = created + std::chrono::milliseconds(PEER_TIMEOUT_MS + TIMEOUT_MARGIN_MS);
    const int max_ticks = (PEER_TIMEOUT_MS + TIMEOUT_MARGIN_MS) / TICK_MS;
    u32 sent = 0;
    bool timed_out = false;
    auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < max_ticks && std::chrono::steady_clock::now() < deadline; tick++) {
        u32 due = (u32)((u64)JUNK_PER_SECOND * (tick + 1) * TICK_MS / 1000);
        while (sent < due) {
            junk.sendRaw(junk_datagram);
            sent++;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds((tick + 1) * TICK_MS));
        if (tick % 20 == 0) {
            // Nothing of what the server sends is read: the silent peer stays silent.
            junk.drain();
            if (server.output().find(dropped) != std::string::npos) {
                timed_out = true;
                break;
            }
        }
    }
    printf("junk stream: %u datagrams sent\n", sent);
    ASSERT_TRUE(processAlive(server.pid())) << tail(server.output());
    EXPECT_TRUE(timed_out) << "the silent peer " << silent.peer_id << " was not dropped within "
                           << PEER_TIMEOUT_MS + TIMEOUT_MARGIN_MS << " ms\n"
                           << tail(server.output());
    expectStillServing(server);
}

// Many peers each open as many split messages as a channel keeps, on every channel, and never finish
// them: half of them messages announced larger than the server takes (unreliably, many chunks each), the
// other half messages that would fit (reliably, all chunks but the last). The server's resident memory grows
// by no more than a fixed bound, and a client that plays through the flood is still served.
TEST_F(SoakTransport, SplitFloodKeepsMemoryBounded) {
    const int PEERS = 32;                          // of each half
    const u16 LARGE_CHUNKS = SANITIZED ? 30 : 120; // chunks sent of each message announced too large
    const u16 FITTING_COUNT = 21;                  // 21 chunks of 495 bytes fit the server's 10000
    // What the server's resident memory may grow by over the flood, in kB. Under the sanitizers their own
    // bookkeeping grows with the traffic (AddressSanitizer keeps freed memory in quarantine, which the
    // server is told to keep small here), so the bound there is a loose one.
    const long RSS_GROWTH_LIMIT_KB = (SANITIZED ? 192 : 64) * 1024;
    withSmallQuarantine();
    const int TICK_MS = 10;
    const u32 PER_TICK = SANITIZED ? 100 : 200;

    ServerProcess server("server_map_save_interval = 5\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient alice;
    ASSERT_TRUE(alice.join(Address(127, 0, 0, 1, server.port()), "alice", TIMEOUT_MS))
        << alice.join_error << "\n"
        << tail(server.output());
    // Let the first blocks reach alice so that the baseline holds the world she sees.
    alice.runUntil([] { return false; }, 2000);

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 2 * PEERS; i++) {
        peers.emplace_back(new RawPeer(server.port()));
        ASSERT_TRUE(peers.back()->ok());
        ASSERT_TRUE(peers.back()->join(5000)) << i << "\n" << tail(server.output());
    }
    long baseline = processMemoryKb(server.pid(), "VmRSS");
    ASSERT_GT(baseline, 0);

    // The whole flood, in the order it is sent: every peer in turn, one datagram each.
    struct Send {
        int peer;
        u8 channel;
        bool reliable;
        Bytes body;
    };
    std::vector<Send> plan;
    for (u16 num = 0; num < std::max<u16>(LARGE_CHUNKS, FITTING_COUNT - 1); num++)
        for (u8 ch = 0; ch < con::CHANNEL_COUNT; ch++)
            for (u16 m = 0; m < con::MAX_INCOMPLETE_SPLITS; m++)
                for (int p = 0; p < PEERS; p++) {
                    if (num < LARGE_CHUNKS)
                        plan.push_back({p, ch, false, splitBody(1000 + m, 2048, num, 498)});
                    if (num < FITTING_COUNT - 1)
                        plan.push_back({PEERS + p, ch, true, splitBody(m, FITTING_COUNT, num, 495)});
                }

    std::atomic<bool> flooding(true);
    std::thread player([&] {
        while (flooding.load())
            alice.runUntil([] { return false; }, 50);
    });
    long peak = baseline;
    size_t next = 0;
    auto start = std::chrono::steady_clock::now();
    const int max_ticks = 60000 / TICK_MS;
    for (int tick = 0; tick < max_ticks && next < plan.size(); tick++) {
        for (u32 k = 0; k < PER_TICK && next < plan.size(); k++, next++) {
            Send &s = plan[next];
            if (s.reliable)
                peers[s.peer]->sendReliable(s.channel, s.body);
            else
                peers[s.peer]->send(s.channel, s.body);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds((tick + 1) * TICK_MS));
        if (tick % 10 == 0) {
            for (auto &p : peers)
                p->drain();
            if (!processAlive(server.pid()))
                break;
            peak = std::max(peak, processMemoryKb(server.pid(), "VmRSS"));
        }
    }
    // What is still queued at the server is taken in before the last look.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flooding.store(false);
    player.join();
    ASSERT_TRUE(processAlive(server.pid())) << tail(server.output());
    peak = std::max(peak, processMemoryKb(server.pid(), "VmRSS"));
    printf("split flood: %zu datagrams from %d peers; server VmRSS %ld kB before, at most %ld kB during\n",
           next, 2 * PEERS, baseline, peak);
    EXPECT_EQ(next, plan.size());
    EXPECT_LT(peak - baseline, RSS_GROWTH_LIMIT_KB);
    EXPECT_FALSE(alice.server_gone);
    expectStillServing(server);
}
