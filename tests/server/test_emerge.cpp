// The emerge queue and the emerge thread: merging requests, loading versus generating, the world limit, the
// thread's start and end, and the search's generate rule on a server map in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "server_fixture.h"

namespace {

const v3s16 FAR_COLUMN(20, 0, 20);

// Polls done every millisecond for at most timeout_ms.
template <typename F> bool waitFor(F done, int timeout_ms = 60000) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::map<u16, u8> peersOf(QueuedBlockEmerge *q) {
    return q == nullptr ? std::map<u16, u8>() : q->peer_ids;
}

// A server on a server map in a temporary directory, with a block of stone stored on disk at
// FAR_COLUMN + (0, 3, 0) and nothing else of that column.
class EmergeTest : public ServerTest {
protected:
    EmergeTest() {
        {
            ServerMap stored(dir.path(), HMParams(), MapParams());
            MapBlock *block = stored.emergeSector(v2s16(FAR_COLUMN.X, FAR_COLUMN.Z))
                                  ->createBlankBlock((s16)(FAR_COLUMN.Y + 3));
            for (u32 i = 0; i < MapBlock::nodecount; i++)
                block->getData()[i] = MapNode(CONTENT_STONE);
            stored.save(false);
        }
        servermap = new ServerMap(dir.path(), HMParams(), MapParams());
        custom_map = servermap;
        server();
    }
    // Queues one request and waits until the thread has taken everything.
    void emerge(u16 peer_id, v3s16 p, u8 flags) {
        server().getEmergeQueue().addBlock(peer_id, p, flags);
        server().getEmergeThread().trigger();
        drain();
    }
    void drain() {
        ASSERT_TRUE(waitFor([&] {
            return server().getEmergeQueue().size() == 0 && !server().getEmergeThread().isRunning();
        }));
    }
    // The block at p when it is in memory with node data.
    MapBlock *blockWithData(v3s16 p) {
        MapBlock *block = servermap->getBlockNoCreateNoEx(p);
        return block != nullptr && !block->isDummy() ? block : nullptr;
    }

    TempDir dir;
    ServerMap *servermap; // owned by the server
};

} // namespace

TEST(BlockEmergeQueue, MergesRequestsPerBlock) {
    BlockEmergeQueue queue;
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(queue.peerItemCount(2), 0u);

    queue.addBlock(2, v3s16(1, 2, 3), 0);
    queue.addBlock(3, v3s16(1, 2, 3), BLOCK_EMERGE_FLAG_FROMDISK); // another peer: listed in it
    queue.addBlock(4, v3s16(0, 0, 0), BLOCK_EMERGE_FLAG_FROMDISK);
    queue.addBlock(4, v3s16(0, 0, 0), 0); // the same peer again: its flags replaced
    queue.addBlock(0, v3s16(5, 5, 5), 0);
    queue.addBlock(0, v3s16(5, 5, 5), 0); // without a peer: always a request of its own
    queue.addBlock(3, v3s16(7, 7, 7), 0);
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.peerItemCount(2), 1u);
    EXPECT_EQ(queue.peerItemCount(3), 2u);
    EXPECT_EQ(queue.peerItemCount(0), 0u);

    // Oldest first; the caller owns what it takes.
    const struct {
        v3s16 pos;
        std::map<u16, u8> peers;
    } expected[] = {
        {v3s16(1, 2, 3), {{2, 0}, {3, BLOCK_EMERGE_FLAG_FROMDISK}}},
        {v3s16(0, 0, 0), {{4, 0}}},
        {v3s16(5, 5, 5), {}},
        {v3s16(5, 5, 5), {}},
    };
    for (const auto &e : expected) {
        SharedPtr<QueuedBlockEmerge> q(queue.pop());
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->pos, e.pos);
        EXPECT_EQ(peersOf(&*q), e.peers);
    }
    EXPECT_EQ(queue.peerItemCount(2), 0u);
    EXPECT_EQ(queue.peerItemCount(3), 1u);
    // The last one is deleted with the queue.
}

TEST_F(EmergeTest, LoadsOrGeneratesByTheRequestingPeersFlags) {
    const v3s16 on_disk = FAR_COLUMN + v3s16(0, 3, 0);
    ASSERT_EQ(servermap->getBlockNoCreateNoEx(on_disk), nullptr);

    // Disk only: what is stored is loaded, nothing is generated.
    emerge(2, FAR_COLUMN + v3s16(0, 2, 0), BLOCK_EMERGE_FLAG_FROMDISK);
    EXPECT_EQ(blockWithData(FAR_COLUMN + v3s16(0, 2, 0)), nullptr);
    MapBlock *loaded = blockWithData(on_disk);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getNode(v3s16(3, 4, 5)).d, CONTENT_STONE);

    // A request without peers only loads too.
    emerge(0, FAR_COLUMN + v3s16(0, 1, 0), 0);
    EXPECT_EQ(blockWithData(FAR_COLUMN + v3s16(0, 1, 0)), nullptr);

    // One peer that allows generation is enough.
    server().getEmergeQueue().addBlock(2, FAR_COLUMN, BLOCK_EMERGE_FLAG_FROMDISK);
    server().getEmergeQueue().addBlock(3, FAR_COLUMN, 0);
    server().getEmergeThread().trigger();
    drain();
    EXPECT_NE(blockWithData(FAR_COLUMN), nullptr);

    // Outside the world limit the request is dropped and the thread goes on.
    emerge(2, v3s16(3000, 0, 0), 0);
    emerge(0, v3s16(0, -2000, 0), 0);
    EXPECT_EQ(servermap->getBlockNoCreateNoEx(v3s16(3000, 0, 0)), nullptr);
    emerge(2, FAR_COLUMN + v3s16(0, -1, 0), 0);
    EXPECT_NE(blockWithData(FAR_COLUMN + v3s16(0, -1, 0)), nullptr);
}

