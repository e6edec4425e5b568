#include "net/socket.h"

#include "common/debug.h"
#include "common/exceptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

bool g_sockets_initialized = false;

namespace {

// The receive and send buffers asked of the system: a server with a few hundred players gets bursts of
// thousands of datagrams between two reads (the system counts about 800 bytes for the smallest one), and
// tens of thousands while its thread is held up by other work. The system may give less (its own limit).
const int SOCKET_RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;
const int SOCKET_SEND_BUFFER_BYTES = 4 * 1024 * 1024;

void setBuffer(int handle, int option, int force_option, int bytes) {
    setsockopt(handle, SOL_SOCKET, option, &bytes, sizeof(bytes));
    int got = 0;
    socklen_t len = sizeof(got);
    // The system reports twice the size it was given; past its limit only a privileged process gets more.
    if (getsockopt(handle, SOL_SOCKET, option, &got, &len) == 0 && got < bytes)
        setsockopt(handle, SOL_SOCKET, force_option, &bytes, sizeof(bytes));
}

} // namespace

void sockets_init() {
    g_sockets_initialized = true;
}

void sockets_cleanup() {}

Address::Address() {}

Address::Address(u32 address, u16 port) : m_address(address), m_port(port) {}

Address::Address(u32 a, u32 b, u32 c, u32 d, u16 port)
    : m_address(a << 24 | b << 16 | c << 8 | d), m_port(port) {}

void Address::Resolve(const char *name) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Only IPv4 results, so that a name with both kinds of address yields its IPv4 one.
    hints.ai_family = AF_INET;
    struct addrinfo *resolved = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &resolved) != 0 || resolved == nullptr)
        throw ResolveError("");
    const struct sockaddr_in *t = reinterpret_cast<const struct sockaddr_in *>(resolved->ai_addr);
    m_address = ntohl(t->sin_addr.s_addr);
    freeaddrinfo(resolved);
}

void Address::print(std::ostream *s) const {
    (*s) << ((m_address >> 24) & 0xff) << "." << ((m_address >> 16) & 0xff) << "."
         << ((m_address >> 8) & 0xff) << "." << (m_address & 0xff) << ":" << m_port;
}

void Address::print() const {
    print(&dstream);
}

bool Address::operator==(const Address &other) const {
    return m_address == other.m_address && m_port == other.m_port;
}

bool Address::operator!=(const Address &other) const {
    return !(*this == other);
}

UDPSocket::UDPSocket() : m_handle(-1), m_timeout_ms(0), m_wake_fd(-1) {
    if (!g_sockets_initialized)
        throw SocketException("Sockets not initialized");
    open();
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

UDPSocket::~UDPSocket() {
    Close();
    if (m_wake_fd >= 0)
        close(m_wake_fd);
}

void UDPSocket::Wake() {
    if (m_wake_fd < 0)
        return;
    u64 one = 1;
    ssize_t written = write(m_wake_fd, &one, sizeof(one));
    (void)written; // a full counter already wakes
}

void UDPSocket::open() {
    int handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle <= 0) {
        if (handle == 0)
            close(handle);
        throw SocketException("Failed to create socket");
    }
    m_handle = handle;
    setBuffer(m_handle, SO_RCVBUF, SO_RCVBUFFORCE, SOCKET_RECEIVE_BUFFER_BYTES);
    setBuffer(m_handle, SO_SNDBUF, SO_SNDBUFFORCE, SOCKET_SEND_BUFFER_BYTES);
}

void UDPSocket::Close() {
    m_readable = false;
    if (m_handle < 0)
        return;
    close(m_handle);
    m_handle = -1;
}

void UDPSocket::Bind(u16 port) {
    int error = BindNoEx(port);
    if (error != 0) {
        dstream << m_handle << ": Bind failed: " << strerror(error) << std::endl;
        throw SocketException("Failed to bind socket");
    }
}

