// Resident memory per loaded block: a client's view of a new world is emerged as the emerge thread does it
// (a large area around the spawn), and the growth of VmRSS is divided by the number of blocks in memory.
// Then the area is saved, unloaded and loaded again a few times: the resident size after each load must
// not grow from cycle to cycle. The files stay in memory (saved once, then replaced by same-sized ones).
//
// The same end to end: the real server executable on a loopback port streams a large area to a bot; its
// VmRSS (from /proc) is set against the blocks it holds (its status answer on the control socket). Then the
// bot leaves, the server saves and unloads the area, and the bot comes back for it, a few times over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "botclient/botclient.h"
#include "e2e/server_process.h"
#include "support/emergework.h"
#include "support/testutil.h"
#include "world/mapsector.h"

namespace {

const s16 GEN_DISTANCE = 8; // 17 x 17 x 9 blocks around the spawn
const int CYCLES = 4;
const double GOAL_KB_PER_BLOCK = 13.0;

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

size_t blocksInMemory(ServerMap &map, v3s16 center, s16 reach) {
    size_t n = 0;
    for (s16 z = center.Z - reach; z <= center.Z + reach; z++)
        for (s16 x = center.X - reach; x <= center.X + reach; x++) {
            MapSector *sector = map.getSectorNoGenerateNoEx(v2s16(x, z));
            if (sector == nullptr)
                continue;
            std::list<MapBlock *> blocks;
            sector->getBlocks(blocks);
            for (MapBlock *b : blocks)
                n += !b->isDummy();
        }
    return n;
}

void BM_ResidentPerBlock(benchmark::State &state) {
    for (auto _ : state) {
        TempDir dir;
        std::unique_ptr<ServerMap> map = makeSeededMap(dir.path(), 1);
        v3s16 center = spawnBlock(*map);
        std::vector<v3s16> order = requestOrder(center, GEN_DISTANCE);
        long before = rssKb();
        ActiveNodes active;
        for (v3s16 p : order) {
            std::map<v3s16, MapBlock *> modified;
            emergeLikeThread(*map, p, active, modified);
        }
        long after = rssKb();
        size_t blocks = blocksInMemory(*map, center, GEN_DISTANCE + 1);
        double per_block = (double)(after - before) / blocks;
        state.counters["blocks"] = (double)blocks;
        state.counters["kB_per_block"] = per_block;

        std::vector<long> cycle_rss;
        for (int c = 0; c < CYCLES; c++) {
            map->save(true);
            map->deleteUnusedSectors(-1.0f);
            for (v3s16 p : order) {
                std::map<v3s16, MapBlock *> changed, invalidated;
                try {
                    map->emergeBlock(p, true, changed, invalidated);
                } catch (InvalidPositionException &) {
                }
            }
            cycle_rss.push_back(rssKb());
        }
        printf("resident growth per loaded block: %.2f kB over %zu blocks (goal <= %.1f kB)\n", per_block,
               blocks, GOAL_KB_PER_BLOCK);
        printf("resident kB after generating: %ld; after each unload and load again:", after);
        for (long r : cycle_rss)
            printf(" %ld", r);
        printf(" (goal: no growth after the first)\n");
    }
}

} // namespace

// The server's answer to one control-socket command, or "" when it cannot be had.
std::string askControl(const std::string &path, const std::string &command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    std::string answer;
    if (connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0 && write(fd, command.data(), command.size()) > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, (size_t)n);
    }
    close(fd);
    return answer;
}

