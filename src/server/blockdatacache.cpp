#include "server/blockdatacache.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <type_traits>

static_assert(std::is_trivially_copyable<MapNode>::value &&
                  std::has_unique_object_representations<MapNode>::value,
              "the cache compares nodes bytewise");

BlockDataCache::BlockDataCache(size_t capacity) : m_capacity(std::max<size_t>(capacity, 1)) {}

const std::string &BlockDataCache::get(MapBlock *block, u8 version) {
    Key key(block->getPos(), version);
    const MapNode *nodes = block->getData();
    auto i = m_entries.find(key);
    if (i != m_entries.end()) {
        Entry &e = i->second;
        if (nodes != nullptr && e.underground == block->getIsUnderground() &&
            e.day_night_differs == block->getDayNightDiff() &&
            memcmp(e.nodes.data(), nodes, sizeof(MapNode) * MapBlock::nodecount) == 0) {
            m_uses.splice(m_uses.begin(), m_uses, e.use);
            return e.data;
        }
        m_uses.erase(e.use);
        m_entries.erase(i);
    }

    std::ostringstream os(std::ios_base::binary);
    block->serialize(os, version);
    m_serializations++;

    if (m_entries.size() >= m_capacity) {
        m_entries.erase(m_uses.back());
        m_uses.pop_back();
    }
    m_uses.push_front(key);
    Entry &e = m_entries[key];
    e.underground = block->getIsUnderground();
    e.day_night_differs = block->getDayNightDiff();
    e.nodes.assign(nodes, nodes + MapBlock::nodecount);
    e.data = os.str();
    e.use = m_uses.begin();
    return e.data;
}
