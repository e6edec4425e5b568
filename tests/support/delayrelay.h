// A UDP relay on loopback that stands for a slow link: every datagram, both ways, waits half the round
// trip before it goes on, and a given share is dropped. Clients send to port(); the relay talks to the
// server at 127.0.0.1:server_port from one socket of its own per client. Bounded: at most MAX_CLIENTS
// clients, MAX_QUEUED datagrams waiting (more are dropped, as a full router queue would), and it stops by
// itself after the lifetime given.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class DelayRelay {
public:
    static const size_t MAX_CLIENTS = 512;
    static const size_t MAX_QUEUED = 200000;
    static const size_t MAX_DATAGRAM = 65536;

    // rtt_ms: the round trip the relay adds; loss: the share of datagrams dropped each way (0..1).
    DelayRelay(unsigned short server_port, double rtt_ms, double loss, int lifetime_s = 120,
               unsigned seed = 1)
        : m_server_port(server_port), m_one_way(std::chrono::microseconds((long)(rtt_ms * 500.0))),
          m_loss(loss), m_rng(seed),
          m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s)) {
        m_listen = openSocket();
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof(a);
        getsockname(m_listen, (sockaddr *)&a, &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~DelayRelay() {
        m_stop = true;
        m_thread.join();
        close(m_listen);
        for (auto &c : m_clients)
            close(c.second);
    }
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    unsigned short port() const { return m_port; }
    // Datagrams dropped on purpose and for a full queue so far.
    unsigned long dropped() const { return m_dropped; }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in to;
        std::string data;
    };

    static sockaddr_in loopback(unsigned short port) {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static int openSocket() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int size = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        sockaddr_in a = loopback(0);
        bind(fd, (sockaddr *)&a, sizeof(a));
        return fd;
    }
    static unsigned long long key(const sockaddr_in &a) {
        return ((unsigned long long)a.sin_addr.s_addr << 16) | a.sin_port;
    }

    void enqueue(int fd, const sockaddr_in &to, const char *data, size_t size) {
        if (std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < m_loss || m_queue.size() >= MAX_QUEUED) {
            m_dropped++;
            return;
        }
        m_queue.push_back(Pending{std::chrono::steady_clock::now() + m_one_way, fd, to, std::string(data, size)});
    }

    void run() {
        std::vector<char> buffer(MAX_DATAGRAM);
        sockaddr_in server = loopback(m_server_port);
        while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
            auto now = std::chrono::steady_clock::now();
            while (!m_queue.empty() && m_queue.front().due <= now) {
                const Pending &p = m_queue.front();
                sendto(p.fd, p.data.data(), p.data.size(), 0, (const sockaddr *)&p.to, sizeof(p.to));
                m_queue.pop_front();
            }
            int wait_ms = 5;
            if (!m_queue.empty()) {
                auto until = std::chrono::duration_cast<std::chrono::milliseconds>(m_queue.front().due - now);
                wait_ms = std::max(0, std::min(wait_ms, (int)until.count()));
            }
            std::vector<pollfd> fds;
            std::vector<sockaddr_in> owners; // the client of each upstream socket, listen socket first
            fds.push_back(pollfd{m_listen, POLLIN, 0});
            owners.push_back(sockaddr_in());
            for (auto &c : m_clients) {
                fds.push_back(pollfd{c.second, POLLIN, 0});
                owners.push_back(m_addresses[c.first]);
            }
            if (poll(fds.data(), fds.size(), wait_ms) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                for (int n = 0; n < 256; n++) {
                    sockaddr_in from;
                    socklen_t len = sizeof(from);
                    ssize_t got = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, (sockaddr *)&from, &len);
                    if (got < 0)
                        break;
                    if (i == 0) {
                        // From a client: on to the server from that client's own socket.
                        if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
                            continue;
                        auto c = m_clients.find(key(from));
                        if (c == m_clients.end()) {
                            if (m_clients.size() >= MAX_CLIENTS)
                                continue;
                            c = m_clients.emplace(key(from), openSocket()).first;
                            m_addresses[key(from)] = from;
                        }
                        enqueue(c->second, server, buffer.data(), (size_t)got);
                    } else {
                        // From the server: back to the client through the listening socket.
                        enqueue(m_listen, owners[i], buffer.data(), (size_t)got);
                    }
                }
            }
        }
    }

    unsigned short m_server_port;
    std::chrono::microseconds m_one_way;
    double m_loss;
    std::mt19937 m_rng;
    std::chrono::steady_clock::time_point m_deadline;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::map<unsigned long long, int> m_clients; // client address -> its upstream socket
    std::map<unsigned long long, sockaddr_in> m_addresses;
    std::deque<Pending> m_queue; // in order of due time: every datagram waits the same
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_dropped{0};
    std::thread m_thread;
};
