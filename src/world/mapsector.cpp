#include "world/mapsector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/debug.h"
#include "common/utility.h"

MapSector::MapSector(NodeContainer *parent, v2s16 pos)
    : m_differs_from_disk(true), m_usage_timer(0), m_parent(parent), m_pos(pos), m_block_cache(nullptr),
      m_block_cache_y(0) {}

MapSector::~MapSector() {
    deleteBlocks();
}

void MapSector::throwInvalidPosition() {
    throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
}

MapBlock *MapSector::getBlockBuffered(s16 y) {
    if (m_block_cache != nullptr && y == m_block_cache_y)
        return m_block_cache;
    MapBlock *block = nullptr;
    auto i = m_blocks.find(y);
    if (i != m_blocks.end())
        block = i->second;
    m_block_cache_y = y;
    m_block_cache = block;
    return block;
}

MapBlock *MapSector::getBlockNoCreate(s16 y) {
    MapBlock *block = getBlockNoCreateNoEx(y);
    if (block == nullptr)
        throwInvalidPosition();
    return block;
}

MapBlock *MapSector::getBlockNoCreateNoEx(s16 y) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return getBlockBuffered(y);
}

MapBlock *MapSector::createBlankBlockNoInsert(s16 y) {
    if (getBlockBuffered(y) != nullptr)
        throw AlreadyExistsException("Block already exists");
    return new MapBlock(m_parent, v3s16(m_pos.X, y, m_pos.Y));
}

MapBlock *MapSector::createBlankBlock(s16 y) {
    std::lock_guard<std::mutex> lock(m_mutex);
    MapBlock *block = createBlankBlockNoInsert(y);
    m_blocks[y] = block;
    return block;
}

void MapSector::insertBlockNoLock(MapBlock *block) {
    s16 block_y = block->getPos().Y;
    if (getBlockBuffered(block_y) != nullptr)
        throw AlreadyExistsException("Block already exists");
    v2s16 p2d(block->getPos().X, block->getPos().Z);
    ASSERT(p2d == m_pos);
    m_blocks[block_y] = block;
}

void MapSector::insertBlock(MapBlock *block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    insertBlockNoLock(block);
}

void MapSector::removeBlock(MapBlock *block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_block_cache = nullptr;
    m_blocks.erase(block->getPos().Y);
}

void MapSector::deleteBlocks() {
    // The blocks are deleted after m_mutex is released: a block's object list takes its own mutex as it goes,
    // and object stepping holds a list's mutex while it looks blocks up here.
    std::map<s16, MapBlock *> blocks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_block_cache = nullptr;
        blocks.swap(m_blocks);
    }
    for (auto &i : blocks)
        delete i.second;
}

void MapSector::getBlocks(std::list<MapBlock *> &dest) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &i : m_blocks)
        dest.push_back(i.second);
}

static bool inColumn(v3s16 p) {
    return p.X >= 0 && p.X < MAP_BLOCKSIZE && p.Z >= 0 && p.Z < MAP_BLOCKSIZE;
}

bool MapSector::isValidArea(v3s16 p_min_nodes, v3s16 p_max_nodes, std::map<s16, MapBlock *> *blocks) {
    if (!inColumn(p_min_nodes) || !inColumn(p_max_nodes))
        return false;
    s16 y_min = getNodeBlockY(p_min_nodes.Y);
    s16 y_max = getNodeBlockY(p_max_nodes.Y);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (s32 y = y_min; y <= y_max; y++) {
        MapBlock *block = getBlockBuffered((s16)y);
        if (block == nullptr || block->isDummy())
            return false;
    }
    if (blocks != nullptr) {
        for (s32 y = y_min; y <= y_max; y++)
            blocks->insert(std::make_pair((s16)y, getBlockBuffered((s16)y)));
    }
    return true;
}

void MapSector::getBlocksInArea(v3s16 p_min_nodes, v3s16 p_max_nodes, std::map<v3s16, MapBlock *> &dest) {
    s16 y_min = getNodeBlockY(p_min_nodes.Y);
    s16 y_max = getNodeBlockY(p_max_nodes.Y);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (s32 y = y_min; y <= y_max; y++) {
        MapBlock *block = getBlockBuffered((s16)y);
        if (block != nullptr)
            dest.insert(std::make_pair(block->getPos(), block));
    }
}

bool MapSector::isValidPosition(v3s16 p) {
    if (!inColumn(p))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return getBlockBuffered(getNodeBlockY(p.Y)) != nullptr;
}

