// The real server under peers that cost it without playing: joined peers that acknowledge nothing, while
// real players must keep receiving blocks; and a flood of handshakes from many source ports, while joined
// players stay connected and served and fresh clients still join.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "botclient/botclient.h"
#include "net/protocol.h"
#include "server_process.h"
#include "soak_support.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int TIMEOUT_MS = 30000;

// UDP sockets bound to a loopback address, each one source port of raw client datagrams.
class RawPeers {
public:
    RawPeers(u16 server_port, const char *source) {
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(server_port);
        inet_pton(AF_INET, source, &m_source);
    }
    ~RawPeers() {
        for (int fd : m_fds)
            close(fd);
    }
    // Opens up to count sockets; the number opened.
    size_t open(size_t count) {
        while (m_fds.size() < count) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr = m_source;
            if (fd < 0)
                break;
            if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0) {
                close(fd);
                break;
            }
            m_fds.push_back(fd);
        }
        return m_fds.size();
    }
    void send(size_t i, const std::vector<u8> &d) {
        sendto(m_fds[i], d.data(), d.size(), 0, (const sockaddr *)&m_server, sizeof(m_server));
    }
    // Drops whatever the server sent to socket i.
    void drain(size_t i) {
        u8 buf[2048];
        while (recv(m_fds[i], buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
        }
    }
    // Waits up to timeout_ms for the server's SET_PEER_ID on socket i; the id, or PEER_ID_NEW.
    u16 awaitPeerId(size_t i, int timeout_ms) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        u8 buf[2048];
        while (Clock::now() < end) {
            ssize_t r = recv(m_fds[i], buf, sizeof(buf), MSG_DONTWAIT);
            if (r < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const u32 at = con::BASE_HEADER_SIZE + con::RELIABLE_HEADER_SIZE;
            if ((u32)r >= at + 4 && buf[con::BASE_HEADER_SIZE] == con::TYPE_RELIABLE &&
                buf[at] == con::TYPE_CONTROL && buf[at + 1] == con::CONTROLTYPE_SET_PEER_ID)
                return readU16(&buf[at + 2]);
        }
        return con::PEER_ID_NEW;
    }
    size_t size() const { return m_fds.size(); }

private:
    sockaddr_in m_server{};
    in_addr m_source{};
    std::vector<int> m_fds;
};

bool listsAll(const BotClient &c, const std::vector<u16> &ids) {
    for (u16 id : ids) {
        bool found = false;
        for (const auto &p : c.players)
            found = found || p.first == id;
        if (!found)
            return false;
    }
    return true;
}

// A joined client on its own thread, acknowledging what comes; the other thread reads what it counted.
class PlayingClient {
public:
    explicit PlayingClient(std::string name) : m_name(std::move(name)) {}
    ~PlayingClient() { stop(); }

    bool join(const Address &server) {
        if (!bot.join(server, m_name, TIMEOUT_MS))
            return false;
        id = bot.connection().GetPeerID();
        return true;
    }
    // Receives on a thread of its own; each turn runs turn() first when given. When the count of blocks
    // first reaches target, listed_then tells whether the player list held every id of watched.
    void play(std::function<void()> turn = nullptr, u64 target = 0, std::vector<u16> watched = {}) {
        m_thread = std::thread([this, turn, target, watched] {
            while (m_playing.load()) {
                if (turn)
                    turn();
                bot.runUntil([] { return false; }, 50);
                blocks.store(bot.blocks_received);
                gone.store(bot.server_gone);
                if (target > 0 && bot.blocks_received >= target && listed_then.load() < 0)
                    listed_then.store(listsAll(bot, watched) ? 1 : 0);
                if (!listen_for.empty() && !heard.load())
                    heard.store(std::find(bot.chat.begin(), bot.chat.end(), listen_for) != bot.chat.end());
            }
        });
    }
    void stop() {
        m_playing.store(false);
        if (m_thread.joinable())
            m_thread.join();
    }

