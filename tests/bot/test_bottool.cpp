// The cubeyard-bot executable over loopback: against the real server (status, chat seen by watch, a short
// load), against nothing, and against stand-ins that send garbage or malformed messages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "botclient/botclient.h"
#include "e2e/server_process.h"
#include "net/connection.h"
#include "net/fake_network.h"

namespace {

const int TIMEOUT_MS = 30000;

std::string quoted(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args)
        s += " '" + a + "'";
    return s;
}

// Runs the tool to its end, standard error merged into standard output.
CommandRun runBot(const std::vector<std::string> &args) {
    return runCommand("timeout -s KILL 120 '" CUBEYARD_BOT_BINARY "'" + quoted(args) + " 2>&1");
}

// The tool running in the background, its output going to a file.
class BotProcess {
public:
    explicit BotProcess(const std::vector<std::string> &args) {
        m_out = m_dir.path() + "/out.txt";
        std::vector<std::string> argv = {CUBEYARD_BOT_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> c;
            for (std::string &a : argv)
                c.push_back(&a[0]);
            c.push_back(nullptr);
            execv(c[0], c.data());
            _exit(127);
        }
    }
    ~BotProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool waitForOutput(const std::string &text, int timeout_ms) {
        return waitForFileText(m_out, text, timeout_ms);
    }
    // Sends sig and waits; the exit status, or -1 when it ended by a signal or not in time.
    int stop(int sig) {
        kill(m_pid, sig);
        for (int i = 0; i < 3000; i++) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string output() const { return readFile(m_out); }

private:
    TempDir m_dir;
    std::string m_out;
    pid_t m_pid = -1;
};

bool hasChat(BotClient &c, const std::wstring &line) {
    for (const std::wstring &l : c.chat)
        if (l == line)
            return true;
    return false;
}

class BotTool : public testing::Test {
protected:
    BotTool() { sockets_init(); }
};

// A stand-in server on its own thread: it speaks the transport, answers the handshake with what answer()
// gives for each message, and serves until it is destroyed.
class StandInServer : public con::PeerHandler {
public:
    typedef std::function<std::vector<SharedBuffer<u8>>(u16 command)> Answer;

