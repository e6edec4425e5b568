// The real server's admin commands with bot clients over loopback: the control socket, the console on
// standard input, the ctl tool, bans and max_players.
#include <gtest/gtest.h>

#include "ops_support.h"

namespace {

// Generous under the sanitizers, whose servers generate and answer far more slowly.
const int TIMEOUT_MS = SANITIZED ? 90000 : 30000;

class AdminServer : public testing::Test {
protected:
    // A UDP socket throws when the sockets are not initialized, so this has to run before a test
    // body creates a bot.
    AdminServer() { sockets_init(); }
};

} // namespace

// One server goes through the whole sequence, and later answers depend on earlier steps: bob is
// kicked before his name is banned, so that ban disconnects 0 clients, and alice is the only one
// left when the address ban reports 1.
TEST_F(AdminServer, ControlSocketCommandsSteerTheServer) {
    ConsoleServer srv("");
    ServerProcess &server = srv.process;
    ASSERT_TRUE(srv.start()) << server.output();
    // The line tells that the socket file exists; without the wait, the stat below could run too
    // early.
    ASSERT_TRUE(server.waitForOutput("Control socket at", 10000)) << server.output();
    const std::string sock = srv.controlPath();
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the operator's user may connect";

    BotClient alice, bob;
    ASSERT_TRUE(alice.join(serverAddress(server), "alice", TIMEOUT_MS)) << alice.join_error;
    ASSERT_TRUE(bob.join(serverAddress(server), "bob", TIMEOUT_MS)) << bob.join_error;

    std::string status = askControl(sock, "status\n");
    EXPECT_TRUE(startsWith(status, "ok: 2 player(s), uptime ")) << status;
    // The client's port differs from run to run, so the match ends at the colon.
    EXPECT_NE(status.find("\"alice\" 127.0.0.1:"), std::string::npos) << status;
    EXPECT_NE(status.find("\"bob\" 127.0.0.1:"), std::string::npos) << status;
    EXPECT_NE(status.find(" blocks loaded in "), std::string::npos) << status;

    EXPECT_EQ(askControl(sock, "say hello all\n"), "ok\n");
    EXPECT_TRUE(alice.runUntil([&] { return hasChat(alice, L"# Server: hello all"); }, TIMEOUT_MS));

    // Bad input gets an error answer and changes nothing.
    const struct {
        std::string line, answer;
    } bad[] = {
        {"frobnicate now\n", "error: unknown command \"frobnicate\" (try help)\n"},
        {"\n", "error: empty command (try help)\n"},
        {"say\n", "error: say needs TEXT\n"},
        {"kick\n", "error: kick needs NAME\n"},
        {"kick nobody\n", "error: no player named nobody\n"},
        {"ban\n", "error: ban needs NAME or ADDRESS\n"},
        {"ban a b\n", "error: ban takes one NAME or ADDRESS\n"},
        {"unban nobody\n", "error: nobody: not banned\n"},
        {"save now\n", "error: save takes no argument\n"},
        {"shutdown soon\n", "error: shutdown takes SECONDS from 0 to 3600\n"},
        {"shutdown 3601\n", "error: shutdown takes SECONDS from 0 to 3600\n"},
        {std::string(5000, 'x') + "\n", "error: line longer than 1024 bytes\n"},
        {"", "error: no command received\n"}, // the client closes at once
    };
    for (const auto &c : bad)
        EXPECT_EQ(askControl(sock, c.line), c.answer) << c.line.substr(0, 40);

    // A client that connects and says nothing holds up nobody, and is told so in the end.
    int silent = connectControl(sock);
    // Stays open while another connection asks for help, so an answer there shows that commands
    // are not served strictly one connection after the other.
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(startsWith(askControl(sock, "help\n"), "ok\n"));
    // The 15 s leave room for the server's own 5 s limit. readAnswer returns early only when the
    // server closes the connection, so the whole message is compared.
    EXPECT_EQ(readAnswer(silent, 15000), "error: no command within 5 s\n");
    close(silent);

    EXPECT_EQ(askControl(sock, "save\n"), "ok: saved\n");

    // Kicked: the peer is disconnected.
    EXPECT_TRUE(
        startsWith(askControl(sock, "kick bob flooding the chat\n"), "ok: kicked 1 client(s) named bob"));
    // A bot takes in what the server sent while it runs, so it has to be run before its flag is
    // checked.
    bob.runUntil([&] { return bob.server_gone; }, TIMEOUT_MS);
    EXPECT_TRUE(bob.server_gone);

    // Banned by name: refused at the handshake with a log line, also after a restart; unbanned: welcome.
    EXPECT_EQ(askControl(sock, "ban bob\n"), "ok: banned name bob, 0 client(s) disconnected\n");
    // The line ends on both sides make this match a whole line, not a part of a longer name.
    EXPECT_NE(readFile(server.mapDir() + "/bans.txt").find("\nbob\n"), std::string::npos);
    {
        BotClient again;
        EXPECT_FALSE(again.join(serverAddress(server), "bob", 10000));
        // Tells a refusal by the server from a join that merely timed out, since join returns
        // false for both.
        EXPECT_TRUE(again.server_gone) << again.join_error;
        EXPECT_TRUE(server.waitForOutput("Server: Refused the join of \"bob\" from 127.0.0.1:", 10000));
    }

    // Banned by address: every client from there goes.
    std::string answer = askControl(sock, "ban 127.0.0.1\n");
    EXPECT_EQ(answer, "ok: banned address 127.0.0.1, 1 client(s) disconnected\n");
    alice.runUntil([&] { return alice.server_gone; }, TIMEOUT_MS);
    EXPECT_TRUE(alice.server_gone);
    EXPECT_EQ(askControl(sock, "unban 127.0.0.1\n"), "ok: unbanned 127.0.0.1\n");

    // The shutdown counts down in the chat and ends with the normal stop.
    BotClient carol;
    ASSERT_TRUE(carol.join(serverAddress(server), "carol", TIMEOUT_MS)) << carol.join_error;
    EXPECT_EQ(askControl(sock, "shutdown 2\n"), "ok: shutting down in 2 s\n");
    EXPECT_TRUE(
        carol.runUntil([&] { return hasChat(carol, L"# Server: shutting down in 1 s"); }, TIMEOUT_MS));
    // Needs no wait of its own: the countdown announces 2 s before 1 s, and the latter has already
    // arrived.
    EXPECT_TRUE(hasChat(carol, L"# Server: shutting down in 2 s"));
    ASSERT_TRUE(server.waitForOutput("Server stopped", TIMEOUT_MS)) << server.output();
    EXPECT_EQ(server.stop(), 0);
    // Any result but 0 means that the path is not there.
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket file is removed at the stop";

    // The bans outlive the server.
    ASSERT_TRUE(server.start()) << server.output();
    // The first run logged a refusal of bob as well. Searching from here on makes sure that the
    // line found belongs to this run.
    size_t from = server.output().size();
    BotClient later;
    EXPECT_FALSE(later.join(serverAddress(server), "bob", 10000));
    EXPECT_TRUE(server.waitForOutput("Server: Refused the join of \"bob\"", 10000, from));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminServer, ConsoleOnStandardInputAnswersAndItsEndStopsNothing) {
    // With the control socket off, the answers below can only be caused by the console.
    ConsoleServer srv("control_socket = off\n");
    ServerProcess &server = srv.process;
    ASSERT_TRUE(srv.start()) << server.output();
    // Waits the full half second when all is well, because it expects the line not to come.
    EXPECT_FALSE(server.waitForOutput("Control socket at", 500));

    ASSERT_TRUE(srv.type("status\n"));
    EXPECT_TRUE(server.waitForOutput("ok: 0 player(s), uptime ", 10000)) << server.output();
    // One write carries three commands: a line over the limit, an unknown command, and a say
    // without its line end. The second answer shows that the overlong line is dropped only up to
    // its end and does not swallow what follows.
    ASSERT_TRUE(srv.type(std::string(3000, 'y') + "\nnonsense\nsay"));
    EXPECT_TRUE(server.waitForOutput("error: line longer than 1024 bytes\n", 10000)) << server.output();
    EXPECT_TRUE(server.waitForOutput("error: unknown command \"nonsense\" (try help)\n", 10000));
    // The last line ends with the input: it is run, and the server goes on.
    srv.closeConsole();
    EXPECT_TRUE(server.waitForOutput("error: say needs TEXT\n", 10000)) << server.output();
    BotClient alice;
    // A successful join shows that the server still runs its world after its input has ended.
    EXPECT_TRUE(alice.join(serverAddress(server), "alice", TIMEOUT_MS)) << alice.join_error;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminServer, MaxPlayersRefusesJoinsBeyondIt) {
    ServerProcess server("max_players = 1\ncontrol_socket = off\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient alice;
    ASSERT_TRUE(alice.join(serverAddress(server), "alice", TIMEOUT_MS)) << alice.join_error;
    {
        // Scoped so that the refused client is gone before alice leaves and the place is tried
        // again.
        BotClient bob;
        EXPECT_FALSE(bob.join(serverAddress(server), "bob", 10000));
        EXPECT_TRUE(bob.server_gone) << bob.join_error;
        EXPECT_TRUE(server.waitForOutput("Refused the join of \"bob\" from 127.0.0.1:", 10000));
        // Checked apart from the line's start because the client's port, which varies, stands
        // between them.
        EXPECT_TRUE(server.waitForOutput(": the server is full", 10000));
    }
    EXPECT_TRUE(alice.leave(TIMEOUT_MS));
    // The place is free again once alice's leave is handled.
    bool joined = false;
    // The server may handle the leave a little later than alice sees it, so an early refusal is
    // not a failure. Each try uses a new client, and the loop ends with the first that gets in.
    for (int i = 0; i < 20 && !joined; i++) {
        BotClient carol;
        joined = carol.join(serverAddress(server), "carol", 5000);
    }
    EXPECT_TRUE(joined);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminServer, CtlToolSendsOneCommandAndExitsByTheAnswer) {
    ServerProcess server("");
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(server.waitForOutput("Control socket at", 10000)) << server.output();
    const std::string ctl = CUBEYARD_CTL_BINARY;
    // The exit status is 0 for an ok answer, 1 for an error answer from the server, and 2 when no
    // command could be sent, for want of a socket or of the command itself. An empty prefix
    // matches any output, so those last two cases check the status alone.
    const struct {
        std::string args;
        int status;
        std::string out_prefix;
    } cases[] = {
        {"--map-dir " + server.mapDir() + " status", 0, "ok: 0 player(s)"},
        {"--socket " + server.mapDir() + "/control.sock say hello there", 0, "ok\n"},
        {"--map-dir " + server.mapDir() + " frobnicate", 1, "error: unknown command"},
        {"--map-dir " + server.mapDir() + " kick", 1, "error: kick needs NAME"},
        {"--socket " + server.mapDir() + "/missing.sock status", 2, ""},
        {"--map-dir " + server.mapDir(), 2, ""},
    };
    for (const auto &c : cases) {
        CommandRun run = runCommand(ctl + " " + c.args + " 2>/dev/null");
        EXPECT_EQ(run.status, c.status) << c.args << ": " << run.out;
        EXPECT_TRUE(startsWith(run.out, c.out_prefix)) << c.args << ": " << run.out;
    }
    CommandRun run = runCommand(ctl + " --map-dir " + server.mapDir() + " shutdown 0");
    EXPECT_EQ(run.status, 0) << run.out;
    // The tool may return before the server is down, so the log line is awaited before the exit
    // status is taken.
    ASSERT_TRUE(server.waitForOutput("Server stopped", TIMEOUT_MS)) << server.output();
    EXPECT_EQ(server.stop(), 0);
}