MapNode MapSector::getNode(v3s16 p) {
    if (!inColumn(p))
        throw InvalidPositionException("MapSector only allows Y");
    s16 block_y = getNodeBlockY(p.Y);
    MapBlock *block = getBlockNoCreate(block_y);
    return block->getNode(v3s16(p.X, p.Y - block_y * MAP_BLOCKSIZE, p.Z));
}

void MapSector::setNode(v3s16 p, MapNode &n) {
    if (!inColumn(p))
        throw InvalidPositionException("MapSector only allows Y");
    s16 block_y = getNodeBlockY(p.Y);
    MapBlock *block = getBlockNoCreate(block_y);
    block->setNode(v3s16(p.X, p.Y - block_y * MAP_BLOCKSIZE, p.Z), n);
}

/*
    ServerMapSector
*/

ServerMapSector::ServerMapSector(NodeContainer *parent, v2s16 pos, u16 hm_split)
    : MapSector(parent, pos), m_objects(nullptr), m_heightmaps{nullptr, nullptr, nullptr, nullptr},
      m_hm_split(hm_split) {
    ASSERT(hm_split == 0 || hm_split == 1 || (hm_split & (hm_split - 1)) == 0);
    ASSERT(hm_split * hm_split <= 4);
}

ServerMapSector::~ServerMapSector() {
    for (u32 i = 0; i < (u32)m_hm_split * m_hm_split; i++)
        delete m_heightmaps[i];
    delete m_objects;
}

static bool isInArea(v2s16 p, u16 d) {
    return p.X >= 0 && p.X < d && p.Y >= 0 && p.Y < d;
}

void ServerMapSector::setHeightmap(v2s16 hm_p, FixedHeightmap *hm) {
    ASSERT(isInArea(hm_p, m_hm_split));
    s32 i = hm_p.Y * m_hm_split + hm_p.X;
    ASSERT(m_heightmaps[i] == __null);
    m_heightmaps[i] = hm;
    m_differs_from_disk = true;
}

FixedHeightmap *ServerMapSector::getHeightmap(v2s16 hm_p) {
    ASSERT(isInArea(hm_p, m_hm_split));
    return m_heightmaps[hm_p.Y * m_hm_split + hm_p.X];
}

f32 *ServerMapSector::squareHeights(v2s16 corner, s16 size, s32 &stride, bool &uncovered) {
    uncovered = m_hm_split == 0;
    v2s16 local, last_local;
    const int i = heightmapIndexAt(corner, local);
    if (i < 0 || heightmapIndexAt(corner + v2s16(size - 1, size - 1), last_local) != i)
        return nullptr;
    if (m_heightmaps[i] == nullptr) {
        uncovered = true;
        return nullptr;
    }
    return m_heightmaps[i]->heightsFrom(local, last_local, stride);
}

void ServerMapSector::getGroundHeightRow(s16 z, f32 row[MAP_BLOCKSIZE]) {
    const s16 width = m_hm_split == 0 ? MAP_BLOCKSIZE : MAP_BLOCKSIZE / m_hm_split;
    for (s16 x = 0; x < MAP_BLOCKSIZE; x += width) {
        v2s16 local;
        FixedHeightmap *hm = heightmapAt(v2s16(x, z), local);
        if (hm == nullptr)
            std::fill(row + x, row + x + width, GROUND_HEIGHT_UNSET);
        else
            hm->getGroundHeightRow(local, width, row + x);
    }
}

/*
    Sector metadata (big-endian):
      u8 version (2 to 11)
      8 and later:  u8 hm_split, then hm_split^2 heightmaps of blocksize 16 / hm_split (y outer, x inner)
      2 to 7:       one heightmap of blocksize 16
      5 and later:  u16 object count, then per object s16 X, Y, Z and u8 kind, in ascending position order
*/

