/*
 * Each cached string has one key in a recency list, which hits move to the front and evictions
 * take from the back.
 */
#include "server/blockdatacache.h"

#include <algorithm>
#include <sstream>

// A capacity of 0 becomes 1, so eviction never calls back() on an empty list.
BlockDataCache::BlockDataCache(size_t capacity) : m_capacity(std::max<size_t>(capacity, 1)) {}

const std::string &BlockDataCache::get(MapBlock *block, u8 version) {
    Key key(block->getPos(), version);
    const MapBlock::DataStamp stamp = block->dataStamp();
    auto i = m_entries.find(key);
    if (i != m_entries.end()) {
        Entry &e = i->second;
        if (!block->isDummy() && e.stamp == stamp) {
            // Splicing relinks the node, so e.use stays valid.
            m_uses.splice(m_uses.begin(), m_uses, e.use);
            return e.data;
        }
        m_uses.erase(e.use);
        m_entries.erase(i);
    }

    // Serializing before evicting means a throw costs no other block its entry.
    std::ostringstream os(std::ios_base::binary);
    block->serialize(os, version);
    m_serializations++;

    if (m_entries.size() >= m_capacity) {
        m_entries.erase(m_uses.back());
        m_uses.pop_back();
    }
    m_uses.push_front(key);
    Entry &e = m_entries[key];
    e.stamp = stamp;
    e.data = os.str();
    e.use = m_uses.begin();
    return e.data;
}
