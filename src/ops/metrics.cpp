/*
 * Turns the counters of the server and the transport into one text page. formatMetrics makes a
 * fresh Exposition for each call, which appends to a string stream, so no state is shared between
 * calls. Each metric's header lines go out before its samples. The values are loaded one after
 * another while the server may be changing them, so a page is not a snapshot of a single instant.
 */
#include "ops/metrics.h"

#include <cstdio>
#include <sstream>

#include "common/version.h"
#include "world/mapnode.h"

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to this source.
const char *const CUBEYARD_BUILD_VERSION = CUBEYARD_VERSION;

namespace {

class Exposition {
public:
    // Name and help are written as they are, so a help text must hold no line break or backslash,
    // which the format would need escaped.
    void header(const char *name, const char *type, const char *help) {
        m_os << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    void gauge(const char *name, const char *help, u64 value) {
        header(name, "gauge", help);
        m_os << name << " " << value << "\n";
    }
    void gaugeSeconds(const char *name, const char *help, double value) {
        header(name, "gauge", help);
        m_os << name << " " << number(value) << "\n";
    }
    void counter(const char *name, const char *help, u64 value) {
        header(name, "counter", help);
        m_os << name << " " << value << "\n";
    }
    // Buckets are cumulative and the count is the last of them, so the three always agree.
    void histogram(const char *name, const char *help, const DurationHistogram &h) {
        header(name, "histogram", help);
        u64 cumulative = 0;
        // There is one bucket more than there are bounds: the last, at index BOUND_COUNT, takes
        // what exceeds every bound and is labelled +Inf. Bucket counts of 3, 2 and 1 come out as
        // 3, 5 and 6, and _count is then 6.
        for (int i = 0; i <= DurationHistogram::BOUND_COUNT; i++) {
            cumulative += h.bucketCount(i);
            std::string le =
                i < DurationHistogram::BOUND_COUNT ? bound(DurationHistogram::BOUNDS[i]) : "+Inf";
            m_os << name << "_bucket{le=\"" << le << "\"} " << cumulative << "\n";
        }
        m_os << name << "_sum " << number(h.sum()) << "\n";
        m_os << name << "_count " << cumulative << "\n";
    }
    std::ostringstream &os() { return m_os; }

private:
    // Nine significant digits keep milliseconds in long times: 1234.567 is written whole, where a
    // stream's default of six would give 1234.57.
    static std::string number(double v) {
        char buf[40];
        snprintf(buf, sizeof(buf), "%.9g", v);
        return buf;
    }
    // The short form keeps the le labels tidy, 0.005 as "0.005". A label is part of a series'
    // identity, so changing this format would start new series.
    static std::string bound(double v) {
        char buf[40];
        snprintf(buf, sizeof(buf), "%g", v);
        return buf;
    }
    std::ostringstream m_os;
};

// Relaxed loads suffice because each figure stands alone: no other data is read on the strength of
// its value. Both overloads widen to u64, so gauge and counter need only one value type.
u64 get(const std::atomic<u64> &v) {
    return v.load(std::memory_order_relaxed);
}
u64 get(const std::atomic<u32> &v) {
    return v.load(std::memory_order_relaxed);
}

} // namespace

std::string formatMetrics(const ServerStats &s, const con::TransportStats &t) {
    Exposition e;
    e.header("cubeyard_build_info", "gauge", "Always 1; the labels name the build.");
    // Written straight to the stream because gauge has no way to add labels. The cast to int makes
    // the format version print as a number even if its type is a byte, which a stream would write
    // as a character.
    e.os() << "cubeyard_build_info{version=\"" << CUBEYARD_BUILD_VERSION << "\",ser_fmt_ver_highest=\""
           << (int)SER_FMT_VER_HIGHEST << "\"} 1\n";
    // Dividing by a double keeps the fraction: 1500 ms becomes 1.5.
    e.gaugeSeconds("cubeyard_uptime_seconds", "World time since the server started.",
                   (double)get(s.uptime_ms) / 1000.0);
    e.gauge("cubeyard_time_of_day", "Time of day in units of 1/24000 day.", get(s.time_of_day));

    e.gauge("cubeyard_players", "Clients that completed the handshake.", get(s.players));
    e.gauge("cubeyard_peers", "Client records, joined or not yet.", get(s.peers));
    // A counter may only grow while the server runs, since a scraper takes a fall for a restart;
    // figures that can go down, such as the players, are gauges.
    e.counter("cubeyard_peers_timed_out_total", "Peers dropped for silence or unacknowledged data.",
              get(s.peers_timed_out));
    e.counter("cubeyard_joins_refused_total", "Joins refused by a ban or max_players.", get(s.joins_refused));

    e.gauge("cubeyard_sectors_loaded", "Sectors in memory.", get(s.sectors_loaded));
    e.gauge("cubeyard_blocks_loaded", "Blocks in memory.", get(s.blocks_loaded));
    e.gauge("cubeyard_emerge_queue_length", "Blocks waiting to be loaded or generated.",
            get(s.emerge_queue_length));
    e.counter("cubeyard_blocks_generated_total", "Blocks made by terrain generation.",
              get(s.blocks_generated));
    e.counter("cubeyard_blocks_sent_total", "Blocks sent to clients.", get(s.blocks_sent));

    e.counter("cubeyard_network_sent_bytes_total", "Bytes of datagrams sent.", get(t.bytes_sent));
    e.counter("cubeyard_network_received_bytes_total", "Bytes of datagrams received.", get(t.bytes_received));
    e.counter("cubeyard_network_sent_datagrams_total", "Datagrams sent.", get(t.datagrams_sent));
    e.counter("cubeyard_network_received_datagrams_total", "Datagrams received.", get(t.datagrams_received));
    e.counter("cubeyard_network_invalid_datagrams_total", "Received datagrams dropped as invalid.",
              get(t.datagrams_invalid));
    e.counter("cubeyard_dropped_messages_total",
              "Received messages dropped because they could not be handled.", get(s.messages_dropped));
    e.counter("cubeyard_network_resends_total",
              "Reliable packets sent again, after their time-out or once later ones were acknowledged.",
              get(t.resends));

    e.counter("cubeyard_save_passes_total", "Save passes that succeeded.", get(s.save_passes));
    e.counter("cubeyard_save_failures_total", "Save passes that failed.", get(s.save_failures));
    e.histogram("cubeyard_save_duration_seconds", "Duration of save passes.", s.save_duration);
    e.histogram("cubeyard_step_interval_seconds", "Interval between the starts of world steps.",
                s.step_interval);
    e.histogram("cubeyard_async_run_step_duration_seconds", "Duration of each AsyncRunStep.",
                s.step_duration);
    return e.os().str();
}
