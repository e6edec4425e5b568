#include "common/logthrottle.h"

#include <chrono>
#include <sstream>
#include <vector>

#include "common/utility.h"

namespace {

u64 steadyMs() {
    return (u64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Summary {
    std::ostream *out;
    std::string line;
};

std::string summaryLine(const std::string &kind, u64 suppressed) {
    std::ostringstream line;
    line << getTimestamp() << ": " << kind << ": " << suppressed << " similar lines suppressed\n";
    return line.str();
}

// One write per line, so that text of other threads cannot land inside it.
void writeSummaries(const std::vector<Summary> &summaries) {
    for (const Summary &s : summaries)
        *s.out << s.line << std::flush;
}

} // namespace

LogThrottle::LogThrottle(u32 lines_per_interval, u32 interval_ms, std::function<u64()> clock)
    : m_lines_per_interval(lines_per_interval), m_interval_ms(interval_ms), m_clock(std::move(clock)) {}

u64 LogThrottle::now() const {
    return m_clock ? m_clock() : steadyMs();
}

bool LogThrottle::allow(const char *kind, std::ostream &out, u32 lines) {
    std::vector<Summary> summaries;
    bool allowed;
    {
        // Read under the lock, so that the times one kind sees never go back.
        std::lock_guard<std::mutex> lock(m_mutex);
        u64 t = now();
        auto found = m_kinds.find(kind);
        if (found == m_kinds.end()) {
            found = m_kinds.emplace(kind, Kind()).first;
            found->second.interval_start = t;
        }
        Kind &k = found->second;
        if (t - k.interval_start >= m_interval_ms) {
            // To this caller's stream: the one of an earlier caller may be another thread's.
            if (k.suppressed > 0)
                summaries.push_back(Summary{&out, summaryLine(found->first, k.suppressed)});
            k.interval_start = t;
            k.written = 0;
            k.suppressed = 0;
        }
        k.out = &out;
        allowed = k.written < (lines != 0 ? lines : m_lines_per_interval);
        if (allowed)
            k.written++;
        else
            k.suppressed++;
    }
    writeSummaries(summaries);
    return allowed;
}

void LogThrottle::flush() {
    std::vector<Summary> summaries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        u64 t = now();
        for (auto &i : m_kinds) {
            Kind &k = i.second;
            if (k.suppressed == 0 || t - k.interval_start < m_interval_ms)
                continue;
            summaries.push_back(Summary{k.out, summaryLine(i.first, k.suppressed)});
            // A new interval begins with the summary: the next lines are written again.
            k.interval_start = t;
            k.written = 0;
            k.suppressed = 0;
        }
    }
    writeSummaries(summaries);
}

void LogThrottle::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kinds.clear();
}

LogThrottle g_log_throttle __attribute__((init_priority(101)));
