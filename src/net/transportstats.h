// What a connection sent and received, counted for the operators' metrics.
// Thread safety: atomics; the thread that calls into the connection (under the owner's lock) writes them,
// any thread may read them without that lock.
#pragma once

#include <atomic>

#include "common/types.h"

namespace con {

struct TransportStats {
    std::atomic<u64> datagrams_sent{0};
    std::atomic<u64> bytes_sent{0};
    std::atomic<u64> datagrams_received{0};
    std::atomic<u64> bytes_received{0};
    // Reliable packets sent again: after their resend time-out, or early, once later ones were acknowledged
    // past them.
    std::atomic<u64> resends{0};
    std::atomic<u64> datagrams_invalid{0}; // received datagrams dropped as invalid

    void noteSent(u64 bytes) {
        datagrams_sent.fetch_add(1, std::memory_order_relaxed);
        bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
    }
    void noteReceived(u64 bytes) {
        datagrams_received.fetch_add(1, std::memory_order_relaxed);
        bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    }
};

} // namespace con
