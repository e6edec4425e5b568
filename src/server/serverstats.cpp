/*
 * Turns steady-clock intervals into histogram counts: the step and save notes and ScopedDuration's
 * destructor all end in observe, which adds with relaxed atomics and so needs no lock.
 */
#include "server/serverstats.h"

#include <cmath>

const double DurationHistogram::BOUNDS[DurationHistogram::BOUND_COUNT] = {
    0.001, 0.005, 0.01, 0.02, 0.03, 0.04, 0.05, 0.075, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};

void DurationHistogram::observe(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(seconds >= 0))
        seconds = 0;
    // A duration equal to a bound belongs to that bound: 0.01 goes to bucket 2, 0.011 to bucket 3,
    // and 12 to the last one, 15.
    int i = 0;
    while (i < BOUND_COUNT && seconds > BOUNDS[i])
        i++;
    m_buckets[i].fetch_add(1, std::memory_order_relaxed);
    // Durations beyond a few centuries would overflow the nanoseconds; they count as that much.
    double ns = std::fmin(seconds * 1e9, 1e19);
    m_sum_ns.fetch_add((u64)ns, std::memory_order_relaxed);
}

void ServerStats::noteWorldStep() {
    auto now = std::chrono::steady_clock::now();
    // The first step has no predecessor, so it only sets the starting time.
    if (m_had_world_step)
        step_interval.observe(std::chrono::duration<double>(now - m_last_world_step).count());
    m_last_world_step = now;
    m_had_world_step = true;
}

void ServerStats::noteSavePass(std::chrono::steady_clock::time_point start, bool failed) {
    save_duration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (failed ? save_failures : save_passes).fetch_add(1, std::memory_order_relaxed);
}

ScopedDuration::~ScopedDuration() {
    m_histogram.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count());
}