    BotClient bot;
    u16 id = 0;
    std::atomic<u64> blocks{0};
    std::atomic<bool> gone{false};
    std::atomic<int> listed_then{-1}; // -1: the target was not reached
    // Set before play(): heard tells when this chat line has come.
    std::wstring listen_for;
    std::atomic<bool> heard{false};

private:
    std::string m_name;
    std::atomic<bool> m_playing{true};
    std::thread m_thread;
};

} // namespace

TEST(SoakSessions, SilentJoinedPeersLeaveBlocksToPlayers) {
    sockets_init();
    // More silent peers than the server-wide sending slots (4 by default).
    const size_t SILENT = 6;
    const size_t PLAYERS = SANITIZED ? 3 : 5;
    const u64 BLOCKS_EACH = SANITIZED ? 8 : 30;

    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());

    // Each silent peer: its first datagram, TOSERVER_INIT and TOSERVER_INIT2, and nothing more; not even
    // the transport's acknowledgements.
    RawPeers silent(server.port(), "127.0.0.1");
    ASSERT_EQ(silent.open(SILENT), SILENT);
    std::vector<u16> silent_ids;
    for (size_t i = 0; i < SILENT; i++) {
        silent.send(i, handshakeDatagram());
        u16 id = silent.awaitPeerId(i, TIMEOUT_MS);
        ASSERT_NE(id, con::PEER_ID_NEW) << tail(server.output());
        silent_ids.push_back(id);
        SharedBuffer<u8> init = makeToServerInit(SER_FMT_VER_HIGHEST, "silent" + std::to_string(i));
        SharedBuffer<u8> init2 = makeToServerInit2();
        silent.send(i, frameDatagram(id, 0, reliableBody(con::SEQNUM_INITIAL + 1, *init, init.getSize())));
        silent.send(i, frameDatagram(id, 0, reliableBody(con::SEQNUM_INITIAL + 2, *init2, init2.getSize())));
    }

    std::vector<std::unique_ptr<PlayingClient>> players;
    for (size_t i = 0; i < PLAYERS; i++) {
        players.emplace_back(new PlayingClient("player" + std::to_string(i)));
        ASSERT_TRUE(players.back()->join(address)) << players.back()->bot.join_error << tail(server.output());
    }
    for (auto &p : players)
        p->play(nullptr, BLOCKS_EACH, silent_ids);

    // Every player gets its blocks while the silent peers are still there (their players are still on
    // the list): the silent peers do not hold the sending slots until the transport drops them.
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(2 * TIMEOUT_MS);
    auto allServed = [&] {
        return std::all_of(players.begin(), players.end(), [](const std::unique_ptr<PlayingClient> &p) {
            return p->listed_then.load() >= 0;
        });
    };
    while (Clock::now() < end && !allServed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto &p : players)
        p->stop();
    for (size_t i = 0; i < PLAYERS; i++) {
        SCOPED_TRACE("player" + std::to_string(i));
        EXPECT_EQ(players[i]->listed_then.load(), 1) << players[i]->blocks.load() << " blocks";
        EXPECT_FALSE(players[i]->gone.load());
    }
    EXPECT_EQ(server.stop(SIGTERM), 0) << tail(server.output());
}

