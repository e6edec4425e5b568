// The figures the server keeps for its operators: counters of what it did, gauges sampled about once a
// second, and distributions of durations. The metrics endpoint and the admin console read them.
// Thread safety: every figure is an atomic. The server and emerge threads write them without a lock and any
// thread reads them without one (in particular without the world lock); a reader may see one figure a
// moment older than another.
#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

// Counts of durations (in seconds) by fixed upper bounds, and their sum.
class DurationHistogram {
public:
    static const int BOUND_COUNT = 15;
    // The upper bounds in seconds, ascending; a last bucket without a bound takes the rest.
    static const double BOUNDS[BOUND_COUNT];

    void observe(double seconds);
    // Observations in bucket i alone (not cumulative); i == BOUND_COUNT is the bucket above the last bound.
    u64 bucketCount(int i) const { return m_buckets[i].load(std::memory_order_relaxed); }
    double sum() const { return (double)m_sum_ns.load(std::memory_order_relaxed) * 1e-9; }

private:
    std::atomic<u64> m_buckets[BOUND_COUNT + 1] = {};
    std::atomic<u64> m_sum_ns{0};
};

struct ServerStats {
    // Gauges, sampled by the server thread (Server::sampleStats).
    std::atomic<u32> players{0}; // clients that completed the handshake
    std::atomic<u32> peers{0};   // every client record, joined or not
    std::atomic<u32> sectors_loaded{0};
    std::atomic<u32> blocks_loaded{0};
    std::atomic<u32> emerge_queue_length{0};
    std::atomic<u32> time_of_day{0};      // 0 up to 24000
    std::atomic<u64> uptime_ms{0};        // world time since start
    std::atomic<u64> blocks_generated{0}; // copied from the map

    // Counters.
    std::atomic<u64> blocks_sent{0};
    std::atomic<u64> messages_dropped{0}; // received messages that could not be handled
    std::atomic<u64> peers_timed_out{0};
    std::atomic<u64> save_passes{0};
    std::atomic<u64> save_failures{0};
    std::atomic<u64> joins_refused{0};

    DurationHistogram save_duration;
    DurationHistogram step_interval; // between the starts of consecutive world steps
    DurationHistogram step_duration; // of each AsyncRunStep call

    // A world step starts now (server thread only): observes the interval since the previous one.
    void noteWorldStep();
    // A save pass that began at start ended; failed tells whether it raised.
    void noteSavePass(std::chrono::steady_clock::time_point start, bool failed);

private:
    std::chrono::steady_clock::time_point m_last_world_step{};
    bool m_had_world_step = false;
};

// Observes the time from its construction to its destruction in a histogram.
class ScopedDuration {
public:
    explicit ScopedDuration(DurationHistogram &histogram)
        : m_histogram(histogram), m_start(std::chrono::steady_clock::now()) {}
    ~ScopedDuration();
    ScopedDuration(const ScopedDuration &) = delete;
    ScopedDuration &operator=(const ScopedDuration &) = delete;

private:
    DurationHistogram &m_histogram;
    std::chrono::steady_clock::time_point m_start;
};