void ServerMapSector::serialize(std::ostream &os, u8 version) {
    if (!ser_ver_supported(version))
        throw VersionMismatchException("ERROR: MapSector format not supported");
    ASSERT(m_objects != __null);

    writeU8(os, version);

    if (version >= 8) {
        if (m_hm_split >= 256)
            throw SerializationError("Sector has too many heightmaps");
        writeU8(os, (u8)m_hm_split);
        if (m_hm_split != 0) {
            u16 blocksize = MAP_BLOCKSIZE / m_hm_split;
            u32 hm_len = FixedHeightmap::serializedLength(version, blocksize);
            std::vector<u8> buf(hm_len);
            for (u32 i = 0; i < (u32)m_hm_split * m_hm_split; i++) {
                if (m_heightmaps[i] != nullptr) {
                    ASSERT(m_heightmaps[i]->getBlockSize() == blocksize);
                    m_heightmaps[i]->serialize(buf.data(), version);
                } else {
                    // A split position without a heightmap is written as unset heights.
                    FixedHeightmap unset(nullptr, v2s16(0, 0), blocksize);
                    unset.serialize(buf.data(), version);
                }
                os.write(reinterpret_cast<const char *>(buf.data()), hm_len);
            }
        }
    } else {
        // The old layout has room for exactly one heightmap covering the whole sector.
        if (m_hm_split != 1 || m_heightmaps[0] == nullptr)
            throw SerializationError("Cannot write sector heightmaps in old version");
        ASSERT(m_heightmaps[0]->getBlockSize() == MAP_BLOCKSIZE);
        u32 hm_len = FixedHeightmap::serializedLength(version, MAP_BLOCKSIZE);
        std::vector<u8> buf(hm_len);
        m_heightmaps[0]->serialize(buf.data(), version);
        os.write(reinterpret_cast<const char *>(buf.data()), hm_len);
    }

    if (version >= 5) {
        u16 count = m_objects->size() > 65535 ? 65535 : (u16)m_objects->size();
        writeU16(os, count);
        u16 written = 0;
        for (auto i = m_objects->begin(); i != m_objects->end() && written < count; ++i, written++) {
            u8 entry[7];
            writeV3S16(entry, i->first);
            writeU8(&entry[6], i->second);
            os.write(reinterpret_cast<const char *>(entry), 7);
        }
    }
}

// Reads n bytes into buf; what the input does not hold stays zero. Returns false when it ended early.
static bool readZeroFilled(std::istream &is, u8 *buf, size_t n) {
    memset(buf, 0, n);
    is.read(reinterpret_cast<char *>(buf), (std::streamsize)n);
    return (size_t)is.gcount() == n;
}

ServerMapSector *ServerMapSector::deSerialize(std::istream &is, NodeContainer *parent, v2s16 p2d,
                                              Heightmap *master_hm, std::map<v2s16, MapSector *> &sectors) {
    u8 version = SER_FMT_VER_INVALID;
    {
        char c;
        if (is.get(c))
            version = (u8)c;
    }
    if (!ser_ver_supported(version))
        throw VersionMismatchException("ERROR: MapSector format not supported");

    u16 hm_split = 1;
    if (version >= 8) {
        u8 b = 0;
        readZeroFilled(is, &b, 1);
        hm_split = b;
        if (hm_split != 0 && hm_split * hm_split > 4)
            throw SerializationError("Sector has too many heightmaps");
    }

    std::vector<FixedHeightmap *> heightmaps;
    std::map<v3s16, u8> *objects = new std::map<v3s16, u8>;
    bool ended = false;
    if (hm_split != 0) {
        u16 blocksize = MAP_BLOCKSIZE / hm_split;
        u32 hm_len = FixedHeightmap::serializedLength(version, blocksize);
        std::vector<u8> buf(hm_len);
        for (s16 y = 0; y < hm_split; y++) {
            for (s16 x = 0; x < hm_split; x++) {
                if (!readZeroFilled(is, buf.data(), hm_len))
                    ended = true;
                FixedHeightmap *hm =
                    new FixedHeightmap(master_hm, p2d * (s16)hm_split + v2s16(x, y), blocksize);
                hm->deSerialize(buf.data(), version);
                heightmaps.push_back(hm);
            }
        }
    }

    if (version >= 5 && !ended) {
        u8 countbuf[2];
        u16 count = readZeroFilled(is, countbuf, 2) ? readU16(countbuf) : 0;
        for (u16 i = 0; i < count; i++) {
            u8 entry[7];
            if (!readZeroFilled(is, entry, 7))
                break;
            objects->insert(std::make_pair(readV3S16(entry), readU8(&entry[6])));
        }
    }

    if (sectors.find(p2d) != sectors.end()) {
        dstream << "deSerializing existent sectors not supported "
                   "at the moment, because code hasn't been tested."
                << std::endl;
        ASSERT(0);
    }

    ServerMapSector *sector = new ServerMapSector(parent, p2d, hm_split);
    sectors[p2d] = sector;
    for (u32 i = 0; i < heightmaps.size(); i++)
        sector->m_heightmaps[i] = heightmaps[i];
    sector->m_objects = objects;
    return sector;
}
