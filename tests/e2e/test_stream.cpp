// Streaming the world to a client of the real server over loopback: the first block, nearest first, valid
// block data, and the same blocks from the map directory after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <sstream>

#include "botclient/botclient.h"
#include "server_process.h"
#include "world/mapblock.h"

namespace {

const int TIMEOUT_MS = 60000;
// Reach 2 around the player's block: 125 blocks.
const char *STREAM_CONFIG = "server_map_save_interval = 3600\nmax_block_send_distance = 2\n";

s16 shellOf(v3s16 offset) {
    return (s16)std::max({abs(offset.X), abs(offset.Y), abs(offset.Z)});
}

// The block files under the map directory, as "sector/block".
std::set<std::string> blockFiles(const std::string &map_dir) {
    std::set<std::string> files;
    std::string sectors = map_dir + "/sectors";
    DIR *d = opendir(sectors.c_str());
    if (d == nullptr)
        return files;
    while (dirent *e = readdir(d)) {
        std::string sector = e->d_name;
        if (sector[0] == '.')
            continue;
        DIR *s = opendir((sectors + "/" + sector).c_str());
        if (s == nullptr)
            continue;
        while (dirent *f = readdir(s)) {
            std::string name = f->d_name;
            if (name[0] != '.' && name != "meta" && name != "heightmap")
                files.insert(sector + "/" + name);
        }
        closedir(s);
    }
    closedir(d);
    return files;
}

struct Stream {
    double first_block_ms = -1;
    v3s16 center;
    std::map<v3s16, std::string> data;
    std::vector<v3s16> first_arrivals; // each block once, when it first came
};

// Joins, waits for the 125 blocks in reach and then until no block has come for a second (the last data
// of each block is its settled state).
Stream receive(const Address &address) {
    Stream s;
    BotClient c;
    EXPECT_TRUE(c.join(address, "alice", TIMEOUT_MS));
    // The init reply names the node half a node above the player's feet: one node above the player's own
    // node, since spawn positions are whole nodes. The block search centres on the player's own node.
    s.center = getNodeBlockPos(c.init_position - v3s16(0, 1, 0));
    auto joined = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.runUntil([&] { return !c.block_arrivals.empty(); }, TIMEOUT_MS));
    s.first_block_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - joined).count();
    EXPECT_TRUE(c.runUntil([&] { return c.blocks.size() >= 125; }, TIMEOUT_MS)) << c.blocks.size();
    for (int i = 0; i < 60; i++) {
        size_t before = c.block_arrivals.size();
        c.runUntil([] { return false; }, 1000);
        if (c.block_arrivals.size() == before)
            break;
    }
    std::set<v3s16> seen;
    for (v3s16 p : c.block_arrivals)
        if (seen.insert(p).second)
            s.first_arrivals.push_back(p);
    s.data = c.block_data;
    c.disconnect();
    return s;
}

} // namespace

TEST(EndToEndStream, NearestFirstValidBlocksAndTheSameAfterRestart) {
#if defined(__SANITIZE_THREAD__)
    // With one block in flight per client, a server starved of CPU (ThreadSanitizer on a busy machine)
    // acknowledges late, the client's resend time-out backs off, and the stream falls to about a block a
    // second, past this test's deadlines. The other end-to-end tests cover the threads under ThreadSanitizer.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    sockets_init();
    ServerProcess server(STREAM_CONFIG);
    ASSERT_TRUE(server.start()) << server.output();
    Address address(127, 0, 0, 1, server.port());

    Stream first = receive(address);
    std::cout << "first block " << first.first_block_ms << " ms after joining; " << first.data.size()
              << " blocks" << std::endl;
    ASSERT_EQ(first.data.size(), 125u);

    // Every block within reach, each valid version-11 block data.
    for (const auto &i : first.data) {
        EXPECT_LE(shellOf(i.first - first.center), 2) << i.first;
        MapBlock block(nullptr, i.first, true);
        std::istringstream is(i.second, std::ios_base::binary);
        EXPECT_NO_THROW(block.deSerialize(is, SER_FMT_VER_HIGHEST)) << i.first;
        EXPECT_FALSE(block.isDummy());
        EXPECT_EQ((size_t)is.tellg(), i.second.size()) << i.first;
    }
    // Nearest first: the player's own block, then shell 1 but for blocks of shell 2 that were in memory
    // already (made by the generation of their neighbours) while a shell-1 block was being generated.
    ASSERT_FALSE(first.first_arrivals.empty());
    EXPECT_EQ(first.first_arrivals.front(), first.center);
    size_t last_of_shell_1 = 0;
    for (size_t i = 0; i < first.first_arrivals.size(); i++)
        if (shellOf(first.first_arrivals[i] - first.center) == 1)
            last_of_shell_1 = i;
    size_t early = 0;
    for (size_t i = 0; i < last_of_shell_1; i++)
        if (shellOf(first.first_arrivals[i] - first.center) == 2)
            early++;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Under a sanitizer the emerge thread is so slow that many more neighbours are made (and sent) while a
    // shell-1 block is still being generated; the order is only checked at full speed.
    EXPECT_LT(early, 98u / 4) << early << " blocks of shell 2 came before the last of shell 1";
#endif

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    std::set<std::string> stored = blockFiles(server.mapDir());
    EXPECT_GE(stored.size(), 125u);

    // Started again on the same directory: the same blocks, from disk, nothing generated.
    ASSERT_TRUE(server.start()) << server.output();
    auto restarted = std::chrono::steady_clock::now();
    Stream second = receive(address);
    std::cout << "after the restart: " << second.data.size() << " blocks in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() << " s"
              << std::endl;
    EXPECT_EQ(second.center, first.center);
    EXPECT_EQ(second.first_arrivals.front(), second.center);
    // What comes is what the first run stored (a block may have changed on the server after the first client
    // left, e.g. relit by the generation of a neighbour, so the stored data is the reference).
    for (const auto &i : first.data)
        EXPECT_EQ(second.data.count(i.first), 1u) << "not sent after the restart: " << i.first;
    ASSERT_EQ(second.data.size(), first.data.size());
    for (const auto &i : second.data) {
        EXPECT_EQ(first.data.count(i.first), 1u) << i.first;
        char sector[16], block[8];
        snprintf(sector, sizeof(sector), "%.4x%.4x", (u16)i.first.X, (u16)i.first.Z);
        snprintf(block, sizeof(block), "%.4x", (u16)i.first.Y);
        std::string stored_file = readFile(server.mapDir() + "/sectors/" + sector + "/" + block);
        ASSERT_GT(stored_file.size(), 1u) << i.first;
        EXPECT_EQ(stored_file.substr(1, i.second.size()), i.second) << i.first;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    EXPECT_EQ(blockFiles(server.mapDir()), stored);
}
