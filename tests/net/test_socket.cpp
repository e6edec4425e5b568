#include "net/socket.h"

#include "common/exceptions.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

u16 boundPort(DatagramSocket &s) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(s.GetHandle(), reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { sockets_init(); }
};

TEST_F(SocketTest, AddressPrintAndOctets) {
    Address a(127, 0, 0, 1, 30000);
    std::ostringstream os;
    a.print(&os);
    EXPECT_EQ(os.str(), "127.0.0.1:30000");
    EXPECT_EQ(a.getAddress() >> 24, 127u);
    EXPECT_EQ(a.getAddress() & 0xff, 1u);
    EXPECT_EQ(a, Address(0x7f000001, 30000));
    EXPECT_NE(a, Address(127, 0, 0, 1, 30001));
    EXPECT_FALSE(a != Address(0x7f000001, 30000));
}

TEST_F(SocketTest, Resolve) {
    Address a(0, 1234);
    a.Resolve("127.0.0.1");
    EXPECT_EQ(a, Address(127, 0, 0, 1, 1234));
    a.setAddress(0);
    a.Resolve("localhost");
    EXPECT_EQ(a, Address(127, 0, 0, 1, 1234));
}

TEST_F(SocketTest, NotInitialized) {
    g_sockets_initialized = false;
    EXPECT_THROW(UDPSocket s, SocketException);
    g_sockets_initialized = true;
}

TEST_F(SocketTest, SendReceiveLoopback) {
    UDPSocket s;
    s.Bind(0);
    u16 port = boundPort(s);
    // Nothing queued: an immediate -1 and a pure poll.
    Address sender;
    char buf[100];
    EXPECT_FALSE(s.WaitData(0));
    EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), -1);

    const char text[] = "Hello World!";
    s.Send(Address(127, 0, 0, 1, port), text, sizeof(text));
    s.setTimeoutMs(50);
    std::vector<int> sizes;
    for (int n; (n = s.Receive(sender, buf, sizeof(buf))) >= 0;) {
        sizes.push_back(n);
        EXPECT_EQ(memcmp(buf, text, sizeof(text)), 0);
    }
    EXPECT_EQ(sizes, std::vector<int>{13});
    EXPECT_EQ(sender, Address(127, 0, 0, 1, port));

    // A longer datagram is cut to the buffer; an empty one reads as 0 bytes.
    s.Send(Address(127, 0, 0, 1, port), text, sizeof(text));
    EXPECT_EQ(s.Receive(sender, buf, 5), 5);
    s.Send(Address(127, 0, 0, 1, port), text, 0);
    EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 0);
}

TEST_F(SocketTest, BindTakenPortAndFailedSend) {
    UDPSocket a;
    a.Bind(0);
    UDPSocket b;
    EXPECT_THROW(b.Bind(boundPort(a)), SocketException);
    // The system refuses to send to port 0.
    EXPECT_THROW(b.Send(Address(127, 0, 0, 1, 0), "x", 1), SendFailedException);
}

TEST_F(SocketTest, CloseReleasesThePortAndBindReopens) {
    UDPSocket a;
    a.Bind(0);
    u16 port = boundPort(a);
    a.Close();
    a.Close();
    // Closed: nothing to wait for or receive, nothing can be sent.
    Address sender;
    char buf[16];
    a.setTimeoutMs(10);
    EXPECT_FALSE(a.WaitData(0));
    EXPECT_EQ(a.Receive(sender, buf, sizeof(buf)), -1);
    EXPECT_THROW(a.Send(Address(127, 0, 0, 1, port), "x", 1), SendFailedException);
    {
        UDPSocket b;
        EXPECT_NO_THROW(b.Bind(port));
    }
    // Bound again on the same port, it receives.
    a.Bind(port);
    a.Send(Address(127, 0, 0, 1, port), "hi", 2);
    a.setTimeoutMs(5000);
    EXPECT_EQ(a.Receive(sender, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
}

} // namespace

// A wait that nothing ends would take this long; a broken wake-up turns into a hung test.
const int WAIT_NEVER_ENDING_MS = 600000;

TEST_F(SocketTest, WakeEndsAWaitOnceAsIfNothingCame) {
    UDPSocket s;
    s.Bind(0);
    u16 port = boundPort(s);
    char buf[100];
    Address sender;

    // Before the wait: the next wait ends at once, the one after it waits for data as usual.
    s.Wake();
    EXPECT_FALSE(s.WaitData(WAIT_NEVER_ENDING_MS));
    s.Send(Address(127, 0, 0, 1, port), "x", 1);
    EXPECT_TRUE(s.WaitData(WAIT_NEVER_ENDING_MS));
    EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 1);

    // During the wait, from another thread: Receive gives up as when nothing came.
    s.setTimeoutMs(WAIT_NEVER_ENDING_MS);
    std::atomic<bool> waiting{false};
    int result = 0;
    std::thread receiver([&] {
        waiting = true;
        result = s.Receive(sender, buf, sizeof(buf));
    });
    while (!waiting)
        std::this_thread::yield();
    s.Wake();
    receiver.join();
    EXPECT_EQ(result, -1);
}

