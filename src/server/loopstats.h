// The server loop's own statistics: the interval between world steps and the time of each stepping
// AsyncRunStep over a sliding window, and the transport's datagram counts, in one place for the log, the
// bench and whatever else reads them. Written by the server thread, read from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <vector>

#include "common/types.h"

// The most recent samples of one quantity (milliseconds), with their percentiles.
class SampleWindow {
public:
    explicit SampleWindow(size_t capacity) : m_capacity(capacity) {}
    void add(f32 ms);
    size_t count() const { return m_samples.size(); }
    // The q-quantile (0..1, nearest rank) of the window; 0 for an empty window.
    f32 quantile(f32 q) const;
    f32 max() const;

private:
    size_t m_capacity;
    size_t m_next = 0;
    std::vector<f32> m_samples;
};

struct LoopStatsSnapshot {
    size_t steps = 0; // samples in the windows
    f32 step_interval_p50 = 0, step_interval_p99 = 0, step_interval_max = 0;
    f32 step_time_p50 = 0, step_time_p99 = 0, step_time_max = 0;
    u64 datagrams_received = 0;
    u64 datagrams_invalid = 0;
    u64 reliables_resent = 0;
};

// "steps=... interval p50/p99/max=... ms step p50/p99/max=... ms datagrams received=... invalid=...
// resent=..."
std::ostream &operator<<(std::ostream &os, const LoopStatsSnapshot &s);

class LoopStats {
public:
    // The windows hold the latest window_size steps.
    explicit LoopStats(size_t window_size = LOOP_STATS_WINDOW);

    // A world step began interval_ms after the previous one and its AsyncRunStep took step_ms.
    void addStep(f32 interval_ms, f32 step_ms);
    // The transport's totals so far.
    void setDatagramCounts(u64 received, u64 invalid, u64 resent);

    LoopStatsSnapshot snapshot();

    static const size_t LOOP_STATS_WINDOW = 2000;

private:
    std::mutex m_mutex;
    SampleWindow m_intervals;
    SampleWindow m_step_times;
    u64 m_received = 0, m_invalid = 0, m_resent = 0;
};
