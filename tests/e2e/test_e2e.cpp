// The real server executable with bot clients over loopback: joining, what the server says to a new client,
// leaving, and stopping by a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "botclient/botclient.h"
#include "server_process.h"

namespace {

const int TIMEOUT_MS = 30000;

bool hasChat(BotClient &c, const std::wstring &line) {
    for (const std::wstring &l : c.chat)
        if (l == line)
            return true;
    return false;
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The file of block p in the map directory.
std::string blockFile(const std::string &map_dir, v3s16 p) {
    char name[64];
    // X and Z name the directory and Y the file. The cast to u16 keeps negative coordinates at
    // four digits: (-1, 2, 16) gives /sectors/ffff0010/0002, where a direct cast to unsigned would
    // print ffffffff.
    snprintf(name, sizeof(name), "/sectors/%.4x%.4x/%.4x", (unsigned)(u16)p.X, (unsigned)(u16)p.Z,
             (unsigned)(u16)p.Y);
    return map_dir + name;
}

class EndToEnd : public testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so this runs before the test body creates a
    // client.
    EndToEnd() { sockets_init(); }
};

} // namespace

TEST_F(EndToEnd, JoinSeesTheWelcomeAndTheLeaveReachesOthers) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());

    BotClient alice;
    ASSERT_TRUE(alice.join(address, "alice", TIMEOUT_MS)) << server.output();
    u16 alice_id = alice.connection().GetPeerID();
    EXPECT_EQ(alice.init_version, SER_FMT_VER_HIGHEST);
    EXPECT_EQ(alice.players, (std::vector<std::pair<u16, std::string>>{{alice_id, "alice"}}));
    // rfind from position 0 matches only at the start, so the main list must come first; the other
    // two may stand anywhere.
    EXPECT_EQ(alice.inventory.rfind("List main 32\n", 0), 0u) << alice.inventory;
    EXPECT_NE(alice.inventory.find("List craft 9\n"), std::string::npos);
    EXPECT_NE(alice.inventory.find("List craftresult 1\n"), std::string::npos);
    EXPECT_LT(alice.time_of_day, 24000);
    EXPECT_GE(alice.time_of_day, 8000);
    ASSERT_GE(alice.chat.size(), 2u);
    EXPECT_EQ(alice.chat[0].rfind(L"# Server: uptime=", 0), 0u);
    EXPECT_NE(alice.chat[0].find(L", clients={alice,}"), std::wstring::npos);
    EXPECT_EQ(alice.chat[1], L"*** alice joined game");

    BotClient bob;
    ASSERT_TRUE(bob.join(address, "bob", TIMEOUT_MS));
    EXPECT_NE(bob.chat[0].find(L", clients={alice,bob,}"), std::wstring::npos);
    // bob's join returning does not mean that alice has the notice yet, so this waits instead of
    // checking at once.
    EXPECT_TRUE(alice.runUntil([&] { return hasChat(alice, L"*** bob joined game"); }, TIMEOUT_MS));

    bob.disconnect();
    EXPECT_TRUE(alice.runUntil([&] { return hasChat(alice, L"*** bob left game"); }, TIMEOUT_MS));
    EXPECT_TRUE(alice.runUntil([&] { return alice.players.size() == 1; }, TIMEOUT_MS));

    // The console's player list shows alice.
    EXPECT_TRUE(server.waitForOutput(std::to_string(alice_id) + ": \"alice\" (", TIMEOUT_MS))
        << server.output();
    // stop() gives -1 when the signal itself ends the process, so 0 shows that the server handled
    // it and exited on its own.
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(EndToEnd, TermSavesTheWorldAndExitsWithZero) {
    // No periodic save during the test: what reaches the disk is saved by the shutdown.
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient alice;
    ASSERT_TRUE(alice.join(Address(127, 0, 0, 1, server.port()), "alice", TIMEOUT_MS)) << server.output();
    // Blocks are generated for the client, sent and acknowledged.
    ASSERT_TRUE(alice.runUntil([&] { return alice.blocks.size() >= 3; }, TIMEOUT_MS)) << server.output();

    size_t unsaved = 0;
    for (v3s16 p : alice.blocks)
        if (!fileExists(blockFile(server.mapDir(), p)))
            unsaved++;
    // At least one block must still be missing on disk. Otherwise the check after the shutdown
    // would pass even if the shutdown saved nothing.
    EXPECT_GT(unsaved, 0u);

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    for (v3s16 p : alice.blocks)
        EXPECT_TRUE(fileExists(blockFile(server.mapDir(), p))) << p;
    std::string out = server.output();
    size_t threads = out.find("Server threads stopped");
    size_t saved = out.find("Server: saved map to ");
    size_t stopped = out.find(": Server stopped");
    // A missing line gives npos, the largest size_t, and would pass as the right-hand side of a
    // comparison below. So all three must be found before their order means anything: threads stop
    // first, then the map is saved, then the server reports its end.
    ASSERT_NE(threads, std::string::npos) << out;
    ASSERT_NE(saved, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(threads, saved);
    EXPECT_LT(saved, stopped);
}

TEST_F(EndToEnd, InterruptStopsTheServerToo) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    // SIGINT must lead to the same orderly end as SIGTERM, with an exit status of 0 and the final
    // line in the output.
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    EXPECT_NE(server.output().find(": Server stopped"), std::string::npos);
}
