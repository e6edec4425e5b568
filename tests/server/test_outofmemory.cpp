// Running out of memory in the periodic work of the server: the piece that failed is logged and dropped
// for that step, and the server goes on.
#include <gtest/gtest.h>

#include <new>

#include "play_fixture.h"
#include "support/outofmemoryblock.h"
#include "world/mapblock.h"

namespace {

class OutOfMemoryTest : public PlayTest {
protected:
    // The players' block (0,0,0) is one that can run out of memory; alice joins.
    void joinOnBlock() {
        server();
        block = new OutOfMemoryBlock(map, v3s16(0, 0, 0));
        map->emergeSector(v2s16(0, 0))->insertBlock(block);
        a = &joinClient("alice");
    }
    void setNode(v3s16 p, MapNode n) { map->setNode(p, n); }
    bool stepRuns(float dtime) {
        server().step(dtime);
        try {
            server().AsyncRunStep();
            return true;
        } catch (std::bad_alloc &) {
            return false;
        }
    }

    OutOfMemoryBlock *block = nullptr;
};

} // namespace

TEST_F(OutOfMemoryTest, FailingPeriodicPiecesAreLoggedAndTheServerGoesOn) {
    joinOnBlock();
    LogCapture log;
    block->reads_fail = true;
    EXPECT_TRUE(stepRuns(0.5f));
    EXPECT_NE(log.text().find("Server: Out of memory in the environment step; its work of this step is dropped"),
              std::string::npos)
        << log.text();
    block->reads_fail = false;
    EXPECT_TRUE(stepRuns(0.5f));
    EXPECT_FLOAT_EQ(server().getUptime(), 1.0f);
}

TEST_F(OutOfMemoryTest, WaterThatCouldNotBeWrittenBackFlowsLater) {
    joinOnBlock();
    // Endless water over a stone node in a stone pit; alice digs the node.
    for (s16 x = 2; x <= 4; x++)
        for (s16 y = 0; y <= 4; y++)
            for (s16 z = 2; z <= 4; z++)
                setNode(v3s16(x, y, z), MapNode(CONTENT_STONE));
    const v3s16 hole(3, 2, 3);
    setNode(hole + v3s16(0, 1, 0), MapNode(CONTENT_ENDLESS_WATER, 0, 1));
    dig(hole);
    ASSERT_EQ(map->getNode(hole).d, CONTENT_AIR);

    LogCapture log;
    block->writes_fail = true;
    EXPECT_TRUE(stepRuns(0.3f));
    EXPECT_NE(log.text().find("Server: Out of memory in water flow; the rest of this pass is dropped"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(map->getNode(hole).d, CONTENT_AIR);

    block->writes_fail = false;
    EXPECT_TRUE(stepRuns(0.3f));
    EXPECT_EQ(map->getNode(hole).d, CONTENT_ENDLESS_WATER);
}
