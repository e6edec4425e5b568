// A bound on how fast repeated kinds of log lines reach the log, so that no outside input can fill the disk
// through it.
//
// Each call site that outside input can reach again and again names a kind (a short stable text, usually
// the start of its line). Per kind and per interval the first lines are written as always; later ones are
// suppressed and counted. When an interval with suppressed lines is over, one line
// "<time>: <kind>: <n> similar lines suppressed" goes to the stream of that kind, before its next line or
// at the next flush(), whichever comes first.
//
// Thread safety: every member may be called from any thread; m_mutex is a leaf lock that is never held
// while writing to a stream.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "common/types.h"

class LogThrottle {
public:
    // Lines of one kind written per interval before the rest of that interval is suppressed.
    static const u32 LINES_PER_INTERVAL = 10;
    static const u32 INTERVAL_MS = 10000;
    // Chat lines per interval: players talk faster than anything else is logged.
    static const u32 CHAT_LINES_PER_INTERVAL = 50;

    // clock gives monotonic milliseconds; the default is the steady clock.
    explicit LogThrottle(u32 lines_per_interval = LINES_PER_INTERVAL, u32 interval_ms = INTERVAL_MS,
                         std::function<u64()> clock = nullptr);

    // True when a line of kind may be written to out now; false when it is to be left out (it is counted).
    // Writes the summary of an interval of kind that is over first. lines, when not 0, replaces the
    // throttle's number of lines per interval for this kind (for lines that ordinary play writes often).
    bool allow(const char *kind, std::ostream &out, u32 lines = 0);
    // Writes the summary of every kind whose interval is over and that suppressed lines in it.
    void flush();
    // Forgets every kind and count (for tests that look at log lines one after another).
    void reset();

private:
    struct Kind {
        u64 interval_start = 0;
        u32 written = 0;
        u64 suppressed = 0;
        std::ostream *out = nullptr;
    };
    u64 now() const;

    u32 m_lines_per_interval;
    u32 m_interval_ms;
    std::function<u64()> m_clock;
    std::mutex m_mutex;                               // guards m_kinds
    std::map<std::string, Kind, std::less<>> m_kinds; // at most one entry per call site
};

// The throttle every server module logs through.
extern LogThrottle g_log_throttle;

// The usual form at a call site: if (log_allowed("Receive(): Peer not found", derr_con)) derr_con << ...
inline bool log_allowed(const char *kind, std::ostream &out, u32 lines = 0) {
    return g_log_throttle.allow(kind, out, lines);
}