// The blocks the server holds, from its status answer ("..., N blocks loaded in M sectors"); -1 unknown.
long serverBlocks(const ServerProcess &server) {
    std::string status = askControl(server.mapDir() + "/control.sock", "status\n");
    size_t at = status.find(" blocks loaded in ");
    if (at == std::string::npos)
        return -1;
    size_t start = status.rfind(' ', at - 1);
    return atol(status.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// A point of the server's memory against its blocks.
struct MemoryPoint {
    long blocks = -1, rss_kb = -1;
};

// Until the first point is taken: blocks taken at a time, and the pause after them (some 150 blocks a second).
const u64 PACED_BLOCKS = 8;
const int PACED_PAUSE_MS = 40;

// Lets the bot take blocks until the server's block count has not grown for settle_ms, has fallen (the
// server began to unload the sectors nobody used for a while), or limit_ms passed; returns the highest
// count with the resident memory at that point. With first given, records there the first point at which
// the server held at least first->blocks blocks.
MemoryPoint streamUntilSettled(BotClient &bot, const ServerProcess &server, int settle_ms, int limit_ms,
                               MemoryPoint *first = nullptr) {
    auto start = std::chrono::steady_clock::now(), last_growth = start;
    MemoryPoint peak;
    peak.blocks = serverBlocks(server);
    peak.rss_kb = processMemoryKb(server.pid(), "VmRSS");
    const long first_blocks = first != nullptr ? first->blocks : -1;
    u64 received = 0;
    std::function<void(v3s16)> counted = bot.on_block;
    bot.on_block = [&](v3s16 p) {
        received++;
        if (counted)
            counted(p);
    };
    for (;;) {
        if (first != nullptr && first->rss_kb < 0) {
            // The server samples its block count once a second and streams the whole area in less: until
            // the first point is taken, take a few blocks at a time and leave the next unacknowledged for a
            // while, so that a sample falls near first->blocks.
            const u64 until = received + PACED_BLOCKS;
            bot.runUntil([&] { return received >= until; }, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(PACED_PAUSE_MS));
        } else {
            bot.runUntil([] { return false; }, 50);
        }
        long now = serverBlocks(server);
        if (first != nullptr && first->rss_kb < 0 && now >= first_blocks) {
            first->rss_kb = processMemoryKb(server.pid(), "VmRSS");
            first->blocks = now;
        }
        auto t = std::chrono::steady_clock::now();
        if (now > peak.blocks) {
            peak.blocks = now;
            peak.rss_kb = processMemoryKb(server.pid(), "VmRSS");
            last_growth = t;
        }
        if (now < peak.blocks || t - last_growth > std::chrono::milliseconds(settle_ms) ||
            t - start > std::chrono::milliseconds(limit_ms) || bot.server_gone) {
            bot.on_block = counted;
            return peak;
        }
    }
}

// Waits until the server holds at most max_blocks blocks (or limit_ms passed); returns the last count.
long waitForUnload(const ServerProcess &server, long max_blocks, int limit_ms) {
    auto start = std::chrono::steady_clock::now();
    long blocks = serverBlocks(server);
    while (blocks > max_blocks &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limit_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        blocks = serverBlocks(server);
    }
    return blocks;
}

const s16 SERVER_DISTANCE = 6; // send and generate this far: some 2,000 blocks in memory
const int SERVER_CYCLES = 3;
// The growth is counted from the point where the server holds this many blocks, so that what the first
// client costs once (its record, the emerge thread, the first allocator arenas) is not counted per block.
const long SERVER_FIRST_BLOCKS = 200;

void BM_ServerResidentPerBlock(benchmark::State &state) {
    sockets_init();
    for (auto _ : state) {
        ServerProcess server("max_block_send_distance = " + std::to_string(SERVER_DISTANCE) +
                             "\nmax_block_generate_distance = " + std::to_string(SERVER_DISTANCE) +
                             "\nmax_simultaneous_block_sends_per_client = 8\n"
                             "max_simultaneous_block_sends_server_total = 16\n"
                             "server_map_save_interval = 1\nserver_unload_unused_sectors_timeout = 2\n");
        if (!server.start() || !server.waitForOutput("Control socket at", 10000)) {
            state.SkipWithError("the server did not start");
            return;
        }
        const Address address(127, 0, 0, 1, server.port());
        long blocks_before = serverBlocks(server);
        long rss_before = processMemoryKb(server.pid(), "VmRSS");
        long blocks = 0, rss = 0;
        MemoryPoint first;
        first.blocks = SERVER_FIRST_BLOCKS;
        {
            BotClient bot;
            if (!bot.join(address, "walker", 30000)) {
                state.SkipWithError("the bot did not join");
                return;
            }
            MemoryPoint peak = streamUntilSettled(bot, server, 3000, 180000, &first);
            blocks = peak.blocks;
            rss = peak.rss_kb;
            bot.disconnect();
            bot.runUntil([] { return false; }, 50);
        }
        if (first.rss_kb < 0 || blocks <= first.blocks) {
            state.SkipWithError("the server did not load enough blocks");
            return;
        }
        double per_block = (double)(rss - first.rss_kb) / (double)(blocks - first.blocks);
        double per_block_from_start =
            (double)(rss - rss_before) / (double)std::max(1L, blocks - blocks_before);
        state.counters["blocks"] = (double)blocks;
        state.counters["kB_per_block"] = per_block;

        std::vector<long> cycle_rss, cycle_blocks;
        for (int c = 0; c < SERVER_CYCLES; c++) {
            waitForUnload(server, blocks_before, 60000);
            BotClient bot;
            if (!bot.join(address, "walker", 30000))
                break;
            MemoryPoint peak = streamUntilSettled(bot, server, 3000, 180000);
            cycle_blocks.push_back(peak.blocks);
            cycle_rss.push_back(peak.rss_kb);
            bot.disconnect();
            bot.runUntil([] { return false; }, 50);
        }
        server.stop();
        printf("server resident growth per loaded block: %.2f kB from %ld to %ld blocks (goal <= %.1f kB; "
               "%.2f kB counted from the start, %ld kB before the client came)\n",
               per_block, first.blocks, blocks, GOAL_KB_PER_BLOCK, per_block_from_start, rss_before);
        printf("server resident kB after streaming: %ld; after each unload and load again:", rss);
        for (size_t i = 0; i < cycle_rss.size(); i++)
            printf(" %ld (%ld blocks)", cycle_rss[i], cycle_blocks[i]);
        printf(" (goal: no growth after the first)\n");
    }
}

BENCHMARK(BM_ResidentPerBlock)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerResidentPerBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