int UDPSocket::BindNoEx(u16 port) {
    if (m_handle < 0)
        open();
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(m_bind_address);
    address.sin_port = htons(port);
    if (bind(m_handle, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) < 0)
        return errno;
    return 0;
}

bool parseIPv4Address(const std::string &text, u32 &address) {
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

void UDPSocket::Send(const Address &destination, const void *data, int size) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(destination.getAddress());
    address.sin_port = htons(destination.getPort());
    ssize_t sent =
        sendto(m_handle, data, size, 0, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address));
    if (sent != size)
        throw SendFailedException("Failed to send packet");
}

int UDPSocket::Receive(Address &sender, void *data, int size) {
    // A datagram the last wait found is still queued (only this thread reads the socket), and a wait of
    // 0 ms is no more than the read that does not block: both go without a select.
    bool known_readable = m_readable;
    m_readable = false;
    if (!known_readable && m_timeout_ms > 0 && !WaitData(m_timeout_ms))
        return -1;
    if (m_handle < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    socklen_t address_len = sizeof(address);
    ssize_t received = recvfrom(m_handle, data, size, MSG_DONTWAIT,
                                reinterpret_cast<struct sockaddr *>(&address), &address_len);
    m_readable = false;
    if (received < 0)
        return -1;
    sender = Address(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    return (int)received;
}

u32 DatagramSocket::ReceiveBatch(DatagramSlot *slots, u32 count, bool wait) {
    u32 n = 0;
    while (n < count) {
        if ((n > 0 || !wait) && !WaitData(0))
            break;
        int received = Receive(slots[n].address, slots[n].data, (int)slots[n].capacity);
        if (received < 0)
            break;
        slots[n].size = (u32)received;
        n++;
    }
    return n;
}

u32 DatagramSocket::SendBatch(const DatagramSlot *slots, u32 count) {
    for (u32 i = 0; i < count; i++) {
        try {
            Send(slots[i].address, slots[i].data, (int)slots[i].size);
        } catch (SendFailedException &e) {
            return i;
        }
    }
    return count;
}

namespace {

// The most datagrams one recvmmsg or sendmmsg call takes (the arrays live on the stack).
const u32 SOCKET_BATCH_MAX = 64;
// The most bytes one segmented send carries (the system takes a little under 64 KiB).
const u32 SEGMENTED_SEND_MAX_BYTES = 60000;

void toSockaddr(const Address &a, struct sockaddr_in &out) {
    memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(a.getAddress());
    out.sin_port = htons(a.getPort());
}

} // namespace

u32 UDPSocket::ReceiveBatch(DatagramSlot *slots, u32 count, bool wait) {
    bool known_readable = m_readable;
    m_readable = false;
    if (wait && !known_readable && m_timeout_ms > 0 && !WaitData(m_timeout_ms))
        return 0;
    if (m_handle < 0)
        return 0;
    m_readable = false;
    if (count > SOCKET_BATCH_MAX)
        count = SOCKET_BATCH_MAX;
    struct mmsghdr messages[SOCKET_BATCH_MAX];
    struct iovec vectors[SOCKET_BATCH_MAX];
    struct sockaddr_in addresses[SOCKET_BATCH_MAX];
    memset(messages, 0, sizeof(messages[0]) * count);
    for (u32 i = 0; i < count; i++) {
        vectors[i].iov_base = slots[i].data;
        vectors[i].iov_len = slots[i].capacity;
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received = recvmmsg(m_handle, messages, count, MSG_DONTWAIT, nullptr);
    if (received <= 0)
        return 0;
    for (int i = 0; i < received; i++) {
        slots[i].size = messages[i].msg_len;
        slots[i].address = Address(ntohl(addresses[i].sin_addr.s_addr), ntohs(addresses[i].sin_port));
    }
    return (u32)received;
}

u32 UDPSocket::SendBatch(const DatagramSlot *slots, u32 count) {
    if (m_handle < 0)
        return 0;
    u32 sent = 0;
    while (sent < count) {
        // Runs of datagrams of one size to one address go as one segmented send where the system offers
        // it: the same datagrams on the wire, one pass through the stack on this side.
        struct mmsghdr messages[SOCKET_BATCH_MAX];
        struct iovec vectors[SOCKET_BATCH_MAX]; // one per datagram
        struct sockaddr_in addresses[SOCKET_BATCH_MAX];
        union {
            char bytes[CMSG_SPACE(sizeof(uint16_t))];
            struct cmsghdr align;
        } controls[SOCKET_BATCH_MAX];
        u32 runs[SOCKET_BATCH_MAX]; // datagrams in each message
        u32 n = 0;
        u32 next = sent;
        while (next < count && next - sent < SOCKET_BATCH_MAX) {
            const DatagramSlot &first = slots[next];
            u32 run = 1;
            u32 bytes = first.size;
            // Equal sizes, and a shorter one may end the run.
            while (m_segmented_sends && next + run < count && next + run - sent < SOCKET_BATCH_MAX &&
                   slots[next + run].address == first.address && slots[next + run].size <= first.size &&
                   slots[next + run].size > 0 && slots[next + run - 1].size == first.size &&
                   bytes + slots[next + run].size <= SEGMENTED_SEND_MAX_BYTES) {
                bytes += slots[next + run].size;
                run++;
            }
            struct mmsghdr &m = messages[n];
            memset(&m, 0, sizeof(m));
            toSockaddr(first.address, addresses[n]);
            for (u32 i = 0; i < run; i++) {
                vectors[next - sent + i].iov_base = slots[next + i].data;
                vectors[next - sent + i].iov_len = slots[next + i].size;
            }
            m.msg_hdr.msg_name = &addresses[n];
            m.msg_hdr.msg_namelen = sizeof(addresses[n]);
            m.msg_hdr.msg_iov = &vectors[next - sent];
            m.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                m.msg_hdr.msg_control = controls[n].bytes;
                m.msg_hdr.msg_controllen = sizeof(controls[n].bytes);
                struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t segment = (uint16_t)first.size;
                memcpy(CMSG_DATA(c), &segment, sizeof(segment));
            }
            runs[n] = run;
            next += run;
            n++;
        }
        int done = sendmmsg(m_handle, messages, n, 0);
        if (done <= 0) {
            if (runs[0] > 1 &&
                (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                // No segmentation on this path: datagram by datagram from now on.
                m_segmented_sends = false;
                continue;
            }
            return sent;
        }
        for (int i = 0; i < done; i++)
            sent += runs[i];
        if ((u32)done < n && runs[done] <= 1)
            return sent;
    }
    return sent;
}

bool UDPSocket::WaitData(int timeout_ms) {
    if (m_handle < 0)
        return false;
    fd_set readset;
    FD_ZERO(&readset);
    FD_SET(m_handle, &readset);
    int highest = m_handle;
    if (m_wake_fd >= 0) {
        FD_SET(m_wake_fd, &readset);
        highest = std::max(highest, m_wake_fd);
    }
    struct timeval tv;
    // Whole seconds apart: the system refuses a microsecond field of a second or more.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int result = select(highest + 1, &readset, nullptr, nullptr, &tv);
    if (result == 0)
        return false;
    if (result < 0) {
        dstream << m_handle << ": Select failed: " << strerror(errno) << std::endl;
        throw SocketException("Select failed");
    }
    if (FD_ISSET(m_handle, &readset)) {
        m_readable = true;
        return true;
    }
    if (m_wake_fd >= 0 && FD_ISSET(m_wake_fd, &readset)) {
        u64 count;
        ssize_t got = read(m_wake_fd, &count, sizeof(count));
        (void)got; // a wake-up that another read took ends no other wait
    }
    return false;
}
