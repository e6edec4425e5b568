#include "net/socket.h"

#include "common/debug.h"
#include "common/exceptions.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

bool g_sockets_initialized = false;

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

UDPSocket::UDPSocket() : m_handle(-1), m_timeout_ms(0) {
    if (!g_sockets_initialized)
        throw SocketException("Sockets not initialized");
    open();
}

UDPSocket::~UDPSocket() {
    Close();
}

void UDPSocket::open() {
    int handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle <= 0) {
        if (handle == 0)
            close(handle);
        throw SocketException("Failed to create socket");
    }
    m_handle = handle;
}

void UDPSocket::Close() {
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
    if (!WaitData(m_timeout_ms))
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    socklen_t address_len = sizeof(address);
    ssize_t received =
        recvfrom(m_handle, data, size, 0, reinterpret_cast<struct sockaddr *>(&address), &address_len);
    if (received < 0)
        return -1;
    sender = Address(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    return (int)received;
}

bool UDPSocket::WaitData(int timeout_ms) {
    if (m_handle < 0)
        return false;
    fd_set readset;
    FD_ZERO(&readset);
    FD_SET(m_handle, &readset);
    struct timeval tv;
    // Whole seconds apart: the system refuses a microsecond field of a second or more.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int result = select(m_handle + 1, &readset, nullptr, nullptr, &tv);
    if (result == 0)
        return false;
    if (result < 0) {
        dstream << m_handle << ": Select failed: " << strerror(errno) << std::endl;
        throw SocketException("Select failed");
    }
    return FD_ISSET(m_handle, &readset) != 0;
}