TEST_F(SocketTest, BuffersAreLargerThanTheSystemDefault) {
    UDPSocket s;
    int plain = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int ours = 0, theirs = 0;
        socklen_t len = sizeof(int);
        getsockopt(s.GetHandle(), SOL_SOCKET, option, &ours, &len);
        len = sizeof(int);
        getsockopt(plain, SOL_SOCKET, option, &theirs, &len);
        EXPECT_GT(ours, theirs) << option;
    }
    close(plain);
}

// A batch goes out as the same datagrams, each whole and in order per destination, whether it is sent
// datagram by datagram or runs of equal datagrams to one address go as one segmented send; a batch read
// gives them back one per slot with their sender, each cut to its slot.
TEST_F(SocketTest, BatchesKeepEveryDatagramWhole) {
    UDPSocket sender, a, b;
    sender.Bind(0);
    a.Bind(0);
    b.Bind(0);
    a.setTimeoutMs(2000);
    b.setTimeoutMs(2000);
    const Address to_a(127, 0, 0, 1, boundPort(a)), to_b(127, 0, 0, 1, boundPort(b));
    const struct {
        Address to;
        u32 size;
    } batch[] = {
        {to_a, 11}, {to_a, 11}, {to_a, 11}, {to_a, 11}, {to_a, 30}, {to_b, 11},
        {to_b, 11}, {to_b, 11}, {to_a, 11}, {to_a, 11}, {to_a, 7},  {to_b, 300},
    };
    const u32 n = sizeof(batch) / sizeof(batch[0]);
    std::vector<std::vector<u8>> bytes(n);
    std::vector<DatagramSlot> slots(n);
    for (u32 i = 0; i < n; i++) {
        bytes[i].assign(batch[i].size, (u8)(0x40 + i));
        bytes[i][0] = (u8)i;
        slots[i].address = batch[i].to;
        slots[i].data = bytes[i].data();
        slots[i].size = batch[i].size;
    }
    EXPECT_EQ(sender.SendBatch(slots.data(), n), n);

    const u16 sender_port = boundPort(sender);
    for (UDPSocket *receiver : {&a, &b}) {
        const Address &at = receiver == &a ? to_a : to_b;
        std::vector<std::vector<u8>> expected;
        for (u32 i = 0; i < n; i++)
            if (batch[i].to == at)
                expected.push_back(bytes[i]);
        std::vector<std::vector<u8>> got;
        std::vector<u8> room(64 * 100);
        for (int attempt = 0; attempt < 10 && got.size() < expected.size(); attempt++) {
            DatagramSlot in[64];
            for (u32 i = 0; i < 64; i++) {
                in[i].data = &room[i * 100];
                in[i].capacity = 100;
            }
            u32 count = receiver->ReceiveBatch(in, 64, true);
            for (u32 i = 0; i < count; i++) {
                EXPECT_EQ(in[i].address, Address(127, 0, 0, 1, sender_port));
                got.emplace_back(in[i].data, in[i].data + in[i].size);
            }
        }
        // The 300-byte datagram is cut to its slot.
        for (std::vector<u8> &e : expected)
            if (e.size() > 100)
                e.resize(100);
        EXPECT_EQ(got, expected);
    }
    // Nothing more: a read that may not wait finds nothing.
    DatagramSlot more;
    u8 one[16];
    more.data = one;
    more.capacity = sizeof(one);
    EXPECT_EQ(a.ReceiveBatch(&more, 1, false), 0u);
}
