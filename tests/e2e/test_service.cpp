// The real server run as a service would run it: one server per map directory, SIGHUP for log rotation,
// the exit status of the final save, the clean-up of an interrupted save, a port already in use and a bind
// address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "botclient/botclient.h"
#include "server_process.h"

namespace {

const int TIMEOUT_MS = 30000;

bool pathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void touch(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) {
        fputs("x", f);
        fclose(f);
    }
}

// A UDP socket bound to address:port, closed on destruction; fd is -1 when the bind was refused.
struct BoundSocket {
    BoundSocket(const char *address, u16 port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(port);
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~BoundSocket() {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// The local addresses ("0100007F:7531", as /proc/net/udp writes them) of the UDP sockets that process pid
// holds: its own sockets, found by their inodes, so that nothing else on the machine can interfere.
std::set<std::string> udpAddressesOf(pid_t pid) {
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dp = opendir(fd_dir.c_str())) {
        while (struct dirent *e = readdir(dp)) {
            char target[128];
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = 0;
                std::string t(target);
                if (t.rfind("socket:[", 0) == 0)
                    inodes.insert(t.substr(8, t.size() - 9));
            }
        }
        closedir(dp);
    }
    std::set<std::string> addresses;
    std::ifstream is("/proc/net/udp");
    std::string line;
    std::getline(is, line);
    while (std::getline(is, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, st, queues, timer, retrnsmt, uid, timeout, inode;
        ls >> slot >> local >> remote >> st >> queues >> timer >> retrnsmt >> uid >> timeout >> inode;
        if (ls && inodes.count(inode))
            addresses.insert(local);
    }
    return addresses;
}

std::string procAddress(const char *hex_address, u16 port) {
    char text[32];
    snprintf(text, sizeof(text), "%s:%04X", hex_address, port);
    return text;
}

class Service : public testing::Test {
protected:
    Service() { sockets_init(); }
};

} // namespace

TEST_F(Service, SecondServerOnTheSameMapDirectoryExitsWithOne) {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << first.output();

    ServerProcess second;
    second.setMapDir(first.mapDir());
    second.launch();
    EXPECT_EQ(second.waitExit(TIMEOUT_MS), 1) << second.output();
    EXPECT_NE(second.output().find("Map directory \"" + first.mapDir() + "\" is in use by another server\n"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Initializing new map"), std::string::npos) << second.output();

    // Once the first has stopped, the directory is free again.
    EXPECT_EQ(first.stop(), 0) << first.output();
    ASSERT_TRUE(second.start()) << second.output();
    EXPECT_EQ(second.stop(), 0) << second.output();
}

TEST_F(Service, HangupReopensTheLogFileAndTheServerGoesOn) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    const std::string log = server.dir() + "/debug.txt";
    const std::string rotated = server.dir() + "/debug.txt.1";
    // Rotated twice: each SIGHUP makes a new file.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
        size_t from = server.output().size();
        ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
        ASSERT_TRUE(server.waitForOutput(": Reopened the log file\n", TIMEOUT_MS, from)) << server.output();
        ASSERT_TRUE(waitForFileText(log, ": Reopened the log file\n", TIMEOUT_MS)) << round;
    }

    // Still serving, and what it logs from now on lands in the new file.
    BotClient alice;
    ASSERT_TRUE(alice.join(Address(127, 0, 0, 1, server.port()), "alice", TIMEOUT_MS)) << server.output();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    std::string text = readFile(log);
    EXPECT_NE(text.find("Server: saved map to "), std::string::npos) << text;
    EXPECT_NE(text.find(": Server stopped\n"), std::string::npos) << text;
    EXPECT_EQ(readFile(rotated).find(": Server stopped\n"), std::string::npos);
}

TEST_F(Service, FailedFinalSaveGivesNonZeroStatus) {
    ServerProcess server("server_map_save_interval = 3600\n");
    ASSERT_TRUE(server.start()) << server.output();
    BotClient alice;
    ASSERT_TRUE(alice.join(Address(127, 0, 0, 1, server.port()), "alice", TIMEOUT_MS)) << server.output();
    // Blocks are generated for the client: they must be saved at shutdown.
    ASSERT_TRUE(alice.runUntil([&] { return alice.blocks.size() >= 3; }, TIMEOUT_MS)) << server.output();

    // The sectors directory becomes a file: no block can be written (also not by root).
    const std::string sectors = server.mapDir() + "/sectors";
    ASSERT_EQ(rename(sectors.c_str(), (sectors + ".aside").c_str()), 0);
    FILE *f = fopen(sectors.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    int status = server.stop(SIGTERM);
    EXPECT_NE(status, 0) << server.output();
    EXPECT_NE(status, -1) << server.output();
    std::string out = server.output();
    size_t failed = out.find("Server: Failed to save map to ");
    size_t stopped = out.find(": Server stopped\n");
    ASSERT_NE(failed, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(failed, stopped);
    EXPECT_NE(out.find(": The final save failed", stopped), std::string::npos) << out;
}

TEST_F(Service, StartRemovesTemporaryFilesOfAnInterruptedSave) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_EQ(server.stop(), 0) << server.output();

    // What a save interrupted between writing and renaming leaves, beside files that must stay.
    const std::string map = server.mapDir();
    const std::string sector = map + "/sectors/00000000";
    ASSERT_TRUE(pathExists(sector));
    const std::string stray[] = {map + "/.master_heightmap.tmp", sector + "/.heightmap.tmp",
                                 sector + "/.0000.tmp", sector + "/.fffe.tmp"};
    const std::string kept[] = {map + "/notes.tmp", map + "/.keep", sector + "/.tmpx"};
    for (const std::string &p : stray)
        touch(p);
    for (const std::string &p : kept)
        touch(p);

    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_NE(server.output().find(": Removed 4 temporary files of an interrupted save from " + map + "\n"),
              std::string::npos)
        << server.output();
    for (const std::string &p : stray)
        EXPECT_FALSE(pathExists(p)) << p;
    for (const std::string &p : kept)
        EXPECT_TRUE(pathExists(p)) << p;
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(Service, PortInUseStopsTheStartBeforeTheMapIsMade) {
    ServerProcess server;
    BoundSocket taken("127.0.0.1", server.port());
    ASSERT_GE(taken.fd, 0);
    server.launch();
    EXPECT_EQ(server.waitExit(TIMEOUT_MS), 1) << server.output();
    EXPECT_NE(server.output().find("Cannot serve UDP port " + std::to_string(server.port()) +
                                   " on 0.0.0.0: Address already in use\n"),
              std::string::npos)
        << server.output();
    EXPECT_FALSE(pathExists(server.mapDir())) << server.output();
}

TEST_F(Service, BindAddressListensOnThatAddressOnly) {
    const struct {
        const char *where; // "option" or "setting"
    } cases[] = {{"option"}, {"setting"}};
    for (const auto &c : cases) {
        bool option = std::string(c.where) == "option";
        ServerProcess server(option ? "" : "bind_address = 127.0.0.1\n");
        if (option)
            server.addArgs({"--bind-address", "127.0.0.1"});
        ASSERT_TRUE(server.start()) << server.output();
        BotClient alice;
        EXPECT_TRUE(alice.join(Address(127, 0, 0, 1, server.port()), "alice", TIMEOUT_MS)) << server.output();
        EXPECT_EQ(udpAddressesOf(server.pid()), std::set<std::string>{procAddress("0100007F", server.port())})
            << c.where;
        EXPECT_EQ(server.stop(), 0) << server.output();
    }

    // By default the server takes the port on every address.
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(udpAddressesOf(server.pid()), std::set<std::string>{procAddress("00000000", server.port())});
    EXPECT_EQ(server.stop(), 0) << server.output();

    ServerProcess bad;
    bad.addArgs({"--bind-address", "localhost:1"});
    bad.launch();
    EXPECT_EQ(bad.waitExit(TIMEOUT_MS), 1) << bad.output();
    EXPECT_NE(bad.output().find("Invalid bind address \"localhost:1\""), std::string::npos) << bad.output();
    EXPECT_FALSE(pathExists(bad.mapDir()));
}
