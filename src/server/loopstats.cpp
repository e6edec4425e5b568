/*
 * Keeps the latest step timings in two ring buffers and condenses them into a snapshot when asked.
 * SampleWindow has no lock of its own; LoopStats guards both windows and the datagram counts with
 * one mutex, so a snapshot is consistent. Both windows grow together in addStep, which is why the
 * count of one serves for both.
 */
#include "server/loopstats.h"

#include <algorithm>
#include <cmath>

void SampleWindow::add(f32 ms) {
    if (m_capacity == 0)
        return;
    // The window first grows to its capacity, then the oldest sample is overwritten. With capacity
    // 3, the fourth sample replaces index 0 and the fifth index 1.
    if (m_samples.size() < m_capacity) {
        m_samples.push_back(ms);
        return;
    }
    m_samples[m_next] = ms;
    m_next = (m_next + 1) % m_capacity;
}

f32 SampleWindow::quantile(f32 q) const {
    if (m_samples.empty())
        return 0;
    // Selection reorders its input, and m_samples must keep its order for add to find the oldest
    // sample, so a copy is used.
    std::vector<f32> sorted(m_samples);
    // Nearest rank, counted from 1: 5 samples at q 0.5 give 2.5, rounded up to rank 3, index 2.
    // Rank 0 (q of 0) takes the smallest sample.
    size_t rank = (size_t)std::ceil(std::min(std::max(q, 0.0f), 1.0f) * sorted.size());
    size_t i = rank == 0 ? 0 : rank - 1;
    std::nth_element(sorted.begin(), sorted.begin() + i, sorted.end());
    return sorted[i];
}

f32 SampleWindow::max() const {
    return m_samples.empty() ? 0 : *std::max_element(m_samples.begin(), m_samples.end());
}

std::ostream &operator<<(std::ostream &os, const LoopStatsSnapshot &s) {
    return os << "steps=" << s.steps << " interval p50/p99/max=" << s.step_interval_p50 << "/"
              << s.step_interval_p99 << "/" << s.step_interval_max
              << " ms step p50/p99/max=" << s.step_time_p50 << "/" << s.step_time_p99 << "/"
              << s.step_time_max << " ms datagrams received=" << s.datagrams_received
              << " invalid=" << s.datagrams_invalid << " resent=" << s.reliables_resent;
}

LoopStats::LoopStats(size_t window_size) : m_intervals(window_size), m_step_times(window_size) {}

void LoopStats::addStep(f32 interval_ms, f32 step_ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_intervals.add(interval_ms);
    m_step_times.add(step_ms);
}

void LoopStats::setDatagramCounts(u64 received, u64 invalid, u64 resent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // These are running totals, so they replace the old values instead of being added.
    m_received = received;
    m_invalid = invalid;
    m_resent = resent;
}

LoopStatsSnapshot LoopStats::snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LoopStatsSnapshot s;
    // This stops growing once the window is full; it is not the number of steps since the start.
    s.steps = m_intervals.count();
    s.step_interval_p50 = m_intervals.quantile(0.5f);
    s.step_interval_p99 = m_intervals.quantile(0.99f);
    s.step_interval_max = m_intervals.max();
    s.step_time_p50 = m_step_times.quantile(0.5f);
    s.step_time_p99 = m_step_times.quantile(0.99f);
    s.step_time_max = m_step_times.max();
    s.datagrams_received = m_received;
    s.datagrams_invalid = m_invalid;
    s.reliables_resent = m_resent;
    return s;
}
