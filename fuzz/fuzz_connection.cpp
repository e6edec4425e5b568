// Feeds sequences of datagrams from several source addresses to a serving (or a connecting) connection
// through an in-memory socket, and checks that the transport neither fails nor lets its buffers grow past
// their bounds.
//
// Input: one mode byte (bit 0: the connection is a client that has connected to source 0), then records.
// A record's first byte c:
//   c & 0x80: RunTimeouts((c & 0x7f) / 10 seconds); nothing follows.
//   else:     a datagram from source c & 3: a u16 length (at most 1024) and that many bytes; with c & 0x40
//             the game's protocol id is put in front of the bytes.
#include "common/debug.h"
#include "net/connection.h"
#include "queue_socket.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

class NullHandler : public con::PeerHandler {
public:
    void peerAdded(con::Peer *peer) override {}
    void deletingPeer(con::Peer *peer, bool timeout) override {}
};

const Address g_sources[4] = {Address(127, 0, 0, 1, 30000), Address(127, 0, 0, 1, 40000),
                              Address(127, 0, 0, 2, 40000), Address(10, 0, 0, 1, 0)};

// Small limits on split reassembly, so that inputs of a few kilobytes reach them.
const u32 SPLIT_BYTES_PER_PEER = 4096;
const u32 SPLIT_BYTES = 10000;

void checkBounds(con::Connection &c) {
    u64 split_bytes = 0;
    for (con::Peer *peer : c.GetPeers()) {
        for (const con::Channel &ch : peer->channels) {
            if (ch.incoming_reliables.size() > con::MAX_RELIABLE_WINDOW ||
                ch.incoming_splits.size() > con::MAX_INCOMPLETE_SPLITS)
                abort();
        }
        if (peer->incomingSplitBytes() > SPLIT_BYTES_PER_PEER)
            abort();
        split_bytes += peer->incomingSplitBytes();
    }
    // The running total matches what the peers hold.
    if (split_bytes != c.incomingSplitBytes() || split_bytes > SPLIT_BYTES)
        abort();
}

void receiveAll(con::Connection &c) {
    static u8 buffer[10000];
    for (;;) {
        try {
            u16 peer_id;
            c.Receive(peer_id, buffer, sizeof(buffer));
        } catch (con::NoIncomingDataException &e) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool initialized = false;
    if (!initialized) {
        sockets_init();
        derr_con_ptr = &dummyout;
        initialized = true;
    }
    if (size < 1)
        return 0;
    NullHandler handler;
    QueueSocket *socket = new QueueSocket();
    con::Connection connection(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 30.0, &handler, socket);
    connection.setMaxIncomingSplitBytes(SPLIT_BYTES_PER_PEER, SPLIT_BYTES);
    if (data[0] & 1)
        connection.Connect(g_sources[0]);
    else
        connection.Serve(30000);

    size_t pos = 1;
    while (pos < size) {
        u8 c = data[pos++];
        if (c & 0x80) {
            connection.RunTimeouts((c & 0x7f) / 10.0f);
        } else {
            if (pos + 2 > size)
                break;
            size_t len = (size_t)data[pos] << 8 | data[pos + 1];
            pos += 2;
            if (len > 1024)
                len = 1024;
            if (len > size - pos)
                len = size - pos;
            std::vector<u8> datagram;
            if (c & 0x40) {
                u8 id[4];
                writeU32(id, con::PROTOCOL_ID);
                datagram.assign(id, id + 4);
            }
            datagram.insert(datagram.end(), data + pos, data + pos + len);
            pos += len;
            socket->queue.push_back({g_sources[c & 3], datagram});
            receiveAll(connection);
        }
        checkBounds(connection);
    }
    return 0;
}
