// IPv4 endpoints and the UDP socket under the transport.
//
// Neither class locks: a socket belongs to one thread at a time (the game server reaches its socket
// through its connection, under the server's connection mutex, except for the server thread's own wait for
// data, which goes without the mutex: only that thread waits and reads, and Wake may come from any thread).
#pragma once

#include "common/types.h"
#include <ostream>
#include <string>

// Set by sockets_init(); a UDPSocket cannot be made before. Written once, before any thread starts.
extern bool g_sockets_initialized;

// Prepares the socket layer for the process; call before making any socket.
void sockets_init();
// Undoes sockets_init(); nothing to undo on this platform.
void sockets_cleanup();

// An IPv4 address and UDP port, both in host order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
class Address {
public:
    // Leaves both fields unset; assign before use.
    Address();
    Address(u32 address, u16 port);
    Address(u32 a, u32 b, u32 c, u32 d, u16 port);

    // Looks name up with the system resolver and takes the IPv4 address of the first result; the port is
    // left as it is. Throws ResolveError (empty message) when the name has no IPv4 address.
    void Resolve(const char *name);

    u32 getAddress() const { return m_address; }
    u16 getPort() const { return m_port; }
    void setAddress(u32 address) { m_address = address; }
    void setPort(u16 port) { m_port = port; }

    // Writes "a.b.c.d:port" without a line end; print() writes it to dstream.
    void print(std::ostream *s) const;
    void print() const;

    bool operator==(const Address &other) const;
    bool operator!=(const Address &other) const;

private:
    u32 m_address;
    u16 m_port;
};

// One datagram of a batch: its peer's address (the sender of a received one, the destination of one to
// send) and its bytes. For receiving, data has room for capacity bytes and size is set to what was read.
struct DatagramSlot {
    Address address;
    u8 *data = nullptr;
    u32 capacity = 0;
    u32 size = 0;
};

// The datagram endpoint a connection talks through. UDPSocket is the real one; tests and the fuzz target
// put an in-memory endpoint in its place (con::Connection takes one in its constructor). Every operation has
// the contract written at UDPSocket below.
class DatagramSocket {
public:
    virtual ~DatagramSocket() {}
    virtual void Bind(u16 port) = 0;
    // The local address the next Bind binds to (host order); 0, the default, is every local address.
    // Endpoints that are not bound to a real address ignore it.
    virtual void setBindAddress(u32 address) {}
    virtual void Send(const Address &destination, const void *data, int size) = 0;
    virtual int Receive(Address &sender, void *data, int size) = 0;
    virtual bool WaitData(int timeout_ms) = 0;
    // Reads up to count datagrams into slots, each cut to its slot's capacity, in the order they came. With
    // wait, the first is waited for as Receive waits; the others (and with !wait, all) only when already
    // queued. Returns how many were read. This default reads them one by one through Receive.
    virtual u32 ReceiveBatch(DatagramSlot *slots, u32 count, bool wait);
    // Sends count datagrams in order and returns how many went; a refusal ends the batch (the datagrams
    // left are lost, as datagrams may be). Never throws. This default sends them one by one through Send.
    virtual u32 SendBatch(const DatagramSlot *slots, u32 count);
    virtual int GetHandle() = 0;
    virtual void setTimeoutMs(int timeout_ms) = 0;
    // Endpoints in memory have no port to release.
    virtual void Close() {}
    // Ends a wait of Receive or WaitData early, now or at its next start, as if nothing came. May be called
    // from any thread. Endpoints in memory never wait.
    virtual void Wake() {}
};

// One unconnected IPv4 UDP socket. Owns its descriptor. No failure closes it; it stays usable.
class UDPSocket : public DatagramSocket {
public:
    // Throws SocketException "Sockets not initialized" before sockets_init(), or "Failed to create socket".
    UDPSocket();
    // Closes the descriptor.
    ~UDPSocket() override;
    UDPSocket(const UDPSocket &) = delete;
    UDPSocket &operator=(const UDPSocket &) = delete;

    // Binds to the bind address (all local interfaces unless set) on port (0: the system chooses). Logs the
    // reason and throws SocketException "Failed to bind socket" when refused. A closed socket first gets a
    // new descriptor (SocketException "Failed to create socket" when there is none).
    void Bind(u16 port) override;
    // Binds like Bind; returns 0, or the errno of the refusal without logging or throwing.
    int BindNoEx(u16 port);
    void setBindAddress(u32 address) override { m_bind_address = address; }
    // Sends one datagram. Throws SendFailedException "Failed to send packet" unless all of it was sent.
    void Send(const Address &destination, const void *data, int size) override;
    // Waits up to the receive time-out for one datagram and reads at most size bytes of it (the rest of a
    // longer one is lost). Returns its length and sets sender, or -1 when nothing came or the read failed.
    int Receive(Address &sender, void *data, int size) override;
    // Waits until a datagram is readable or timeout_ms pass (0 only polls); true when readable. Logs and
    // throws SocketException "Select failed" when the wait itself fails.
    bool WaitData(int timeout_ms) override;
    // One recvmmsg for the datagrams already queued; the select before it only when the first must be
    // waited for and no wait has already found one.
    u32 ReceiveBatch(DatagramSlot *slots, u32 count, bool wait) override;
    // sendmmsg; a run of datagrams of one size to one address as one segmented (UDP_SEGMENT) send, until
    // the system refuses that once.
    u32 SendBatch(const DatagramSlot *slots, u32 count) override;
    int GetHandle() override { return m_handle; }
    // The wait of Receive, in milliseconds; 0 after construction.
    void setTimeoutMs(int timeout_ms) override { m_timeout_ms = timeout_ms; }
    // Closes the descriptor, so that its port is free again (a server that stops releases its port this
    // way). Until the next Bind, Receive and WaitData find nothing and Send throws SendFailedException.
    void Close() override;
    // Writes to the socket's wake-up descriptor, which every wait watches beside the socket.
    void Wake() override;

private:
    void open();

    int m_handle; // -1 while closed
    int m_timeout_ms;
    u32 m_bind_address = 0;
    int m_wake_fd;           // an eventfd, open for the socket's whole life (-1 if the system gave none)
    bool m_readable = false; // the latest wait found a datagram that no read has taken yet
    bool m_segmented_sends = true;
};

// Reads a dotted-quad IPv4 address ("127.0.0.1") into address (host order). False for anything else.
bool parseIPv4Address(const std::string &text, u32 &address);
