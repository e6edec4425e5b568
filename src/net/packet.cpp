/*
 * Frames outgoing messages from the inside out, each layer copying its input behind a new header.
 * A message first becomes one original body or several split chunks, either of which can be
 * wrapped as reliable, and makePacket puts the base header in front last. No state is kept here:
 * sequence numbers come from the caller.
 */
#include "net/packet.h"

#include "common/debug.h"

#include <cstring>

namespace con {

BufferedPacket makePacket(const Address &address, const u8 *data, u32 datasize, u32 protocol_id,
                          u16 sender_peer_id, u8 channel) {
    BufferedPacket p(BASE_HEADER_SIZE + datasize);
    p.address = address;
    writeU32(&p.data[0], protocol_id);
    writeU16(&p.data[4], sender_peer_id);
    writeU8(&p.data[6], channel);
    if (datasize)
        memcpy(&p.data[BASE_HEADER_SIZE], data, datasize);
    return p;
}

BufferedPacket makePacket(const Address &address, const SharedBuffer<u8> &data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel) {
    return makePacket(address, *data, data.getSize(), protocol_id, sender_peer_id, channel);
}

SharedBuffer<u8> makeOriginalPacket(const SharedBuffer<u8> &data) {
    const u32 header_size = 1;
    SharedBuffer<u8> b(data.getSize() + header_size);
    writeU8(&b[0], TYPE_ORIGINAL);
    if (data.getSize())
        memcpy(&b[header_size], *data, data.getSize());
    return b;
}

// With a 7-byte split header and chunksize_max 500, 1000 bytes become chunks carrying 493, 493 and
// 14 bytes, numbered 0 to 2 and all bearing the same seqnum.
std::list<SharedBuffer<u8>> makeSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max, u16 seqnum) {
    ASSERT(chunksize_max > SPLIT_HEADER_SIZE);
    std::list<SharedBuffer<u8>> chunks;
    const u32 maximum_data_size = chunksize_max - SPLIT_HEADER_SIZE;
    const u32 n = data.getSize();
    u32 start = 0;
    u16 chunk_num = 0;
    // Runs at least once, so empty data still yields one chunk, a bare header.
    do {
        u32 len = n - start < maximum_data_size ? n - start : maximum_data_size;
        SharedBuffer<u8> chunk(len + SPLIT_HEADER_SIZE);
        writeU8(&chunk[0], TYPE_SPLIT);
        writeU16(&chunk[1], seqnum);
        // bytes 3-4, the chunk count, are written below
        writeU16(&chunk[5], chunk_num);
        if (len)
            memcpy(&chunk[SPLIT_HEADER_SIZE], &data[start], len);
        chunks.push_back(chunk);
        start += len;
        chunk_num++;
    } while (start < n);
    // Chunk number and count are 16-bit fields; one more chunk would make the count wrap to 0.
    ASSERT(chunks.size() <= 65535);
    u16 chunk_count = (u16)chunks.size();
    for (SharedBuffer<u8> &chunk : chunks)
        writeU16(&chunk[3], chunk_count);
    return chunks;
}

std::list<SharedBuffer<u8>> makeAutoSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                                u16 &split_seqnum) {
    // The 1 is the original header's type byte: at chunksize_max 500, 499 bytes go whole and 500
    // are split. Only a split uses up a number.
    if (data.getSize() + 1 > chunksize_max) {
        std::list<SharedBuffer<u8>> chunks = makeSplitPacket(data, chunksize_max, split_seqnum);
        split_seqnum++;
        return chunks;
    }
    std::list<SharedBuffer<u8>> list;
    list.push_back(makeOriginalPacket(data));
    return list;
}

// Unlike split_seqnum above, seqnum is passed by value, so advancing it is left to the caller.
SharedBuffer<u8> makeReliablePacket(const SharedBuffer<u8> &data, u16 seqnum) {
    SharedBuffer<u8> b(data.getSize() + RELIABLE_HEADER_SIZE);
    writeU8(&b[0], TYPE_RELIABLE);
    writeU16(&b[1], seqnum);
    if (data.getSize())
        memcpy(&b[RELIABLE_HEADER_SIZE], *data, data.getSize());
    return b;
}

} // namespace con
