// The loop statistics: the sliding windows and their percentiles, and a server that fills them.
#include <gtest/gtest.h>

#include <sstream>

#include "server/loopstats.h"
#include "server_fixture.h"

TEST(LoopStats, WindowsKeepTheLatestSamplesAndTheirPercentiles) {
    struct Case {
        size_t capacity;
        std::vector<f32> samples;
        f32 p50, p99, max;
    };
    const Case cases[] = {
        {4, {}, 0, 0, 0},
        {4, {7}, 7, 7, 7},
        {10, {5, 1, 4, 2, 3}, 3, 5, 5},
        // Only the last three stay: 100 has left the window.
        {3, {100, 1, 2, 3}, 2, 3, 3},
    };
    for (const Case &c : cases) {
        SampleWindow w(c.capacity);
        for (f32 s : c.samples)
            w.add(s);
        EXPECT_EQ(w.count(), std::min(c.capacity, c.samples.size()));
        EXPECT_EQ(w.quantile(0.5f), c.p50) << c.samples.size();
        EXPECT_EQ(w.quantile(0.99f), c.p99) << c.samples.size();
        EXPECT_EQ(w.max(), c.max) << c.samples.size();
    }
    // p99 of 1..1000 is the 990th.
    SampleWindow w(2000);
    for (int i = 1; i <= 1000; i++)
        w.add((f32)i);
    EXPECT_EQ(w.quantile(0.99f), 990.0f);
}

TEST(LoopStats, SnapshotCarriesBothWindowsAndTheCounts) {
    LoopStats stats(8);
    stats.addStep(30, 2);
    stats.addStep(50, 4);
    stats.setDatagramCounts(10, 2, 3);
    LoopStatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.steps, 2u);
    EXPECT_EQ(s.step_interval_max, 50);
    EXPECT_EQ(s.step_time_p50, 2);
    EXPECT_EQ(s.datagrams_received, 10u);
    EXPECT_EQ(s.datagrams_invalid, 2u);
    EXPECT_EQ(s.reliables_resent, 3u);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(),
              "steps=2 interval p50/p99/max=30/50/50 ms step p50/p99/max=2/4/4 ms datagrams received=10 "
              "invalid=2 resent=3");
}

TEST_F(ServerTest, StepsAndDatagramsAreCounted) {
    BotClient &alice = joinClient("alice");
    // One datagram with a wrong protocol id.
    const u8 junk[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    alice.connection().getSocket().Send(server_address, junk, sizeof(junk));
    exchange();
    for (int i = 0; i < 3; i++) {
        server().step(0.05f);
        server().AsyncRunStep();
    }
    LoopStatsSnapshot s = server().getLoopStats();
    // The first step has no interval before it.
    EXPECT_EQ(s.steps, 2u);
    EXPECT_GT(s.datagrams_received, 3u);
    EXPECT_EQ(s.datagrams_invalid, 1u);
}
