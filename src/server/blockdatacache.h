// The serialized data of the blocks being sent, kept per block position and format version so that a block
// sent to many clients is serialized and compressed once.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>

#include "common/types.h"
#include "world/mapblock.h"

class BlockDataCache {
public:
    // Holds the data of at most capacity (position, version) pairs, dropping the least recently used.
    explicit BlockDataCache(size_t capacity);

    // block->serialize(version) as it is now. An entry is reused only while the block's data stamp is the
    // one it was made with, so a change by any path (node changes, lighting, water, emerging, a block
    // loaded again in place of an unloaded one) makes it serialize again; it is never sent stale. The
    // stamp, not a copy of the nodes, is what is kept: 16 bytes instead of 12 kB per entry.
    // Throws what serialize throws (and then keeps nothing for the block).
    const std::string &get(MapBlock *block, u8 version);

    size_t size() const { return m_entries.size(); }
    // How many times get() serialized a block (the misses).
    u64 serializations() const { return m_serializations; }

private:
    using Key = std::pair<v3s16, u8>;
    struct Entry {
        MapBlock::DataStamp stamp;
        std::string data;
        std::list<Key>::iterator use;
    };

    size_t m_capacity;
    std::map<Key, Entry> m_entries;
    std::list<Key> m_uses; // most recently used first
    u64 m_serializations = 0;
};