    explicit StandInServer(Answer answer)
        : m_port(freeLoopbackPort()), m_answer(answer),
          m_connection(con::PROTOCOL_ID, 512, 30.0f, this, new UDPSocket()) {
        m_connection.getSocket().setTimeoutMs(10);
        m_connection.Serve(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~StandInServer() override {
        m_stop = true;
        m_thread.join();
    }
    u16 port() const { return m_port; }

    void peerAdded(con::Peer *peer) override {}
    void deletingPeer(con::Peer *peer, bool timeout) override {}

private:
    void run() {
        std::vector<u8> buf(70000);
        while (!m_stop) {
            try {
                u16 peer_id = 0;
                u32 n = m_connection.Receive(peer_id, buf.data(), (u32)buf.size());
                if (n >= 2)
                    for (const SharedBuffer<u8> &m : m_answer(readU16(buf.data())))
                        m_connection.Send(peer_id, 0, m, true);
            } catch (con::NoIncomingDataException &) {
            } catch (BaseException &) {
            }
            m_connection.RunTimeouts(0.01f);
        }
    }

    u16 m_port;
    Answer m_answer;
    con::Connection m_connection;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

SharedBuffer<u8> raw(const std::vector<u8> &v) {
    return SharedBuffer<u8>(v.data(), (u32)v.size());
}

} // namespace

TEST_F(BotTool, StatusJoinsReportsAndLeavesCleanly) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient observer;
    ASSERT_TRUE(observer.join(Address(127, 0, 0, 1, server.port()), "observer", TIMEOUT_MS));

    CommandRun run = runBot({"status", "--port", std::to_string(server.port()), "--name", "op"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Server 127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n# Server: uptime="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", clients={observer,op,}\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nPlayers (2): observer, op\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nTime of day: "), std::string::npos) << run.out;
    // A clean leave, not a time-out.
    EXPECT_TRUE(observer.runUntil([&] { return hasChat(observer, L"*** op left game"); }, TIMEOUT_MS));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(BotTool, ChatReachesAWatcher) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    std::string port = std::to_string(server.port());
    BotProcess watch({"watch", "--port", port, "--name", "watcher"});
    ASSERT_TRUE(watch.waitForOutput(": *** watcher joined game\n", TIMEOUT_MS)) << watch.output();

    CommandRun run = runBot({"chat", "--port", port, "--name", "alice", "hello there"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(watch.waitForOutput(": *** alice left game\n", TIMEOUT_MS)) << watch.output();
    // The chat line went before alice's leave on the same ordered channel.
    std::string out = watch.output();
    EXPECT_NE(out.find(": <alice> hello there\n"), std::string::npos) << out;
    EXPECT_LT(out.find("*** alice joined game"), out.find("<alice> hello there")) << out;
    EXPECT_LT(out.find("<alice> hello there"), out.find("*** alice left game")) << out;
    EXPECT_NE(out.find("# Server: uptime="), std::string::npos) << out;
    // Interrupted, it leaves cleanly and ends with 0.
    EXPECT_EQ(watch.stop(SIGINT), 0) << watch.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(BotTool, ShortLoad) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient observer;
    ASSERT_TRUE(observer.join(Address(127, 0, 0, 1, server.port()), "observer", TIMEOUT_MS));

    CommandRun run;
    std::thread load([&] {
        run = runBot({"load", "--port", std::to_string(server.port()), "--clients", "5", "--seconds", "3",
                      "--threads", "2"});
    });
    // Each bot walks its circle, two nodes around the spawn, and joins under its own name and leaves
    // cleanly at the end; two threads drive the five bots.
    v3f spawn = spawnPositionOfInitNode(observer.init_position);
    bool walked = false;
    auto seenAll = [&] {
        for (const auto &p : observer.object_players) {
            f64 d = v2f(p.second.X - spawn.X, p.second.Z - spawn.Z).getLength();
            if (p.first != observer.connection().GetPeerID() && d > 1.5f * NODE_UNITS &&
                d < 2.5f * NODE_UNITS)
                walked = true;
        }
        if (!walked)
            return false;
        for (const char *name : {"bot1", "bot2", "bot3", "bot4", "bot5"})
            for (const char *what : {" joined game", " left game"})
                if (!hasChat(observer, L"*** " + narrow_to_wide(name) + narrow_to_wide(what)))
                    return false;
        return true;
    };
    EXPECT_TRUE(observer.runUntil(seenAll, TIMEOUT_MS));
    load.join();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Load: 5 bots for 3 s against 127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" s: joined "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  bots: 5 joined, 0 failed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  time to first block: median "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" (5 of 5 bots)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" blocks/s in total, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  blocks while flowing: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("blocks while flowing: 0.0 blocks/s"), std::string::npos) << run.out;
    // Four of the bots time the lines of the fifth.
    EXPECT_NE(run.out.find("\n  chat round trip: median "), std::string::npos) << run.out;
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(BotTool, NoServerAnswers) {
    std::string port = std::to_string(freeLoopbackPort());
    const std::vector<std::string> cases[] = {
        {"status", "--port", port, "--timeout", "0.5"},
        {"chat", "--port", port, "--timeout", "0.5", "hi"},
        {"watch", "--port", port, "--timeout", "0.5"},
        {"load", "--port", port, "--timeout", "0.5", "--clients", "2", "--seconds", "0.5"},
    };
    for (const auto &args : cases) {
        CommandRun run = runBot(args);
        EXPECT_EQ(run.status, 1) << quoted(args) << run.out;
        EXPECT_NE(run.out.find("no answer from the server"), std::string::npos) << quoted(args) << run.out;
    }
    CommandRun bad = runBot({"status", "--port", "none"});
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_EQ(bad.out.rfind("cubeyard-bot: --port needs a whole number", 0), 0u) << bad.out;
    CommandRun help = runBot({"load", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: cubeyard-bot load ", 0), 0u) << help.out;
}

// An interrupt ends a load run at once even while its bots are still joining a server that does not
// answer (their join's time-outs would last an hour).
TEST_F(BotTool, AnInterruptedLoadLeavesWhileJoining) {
    std::string port = std::to_string(freeLoopbackPort());
    BotProcess load({"load", "--port", port, "--timeout", "3600", "--clients", "3", "--seconds", "3600"});
    ASSERT_TRUE(load.waitForOutput("Load: 3 bots", 10000)) << load.output();
    EXPECT_EQ(load.stop(SIGINT), 1) << load.output();
    EXPECT_NE(load.output().find("stopped while joining"), std::string::npos) << load.output();
}

TEST_F(BotTool, GarbageFromSomethingThatIsNoServer) {
    // Every datagram is answered with a few of junk: short ones, a wrong protocol id, the right one with
    // nonsense after it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
    std::string port = std::to_string(ntohs(a.sin_port));
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> stop(false);
    std::thread junk([&] {
        const std::vector<std::vector<u8>> answers = {
            {},
            {0x01},
            {0xde, 0xad, 0xbe, 0xef, 0, 1, 0, 1, 2, 3},
            {0x4f, 0x45, 0x74, 0x03, 0, 1, 0, 3, 0xff, 0xff},       // right id, a bad type
            {0x4f, 0x45, 0x74, 0x03, 0, 1, 9, 1, 0, 1},             // a channel that does not exist
            {0x4f, 0x45, 0x74, 0x03, 0, 1, 0, 2, 0, 0, 0xff, 0xff}, // a split header of nonsense
        };
        u8 buf[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            if (recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &flen) < 0)
                continue;
            for (const auto &m : answers)
                sendto(fd, m.data(), m.size(), 0, (sockaddr *)&from, flen);
        }
    });
    CommandRun run = runBot({"status", "--port", port, "--timeout", "1"});
    stop = true;
    junk.join();
    close(fd);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("no answer from the server at 127.0.0.1:" + port), std::string::npos) << run.out;
}

TEST_F(BotTool, MalformedMessagesFromAServer) {
    // A server that speaks the transport but answers the handshake with broken and hostile messages
    // around the sound ones.
    StandInServer server([](u16 command) {
        std::vector<SharedBuffer<u8>> m;
        if (command == TOSERVER_INIT) {
            m.push_back(raw({0x00, 0x10, 11}));                // TOCLIENT_INIT cut off
            m.push_back(makeToClientInit(11, v3s16(0, 7, 0))); // the sound one
        } else if (command == TOSERVER_INIT2) {
            std::vector<u8> list = vec(makeToClientPlayerList({{2, "bob\x1b[2J"}}));
            list.push_back(0x42); // a partial entry
            m.push_back(raw(list));
            m.push_back(raw({0x00, 0x27}));                     // an empty inventory
            m.push_back(raw({0x00, 0x29, 0x7f}));               // TOCLIENT_TIME cut off
            m.push_back(makeToClientTime(30000));               // out of range
            m.push_back(raw({0x00, 0x30, 0xff, 0xff, 0, '#'})); // chat longer than it says
            m.push_back(makeChatMessage(TOCLIENT_CHAT, L"# Server: \x1b]0;owned\x07 hi\r\n"));
            m.push_back(raw({0x99, 0x99, 1, 2, 3})); // unknown
        }
        return m;
    });
    CommandRun run = runBot({"status", "--port", std::to_string(server.port()), "--timeout", "5"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The first chat line that begins like a status line is it; control characters are shown as '?'.
    EXPECT_NE(run.out.find("\n# Server: ?]0;owned? hi??\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nPlayers (1): bob?[2J\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nTime of day: 30000 (out of range)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cubeyard-bot: ignored 4 malformed messages from the server\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);

    // A server that accepts the connection and never answers the handshake.
    StandInServer mute([](u16) { return std::vector<SharedBuffer<u8>>(); });
    run = runBot({"status", "--port", std::to_string(mute.port()), "--timeout", "2"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("cubeyard-bot: the server did not answer TOSERVER_INIT at 127.0.0.1:"),
              std::string::npos)
        << run.out;
}
