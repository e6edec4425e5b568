// The serialized data of the blocks being sent, kept per block position and format version so that a block
// sent to many clients is serialized and compressed once.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "world/mapblock.h"

class BlockDataCache {
public:
    // Holds the data of at most capacity (position, version) pairs, dropping the least recently used.
    explicit BlockDataCache(size_t capacity);

    // block->serialize(version) as it is now. An entry is reused only while the block's nodes and flags
    // equal those it was made from, so a change by any path (node changes, lighting, water, emerging, a
    // block loaded again in place of an unloaded one) makes it serialize again; it is never sent stale.
    // Throws what serialize throws (and then keeps nothing for the block).
    const std::string &get(MapBlock *block, u8 version);

    size_t size() const { return m_entries.size(); }
    // How many times get() serialized a block (the misses).
    u64 serializations() const { return m_serializations; }

private:
    using Key = std::pair<v3s16, u8>;
    struct Entry {
        bool underground;
        bool day_night_differs;
        std::vector<MapNode> nodes;
        std::string data;
        std::list<Key>::iterator use;
    };

    size_t m_capacity;
    std::map<Key, Entry> m_entries;
    std::list<Key> m_uses; // most recently used first
    u64 m_serializations = 0;
};