TEST_F(EmergeTest, EmergedBlocksAreMarkedNotSentForEveryClient) {
    BotClient &a = joinClient("a");
    BotClient &b = joinClient("b");
    RemoteClient *ra = server().getClientNoEx(peerIdOf(a));
    RemoteClient *rb = server().getClientNoEx(peerIdOf(b));
    // Both know the block as sent; b did not ask for it.
    for (RemoteClient *r : {ra, rb}) {
        r->SentBlock(FAR_COLUMN);
        r->GotBlock(FAR_COLUMN);
        EXPECT_EQ(r->blocksSentCount(), 1u);
    }
    emerge(peerIdOf(a), FAR_COLUMN, 0);
    for (RemoteClient *r : {ra, rb})
        EXPECT_EQ(r->blocksSentCount(), 0u);
}

TEST_F(EmergeTest, RequestsQueuedWhileTheThreadEndsAreTaken) {
    // Each request is queued right as the thread is likely to find the queue empty and end: none is left
    // waiting for a later trigger.
    for (s16 i = 0; i < 300; i++) {
        server().getEmergeQueue().addBlock(0, v3s16(3000, i, 0), 0);
        server().getEmergeThread().trigger();
        if (i % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    }
    ASSERT_TRUE(waitFor([&] { return server().getEmergeQueue().size() == 0; }, 5000));
    EXPECT_TRUE(waitFor([&] { return !server().getEmergeThread().isRunning(); }));
}

TEST_F(EmergeTest, SearchLoadsButDoesNotGenerateFarAboveOrBelow) {
    // Shell 3 of the player's block with a generate distance of 4: only |dY| <= 2 may be generated.
    g_settings.set("max_block_send_distance", "3");
    g_settings.set("max_block_generate_distance", "4");
    const v3s16 center = FAR_COLUMN;
    // Everything in reach but the player's column is in memory already, as air.
    for (s16 z = -3; z <= 3; z++)
        for (s16 x = -3; x <= 3; x++)
            if (x != 0 || z != 0)
                for (s16 y = -3; y <= 3; y++)
                    servermap->emergeSector(v2s16(center.X + x, center.Z + z))
                        ->createBlankBlock(center.Y + y);

    BotClient &c = joinClient("alice");
    v3f pos = intToFloat(center * MAP_BLOCKSIZE + v3s16(8, 8, 8));
    c.send(makeToServerPlayerState(pos, v3f(), 0, 0));
    exchange();

    const v3s16 stored = center + v3s16(0, 3, 0);
    const v3s16 below = center + v3s16(0, -3, 0);
    ASSERT_TRUE(waitFor([&] {
        server().AsyncRunStep();
        exchange();
        for (s16 y = -2; y <= 3; y++)
            if (c.blocks.count(center + v3s16(0, y, 0)) == 0)
                return false;
        return c.blocks.size() == 7 * 7 * 7 - 1;
    })) << c.blocks.size();
    EXPECT_EQ(c.blocks.count(below), 0u);
    EXPECT_EQ(blockWithData(below), nullptr);
    ASSERT_NE(blockWithData(stored), nullptr);
    EXPECT_EQ(blockWithData(stored)->getNode(v3s16(0, 0, 0)).d, CONTENT_STONE);
    drain();
}

// Every request the thread finishes, whatever became of its block, tells the host, which wakes the server
// thread: a client's walk that waits for the request goes on at once.
class EmergeThreadTest : public SettingsTest {};

TEST_F(EmergeThreadTest, TellsTheHostOfEveryFinishedRequest) {
    struct Host : EmergeHost {
        explicit Host(const std::string &dir) : map(dir, HMParams(), MapParams()) {}
        std::mutex &worldMutex() override { return world; }
        std::mutex &filesMutex() override { return files; }
        ServerMap *emergingMap() override { return &map; }
        void settleWaterPressure(MapBlock *, std::map<v3s16, MapBlock *> &) override {}
        void markBlocksNotSent(const std::map<v3s16, MapBlock *> &) override {}
        void emergeDone() override { done++; }
        std::mutex world, files;
        ServerMap map;
        std::atomic<int> done{0};
    };
    TempDir dir;
    Host host(dir.path());
    BlockEmergeQueue queue;
    EmergeThread thread(queue, host);
    queue.addBlock(2, FAR_COLUMN, BLOCK_EMERGE_FLAG_FROMDISK); // not on disk: found missing
    queue.addBlock(2, FAR_COLUMN + v3s16(0, 1, 0), 0);        // generated
    queue.addBlock(2, v3s16(3000, 0, 0), 0);                  // outside the world: dropped
    thread.trigger();
    EXPECT_TRUE(waitFor([&] { return host.done == 3; }));
    thread.setRun(false);
    thread.wait();
    EXPECT_EQ(host.done, 3);
}
