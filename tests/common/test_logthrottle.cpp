#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "common/logthrottle.h"

namespace {

// A throttle of 3 lines per 1000 ms on a clock the test moves.
struct Throttled {
    u64 now = 5000;
    LogThrottle throttle{3, 1000, [this] { return now; }};
    std::ostringstream out;

    // Offers one line of kind; what was written (summary and line) since the last call.
    std::string line(const char *kind) {
        out.str("");
        if (throttle.allow(kind, out))
            out << kind << " line\n";
        return out.str();
    }
};

// Leaves the time stamp out of a summary line.
std::string untimed(const std::string &s) {
    size_t colon = s.find(": ");
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

} // namespace

TEST(LogThrottle, FirstLinesPassThenOneSummaryPerInterval) {
    Throttled t;
    // Each step: time advanced before the line, the kind, and what reaches the stream (time stamp left out
    // of summaries).
    const struct {
        u64 advance;
        const char *kind;
        const char *written;
    } steps[] = {
        {0, "a", "a line\n"},
        {0, "a", "a line\n"},
        {999, "a", "a line\n"},
        {0, "a", ""},
        {0, "a", ""},
        {0, "b", "b line\n"}, // kinds are counted apart
        {1, "a", "a: 2 similar lines suppressed\na line\n"},
        {0, "a", "a line\n"},
        {0, "a", "a line\n"},
        {0, "a", ""},
        {5000, "a", "a: 1 similar lines suppressed\na line\n"},
        {1000, "a", "a line\n"}, // nothing was left out, so no summary
    };
    int i = 0;
    for (const auto &s : steps) {
        t.now += s.advance;
        std::string written = t.line(s.kind);
        size_t summary_end = written.find("suppressed\n");
        if (summary_end != std::string::npos)
            written = untimed(written);
        EXPECT_EQ(written, s.written) << "step " << i;
        i++;
    }
}

TEST(LogThrottle, SummaryLineHasTimeStampKindAndCount) {
    Throttled t;
    for (int i = 0; i < 10; i++)
        t.line("Receive(): Peer not found");
    t.now += 1000;
    std::string written = t.line("Receive(): Peer not found");
    // "HH:MM:SS: Receive(): Peer not found: 7 similar lines suppressed"
    ASSERT_GT(written.size(), 10u);
    EXPECT_EQ(written[2], ':');
    EXPECT_EQ(written[5], ':');
    EXPECT_EQ(written.substr(8), ": Receive(): Peer not found: 7 similar lines suppressed\n"
                                 "Receive(): Peer not found line\n");
}

TEST(LogThrottle, FlushWritesDueSummariesToTheKindsStream) {
    Throttled t;
    std::ostringstream other;
    for (int i = 0; i < 5; i++)
        if (t.throttle.allow("x", other))
            other << "x line\n";
    for (int i = 0; i < 3; i++)
        t.line("y"); // none left out
    t.throttle.flush();
    EXPECT_EQ(other.str(), "x line\nx line\nx line\n") << "not due before the interval is over";
    t.now += 1000;
    t.throttle.flush();
    EXPECT_EQ(untimed(other.str().substr(21)), "x: 2 similar lines suppressed\n");
    EXPECT_EQ(t.out.str(), "y line\n");
    // The summary opened a new interval: lines pass again, and the count is not written twice.
    other.str("");
    t.throttle.flush();
    EXPECT_TRUE(t.throttle.allow("x", other));
    EXPECT_EQ(other.str(), "");
}

TEST(LogThrottle, OwnLimitPerCallSite) {
    Throttled t;
    int passed = 0;
    for (int i = 0; i < 100; i++)
        passed += t.throttle.allow("chat", t.out, 50);
    EXPECT_EQ(passed, 50);
    // 0 is the throttle's own limit.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(t.throttle.allow("other", t.out, 0));
    EXPECT_FALSE(t.throttle.allow("other", t.out, 0));
}

TEST(LogThrottle, ResetForgetsCounts) {
    Throttled t;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(t.throttle.allow("k", t.out));
    EXPECT_FALSE(t.throttle.allow("k", t.out));
    t.throttle.reset();
    EXPECT_TRUE(t.throttle.allow("k", t.out));
}

// However many lines come, per kind and interval at most the limit pass, and every other line is counted
// in exactly one summary; from several threads at once.
TEST(LogThrottle, BoundHoldsAcrossThreads) {
    std::atomic<u64> now(0);
    LogThrottle throttle(10, 100, [&] { return now.load(); });
    const int THREADS = 4, LINES = 20000;
    std::atomic<u64> passed(0);
    std::vector<std::ostringstream> outs(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; i++) {
                if (i % 1000 == 999)
                    now += 50;
                passed += throttle.allow(t % 2 ? "odd" : "even", outs[t]);
            }
        });
    for (std::thread &th : threads)
        th.join();
    now += 1000;
    std::ostringstream last;
    throttle.allow("odd", last);
    throttle.allow("even", last);
    u64 suppressed = 0;
    for (auto *o : {&outs[0], &outs[1], &outs[2], &outs[3], &last}) {
        std::istringstream is(o->str());
        std::string line;
        while (std::getline(is, line)) {
            size_t at = line.find(" similar lines suppressed");
            ASSERT_NE(at, std::string::npos) << line;
            size_t start = line.rfind(": ", at);
            suppressed += std::stoull(line.substr(start + 2, at - start - 2));
        }
    }
    // 80 clock steps of 50 ms: at most one interval per 100 ms and kind, 10 lines each.
    u64 intervals = THREADS * LINES / 1000 * 50 / 100 + 1;
    EXPECT_LE(passed.load(), 2 * intervals * 10);
    EXPECT_EQ(passed.load() + suppressed, (u64)THREADS * LINES);
}
