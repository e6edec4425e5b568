// An in-memory socket for the fuzz targets: Receive hands out the queued datagrams with their senders, in
// order; whatever is sent is dropped.
#pragma once

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "net/socket.h"

class QueueSocket : public DatagramSocket {
public:
    void Bind(u16 port) override {}
    void Send(const Address &destination, const void *data, int size) override {}
    int Receive(Address &sender, void *data, int size) override {
        if (queue.empty())
            return -1;
        std::pair<Address, std::vector<u8>> d = queue.front();
        queue.pop_front();
        int n = std::min<int>(size, (int)d.second.size());
        if (n > 0)
            memcpy(data, d.second.data(), n);
        sender = d.first;
        return n;
    }
    bool WaitData(int timeout_ms) override { return !queue.empty(); }
    int GetHandle() override { return 3; }
    void setTimeoutMs(int timeout_ms) override {}

    std::deque<std::pair<Address, std::vector<u8>>> queue;
};
