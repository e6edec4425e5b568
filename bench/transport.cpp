// Reliable messages over loopback through two connections, next to plain sendto/recvfrom of the same
// datagrams, so that the transport's cost over the socket shows as a ratio of the rates in one run; and the
// round trip of one reliable message echoed by a connection on another thread, next to a plain UDP echo.
#include "common/debug.h"
#include "net/connection.h"
#include "net/fake_network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class NullHandler : public con::PeerHandler {
public:
    void peerAdded(con::Peer *peer) override {}
    void deletingPeer(con::Peer *peer, bool timeout) override {}
};

u16 boundPort(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

void drain(con::Connection &c, u8 *buf, u32 size) {
    for (;;) {
        try {
            u16 peer_id;
            c.Receive(peer_id, buf, size);
        } catch (con::NoIncomingDataException &e) {
            return;
        }
    }
}

// Serves on a free loopback port (its receive wait server_wait_ms) and connects the client to it.
bool connectPair(con::Connection &server, con::Connection &client, int server_wait_ms, std::vector<u8> &buf) {
    server.getSocket().setTimeoutMs(server_wait_ms);
    client.getSocket().setTimeoutMs(0);
    server.Serve(0);
    client.Connect(Address(127, 0, 0, 1, boundPort(server.getSocket().GetHandle())));
    for (int i = 0; i < 1000 && !client.Connected(); i++) {
        drain(server, buf.data(), buf.size());
        drain(client, buf.data(), buf.size());
    }
    return client.Connected();
}

// Messages in flight per round: few enough that the datagrams fit the socket's receive buffer.
int batchFor(int size) {
    return size > 1000 ? 4 : 64;
}

void BM_TransportReliable(benchmark::State &state) {
    sockets_init();
    const int size = state.range(0);
    const int batch = batchFor(size);
    NullHandler handler;
    con::Connection server(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler);
    con::Connection client(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler);
    std::vector<u8> buf(20000);
    if (!connectPair(server, client, 1, buf)) {
        state.SkipWithError("no connection");
        return;
    }
    SharedBuffer<u8> message(size);
    memset(*message, 0x5a, size);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            client.Send(con::PEER_ID_SERVER, 1, message, true);
        int got = 0;
        while (got < batch) {
            try {
                u16 peer_id;
                server.Receive(peer_id, buf.data(), buf.size());
                got++;
            } catch (con::NoIncomingDataException &e) {
                // Something was lost: let the resends run.
                drain(client, buf.data(), buf.size());
                client.RunTimeouts(0.05);
            }
        }
        drain(client, buf.data(), buf.size()); // the acknowledgements
    }
    // Every message was acknowledged: the acknowledgements are part of the work measured.
    u32 unacknowledged = 0;
    for (u8 ch = 0; ch < con::CHANNEL_COUNT; ch++)
        unacknowledged += client.GetPeer(con::PEER_ID_SERVER)->channels[ch].outgoing_reliables.size();
    state.counters["unacked"] = unacknowledged;
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// The same datagrams, one way, straight through the system calls.
void BM_RawDatagrams(benchmark::State &state) {
    const int size = state.range(0);
    const int batch = batchFor(size);
    // The datagram sizes of one reliable message of this size.
    std::vector<int> datagrams;
    const int reliable_overhead = con::BASE_HEADER_SIZE + con::RELIABLE_HEADER_SIZE;
    if (size + 1 <= (int)con::MAX_PACKET_SIZE - reliable_overhead) {
        datagrams.push_back(size + 1 + reliable_overhead);
    } else {
        const int chunk = con::MAX_PACKET_SIZE - reliable_overhead - con::SPLIT_HEADER_SIZE;
        for (int left = size; left > 0; left -= chunk)
            datagrams.push_back(std::min(left, chunk) + con::SPLIT_HEADER_SIZE + reliable_overhead);
    }
    int rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    a.sin_port = htons(boundPort(rx));
    struct timeval tv = {0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<u8> buf(20000, 0x5a);
    int64_t lost = 0;
    for (auto _ : state) {
        int expected = 0;
        for (int i = 0; i < batch; i++) {
            for (int d : datagrams) {
                sendto(tx, buf.data(), d, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
                expected++;
            }
        }
        for (int i = 0; i < expected; i++) {
            if (recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr) < 0) {
                lost += expected - i;
                break;
            }
        }
    }
    close(rx);
    close(tx);
    state.counters["lost"] = (double)lost;
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// A datagram of the transport from peer_id on channel.
std::vector<u8> datagram(u16 peer_id, u8 channel, std::vector<u8> body) {
    std::vector<u8> d{(u8)(con::PROTOCOL_ID >> 24),
                      (u8)(con::PROTOCOL_ID >> 16),
                      (u8)(con::PROTOCOL_ID >> 8),
                      (u8)con::PROTOCOL_ID,
                      (u8)(peer_id >> 8),
                      (u8)peer_id,
                      channel};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// A serving connection on an in-memory network.
struct FakeServer {
    FakeNetwork net;
    NullHandler handler;
    Address address{127, 0, 0, 1, 30000};
    con::Connection connection{con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler,
                               new FakeSocket(&net, address)};
    std::vector<u8> buf = std::vector<u8>(1000);

    FakeServer() {
        sockets_init();
        connection.Serve(address.getPort());
    }
    // Makes the peer at 127.0.0.1:port; gives its id.
    u16 addPeer(u16 port) {
        net.inject(Address(127, 0, 0, 1, port), address, datagram(con::PEER_ID_NEW, 0, {con::TYPE_ORIGINAL}));
        u16 peer_id;
        connection.Receive(peer_id, buf.data(), buf.size());
        return peer_id;
    }
};

// One unreliable message received while state.range(0) other peers each keep a reliable body waiting for a
// gap they never fill, on every channel: the cost of the buffer search that every receive starts with.
void BM_ReceiveBesidePeersWaitingForGaps(benchmark::State &state) {
    FakeServer server;
    const int waiting = state.range(0);
    u16 peer_id;
    for (int i = 0; i <= waiting; i++) {
        Address a(127, 0, 0, 1, 40000 + i);
        peer_id = server.addPeer(a.getPort());
        for (u8 ch = 0; ch < con::CHANNEL_COUNT && i > 0; ch++) {
            server.net.inject(a, server.address,
                              datagram(peer_id, ch, {con::TYPE_RELIABLE, 0xff, 0xdd, con::TYPE_ORIGINAL}));
            try {
                server.connection.Receive(peer_id, server.buf.data(), server.buf.size());
            } catch (con::NoIncomingDataException &e) {
            }
        }
    }
    const std::vector<u8> message = datagram(2, 0, {con::TYPE_ORIGINAL, 0x5a});
    for (auto _ : state) {
        server.net.inject(Address(127, 0, 0, 1, 40000), server.address, message);
        server.connection.Receive(peer_id, server.buf.data(), server.buf.size());
    }
    state.SetItemsProcessed(state.iterations());
}

// One step of the time-out pass while state.range(0) peers each have 64 reliable packets in flight, sent
// over a few steps, none of them due: what the resend bookkeeping costs when there is nothing to resend.
void BM_TimeoutPassWithPacketsInFlight(benchmark::State &state) {
    FakeServer server;
    for (int i = 0; i < state.range(0); i++)
        server.addPeer(40000 + i);
    SharedBuffer<u8> message(100);
    memset(*message, 0x5a, 100);
    for (int step = 0; step < 4; step++) {
        for (con::Peer *peer : server.connection.GetPeers())
            for (int i = 0; i < 16; i++)
                server.connection.Send(peer->id, 1, message, true);
        server.connection.RunTimeouts(0.01f);
    }
    for (auto _ : state)
        server.connection.RunTimeouts(0.0f);
    state.SetItemsProcessed(state.iterations());
}

typedef std::chrono::steady_clock Clock;

// The median of the round trips, in microseconds, as a counter of the run.
void reportMedian(benchmark::State &state, std::vector<double> &round_trips_us) {
    if (round_trips_us.empty())
        return;
    std::nth_element(round_trips_us.begin(), round_trips_us.begin() + round_trips_us.size() / 2,
                     round_trips_us.end());
    state.counters["p50_us"] = round_trips_us[round_trips_us.size() / 2];
}

// A 100-byte reliable message from a client connection to a server connection whose own thread sends it
// back reliably, until the client has it: the time of one round trip, acknowledgements included. Both ends
// receive with ReceiveNoEx and hold their sends from a receive to their answer, so that an acknowledgement
// leaves in one batch with the answer, ahead of it (the game server's thread holds its sends only from the
// handling of a message on, so its acknowledgement of that message may leave before the answer); the
// client's answer to the echo is only the acknowledgement, which leaves once it has the message.
void BM_RoundTripReliable(benchmark::State &state) {
    sockets_init();
    NullHandler handler;
    con::Connection server(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler);
    con::Connection client(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler);
    std::vector<u8> buf(20000);
    if (!connectPair(server, client, 10, buf)) {
        state.SkipWithError("no connection");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<u8> in(20000);
        Clock::time_point last = Clock::now();
        while (!stop) {
            server.holdSends();
            u16 peer_id;
            u32 size;
            if (server.ReceiveNoEx(peer_id, in.data(), in.size(), size))
                server.Send(peer_id, 1, SharedBuffer<u8>(in.data(), size), true);
            server.releaseSends();
            Clock::time_point now = Clock::now();
            server.RunTimeouts(std::chrono::duration<float>(now - last).count());
            last = now;
        }
    });
    client.getSocket().setTimeoutMs(10);
    SharedBuffer<u8> message(100);
    memset(*message, 0x5a, 100);
    std::vector<double> round_trips;
    Clock::time_point last = Clock::now();
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        client.Send(con::PEER_ID_SERVER, 1, message, true);
        client.holdSends();
        for (bool got = false; !got;) {
            u16 peer_id;
            u32 size;
            if (client.ReceiveNoEx(peer_id, buf.data(), buf.size(), size)) {
                got = size == 100;
            } else {
                Clock::time_point now = Clock::now();
                client.RunTimeouts(std::chrono::duration<float>(now - last).count());
                last = now;
            }
        }
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        client.releaseSends();
    }
    stop = true;
    echo.join();
    reportMedian(state, round_trips);
}

// The same 100 bytes echoed by a plain UDP socket on another thread.
void BM_RoundTripRawEcho(benchmark::State &state) {
    int echo_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int client_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(echo_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    a.sin_port = htons(boundPort(echo_fd));
    struct timeval tv = {0, 10000};
    setsockopt(echo_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        u8 in[2000];
        while (!stop) {
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(echo_fd, in, sizeof(in), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n > 0)
                sendto(echo_fd, in, n, 0, reinterpret_cast<struct sockaddr *>(&from), len);
        }
    });
    u8 out[100], in[2000];
    memset(out, 0x5a, sizeof(out));
    std::vector<double> round_trips;
    int64_t lost = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        sendto(client_fd, out, sizeof(out), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        if (recvfrom(client_fd, in, sizeof(in), 0, nullptr, nullptr) < 0) {
            lost++;
            continue;
        }
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    stop = true;
    echo.join();
    close(echo_fd);
    close(client_fd);
    state.counters["lost"] = (double)lost;
    reportMedian(state, round_trips);
}

BENCHMARK(BM_TransportReliable)->Arg(100)->Arg(12 * 1024)->UseRealTime();
BENCHMARK(BM_ReceiveBesidePeersWaitingForGaps)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK(BM_TimeoutPassWithPacketsInFlight)->Arg(200);
BENCHMARK(BM_RawDatagrams)->Arg(100)->Arg(12 * 1024)->UseRealTime();
BENCHMARK(BM_RoundTripReliable)->UseRealTime();
BENCHMARK(BM_RoundTripRawEcho)->UseRealTime();

// The console's report, keeping the message rates of the reliable and the raw runs of each size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            auto i = r.counters.find("items_per_second");
            if (i != r.counters.end())
                rates[r.benchmark_name()] = i->second;
            auto m = r.counters.find("p50_us");
            if (m != r.counters.end())
                medians[r.benchmark_name()] = m->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *size : {"100", "12288"}) {
        auto reliable = reporter.rates.find(std::string("BM_TransportReliable/") + size + "/real_time");
        auto raw = reporter.rates.find(std::string("BM_RawDatagrams/") + size + "/real_time");
        if (reliable == reporter.rates.end() || raw == reporter.rates.end() || raw->second <= 0)
            continue;
        double ratio = reliable->second / raw->second;
        printf("reliable %s-byte messages at %.2fx the raw UDP rate of this run (%.0f/s against %.0f/s)",
               size, ratio, reliable->second, raw->second);
        if (std::string(size) == "100")
            printf(", goal >= 0.5x: %s", ratio >= 0.5 ? "holds" : "MISSED");
        printf("\n");
    }
    auto reliable = reporter.medians.find("BM_RoundTripReliable/real_time");
    auto raw = reporter.medians.find("BM_RoundTripRawEcho/real_time");
    if (reliable != reporter.medians.end() && raw != reporter.medians.end() && raw->second > 0) {
        double ratio = reliable->second / raw->second;
        printf("reliable round trip p50 %.1f us at %.2fx a raw UDP echo's p50 of this run (%.1f us), "
               "goal <= 1.3x: %s\n",
               reliable->second, ratio, raw->second, ratio <= 1.3 ? "holds" : "MISSED");
    }
    return 0;
}