TEST(SoakSessions, HandshakeFloodLeavesPlayersServed) {
    sockets_init();
    // Handshakes only, from many ports of another loopback address, at a low steady rate.
    const size_t FLOOD_PORTS = 1500;
    const int FLOOD_RATE = 300; // datagrams per second
    const int FLOOD_MS = SANITIZED ? 8000 : 20000;
    const int CHECK_EVERY_MS = 4000;
    // Resident memory the server may reach during the flood, in kB.
    const long RSS_LIMIT_KB = (SANITIZED ? 512 : 64) * 1024;

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < FLOOD_PORTS + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, FLOOD_PORTS + 256);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());

    PlayingClient alice("alice"), bob("bob");
    ASSERT_TRUE(alice.join(address)) << alice.bot.join_error << tail(server.output());
    ASSERT_TRUE(bob.join(address)) << bob.bot.join_error << tail(server.output());
    // alice says something every second; bob answers the transport and counts what he hears.
    std::atomic<int> probes{0};
    Clock::time_point next_probe = Clock::now();
    alice.play([&] {
        if (Clock::now() < next_probe)
            return;
        alice.bot.sendChat(L"probe " + std::to_wstring(probes.fetch_add(1)));
        next_probe += std::chrono::seconds(1);
    });
    bob.listen_for = L"<alice> after the flood";
    bob.play();

    // The status checks' clients are made before the flood's sockets: the transport's socket waits with
    // select(), which takes only descriptors below FD_SETSIZE.
    std::vector<std::unique_ptr<BotClient>> checkers;
    for (int i = 0; i <= FLOOD_MS / CHECK_EVERY_MS; i++)
        checkers.emplace_back(new BotClient);

    RawPeers flood(server.port(), "127.0.0.2");
    size_t ports = flood.open(FLOOD_PORTS);
    ASSERT_GE(ports, FLOOD_PORTS / 2) << "sockets";
    printf("handshake flood: %zu ports, %d datagrams/s for %d ms%s\n", ports, FLOOD_RATE, FLOOD_MS,
           SANITIZED ? " (sanitized build)" : "");
    fflush(stdout);

    u64 blocks_before = alice.blocks.load();
    Clock::time_point start = Clock::now();
    Clock::time_point next_check = start + std::chrono::milliseconds(CHECK_EVERY_MS);
    long peak_rss = 0;
    int checks = 0, checks_joined = 0;
    u64 sent = 0;
    const u64 total = (u64)FLOOD_RATE * FLOOD_MS / 1000;
    while (sent < total && processAlive(server.pid())) {
        u64 due = std::min<u64>(
            total, (u64)(std::chrono::duration<double>(Clock::now() - start).count() * FLOOD_RATE) + 1);
        for (; sent < due; sent++)
            flood.send(sent % ports, handshakeDatagram());
        if (Clock::now() >= next_check) {
            // A status check: a fresh client joins and leaves.
            BotClient &check = *checkers[checks++ % checkers.size()];
            if (check.join(address, "check", TIMEOUT_MS)) {
                checks_joined++;
                check.leave(1000);
            }
            next_check += std::chrono::milliseconds(CHECK_EVERY_MS);
            peak_rss = std::max(peak_rss, processMemoryKb(server.pid(), "VmRSS"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(processAlive(server.pid())) << tail(server.output());
    peak_rss = std::max(peak_rss, processMemoryKb(server.pid(), "VmRSS"));
    u64 blocks_during = alice.blocks.load() - blocks_before;
    int probes_during = probes.load();

    // After the flood alice still gets through to bob.
    alice.stop();
    alice.bot.sendChat(L"after the flood");
    bool heard = alice.bot.runUntil([&] { return bob.heard.load(); }, TIMEOUT_MS);
    bob.stop();
    printf("handshake flood: %llu handshakes, %d of %d status checks joined, alice got %llu blocks and sent "
           "%d lines during it, server VmRSS at most %ld kB\n",
           (unsigned long long)sent, checks_joined, checks, (unsigned long long)blocks_during, probes_during,
           peak_rss);
    fflush(stdout);

    EXPECT_FALSE(alice.gone.load());
    EXPECT_FALSE(bob.gone.load());
    EXPECT_GT(blocks_during, 0u);
    EXPECT_EQ(checks_joined, checks);
    EXPECT_GT(checks, 0);
    size_t probes_heard = 0;
    for (const std::wstring &line : bob.bot.chat)
        probes_heard += line.rfind(L"<alice> probe ", 0) == 0;
    EXPECT_GT(probes_heard, 0u);
    EXPECT_TRUE(heard);
    EXPECT_GT(peak_rss, 0);
    EXPECT_LT(peak_rss, RSS_LIMIT_KB);
    EXPECT_EQ(server.stop(SIGTERM), 0) << tail(server.output());
}
