/*
 * Finds sectors, blocks, nodes and ground heights in the loaded world, and ages and unloads
 * sectors. A position narrows in steps: the (X, Z) pair picks a sector, Y picks a block in it, and
 * subtracting the container's origin leaves the local offset. Map's look-ups go through
 * getSectorNoGenerateNoEx, which resets the sector's usage timer and so keeps a sector in use away
 * from deleteUnusedSectors. SectorHeights takes that path once per sector and then works on
 * remembered pointers, which hold only while the sectors stay loaded.
 */
#include "world/map.h"

#include <algorithm>

#include "common/debug.h"
#include "common/utility.h"

static void throwInvalidPosition() {
    throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
}

Map::Map(std::ostream &dout)
    : m_dout(dout), m_sector_cache(nullptr), m_sector_cache_p(0, 0), m_heightmap_wrapper(this) {}

// A derived destructor runs before this one, so it still finds the sectors in place, for instance
// to save them.
Map::~Map() {
    for (auto &i : m_sectors)
        delete i.second;
}

MapSector *Map::getSectorNoGenerate(v2s16 p) {
    MapSector *sector = getSectorNoGenerateNoEx(p);
    if (sector == nullptr)
        throwInvalidPosition();
    return sector;
}

// The mutex is released on return, so the pointer is good only until something deletes the sector.
// A miss leaves the cached sector as it was.
MapSector *Map::getSectorNoGenerateNoEx(v2s16 p) {
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    MapSector *sector = nullptr;
    // The null test comes first because the cached position starts as (0, 0), which is also a real
    // sector position.
    if (m_sector_cache != nullptr && p == m_sector_cache_p) {
        sector = m_sector_cache;
    } else {
        auto i = m_sectors.find(p);
        if (i == m_sectors.end())
            return nullptr;
        sector = i->second;
        m_sector_cache = sector;
        m_sector_cache_p = p;
    }
    // Cache hits reset the timer too; otherwise a sector used over and over would age as if idle.
    sector->m_usage_timer = 0;
    return sector;
}

MapBlock *Map::getBlockNoCreate(v3s16 p) {
    MapSector *sector = getSectorNoGenerate(v2s16(p.X, p.Z));
    return sector->getBlockNoCreate(p.Y);
}

// The throwing look-up's answers without its exceptions: missing blocks are common in lighting and
// generation, and an exception per miss costs more than the look-up itself.
MapBlock *Map::getBlockNoCreateNoEx(v3s16 p) {
    MapSector *sector = getSectorNoGenerateNoEx(v2s16(p.X, p.Z));
    if (sector == nullptr)
        return nullptr;
    return sector->getBlockNoCreateNoEx(p.Y);
}

// True for a dummy block as well, so getNode can still throw at a position that passes this test.
bool Map::isValidPosition(v3s16 p) {
    return getBlockNoCreateNoEx(getNodeBlockPos(p)) != nullptr;
}

MapNode Map::getNode(v3s16 p) {
    v3s16 blockpos = getNodeBlockPos(p);
    MapBlock *block = getBlockNoCreate(blockpos);
    // Block positions round down, so the offset is never negative: X = -1 lies in block -1, and -1
    // - (-1 * 16) = 15.
    return block->getNode(p - blockpos * MAP_BLOCKSIZE);
}

void Map::setNode(v3s16 p, MapNode &n) {
    v3s16 blockpos = getNodeBlockPos(p);
    MapBlock *block = getBlockNoCreate(blockpos);
    block->setNode(p - blockpos * MAP_BLOCKSIZE, n);
}

bool Map::isNodeUnderground(v3s16 p) {
    MapBlock *block = getBlockNoCreateNoEx(getNodeBlockPos(p));
    return block != nullptr && block->getIsUnderground();
}

bool Map::dayNightDiffed(v3s16 blockpos) {
    static const v3s16 order[7] = {v3s16(0, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0), v3s16(0, 0, -1),
                                   v3s16(1, 0, 0), v3s16(0, 1, 0),  v3s16(0, 0, 1)};
    for (const v3s16 &d : order) {
        MapBlock *block = getBlockNoCreateNoEx(blockpos + d);
        if (block != nullptr && block->getDayNightDiff())
            return true;
    }
    return false;
}

f32 Map::getGroundHeight(v2s16 p, bool generate) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = getSectorNoGenerateNoEx(sectorpos);
    if (sector == nullptr)
        return GROUND_HEIGHT_UNSET;
    return sector->getGroundHeight(p - sectorpos * MAP_BLOCKSIZE, false);
}

void Map::setGroundHeight(v2s16 p, f32 y, bool generate) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = getSectorNoGenerate(sectorpos);
    sector->setGroundHeight(p - sectorpos * MAP_BLOCKSIZE, y, false);
}

// False when there is no sector there or it refuses.
bool Map::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = getSectorNoGenerateNoEx(sectorpos);
    if (sector == nullptr)
        return false;
    return sector->setGroundHeightNoEx(p - sectorpos * MAP_BLOCKSIZE, y, false);
}

void SectorHeights::findSquare(Square &square, u32 key, v2s16 p) {
    const v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = nullptr;
    auto found = std::find_if(m_found.begin(), m_found.end(),
                              [&](const std::pair<v2s16, MapSector *> &f) { return f.first == sectorpos; });
    if (found != m_found.end()) {
        sector = found->second;
    } else {
        sector = m_map.getSectorNoGenerateNoEx(sectorpos);
        // A missing sector is remembered as null, so it is not looked up again and stays missing
        // for the life of this object.
        m_found.emplace_back(sectorpos, sector);
    }
    // The slot may have held another square: columns X = 0 and X = 32 give square positions 0 and
    // 4, whose low two bits are equal. Each field that the new kind relies on is therefore set
    // afresh.
    square.key = key;
    square.sector = sector;
    square.heights = nullptr;
    if (sector == nullptr) {
        square.kind = Square::NO_SECTOR;
        return;
    }
    // Stays the answer for a sector of another type, and when squareHeights gives no pointer
    // without reporting the square as uncovered.
    square.kind = Square::THROUGH_SECTOR;
    if (sector->getId() != MAPSECTOR_SERVER)
        return;
    const v2s16 local = p - sectorpos * MAP_BLOCKSIZE;
    // Clearing the low three bits gives the square's first column: local X = 13 becomes 8.
    const v2s16 corner(local.X & ~SQUARE_MASK, local.Y & ~SQUARE_MASK);
    bool uncovered = false;
    square.heights = static_cast<ServerMapSector *>(sector)->squareHeights(corner, SQUARE_MASK + 1,
                                                                           square.stride, uncovered);
    if (square.heights != nullptr)
        square.kind = Square::DIRECT;
    else if (uncovered)
        square.kind = Square::NO_HEIGHTS;
}

f32 SectorHeights::getGroundHeight(v2s16 p, bool generate) {
    const Square &square = squareAt(p);
    switch (square.kind) {
    case Square::DIRECT:
        // Sectors are 16 columns wide, a multiple of 8, so the world position can be masked
        // directly: with p = (-3, 10) the index is 5 + 2 * stride.
        return square.heights[(p.X & SQUARE_MASK) + square.stride * (p.Y & SQUARE_MASK)];
    case Square::THROUGH_SECTOR:
        return square.sector->getGroundHeight(p - getNodeSectorPos(p) * MAP_BLOCKSIZE, false);
    default:
        return GROUND_HEIGHT_UNSET;
    }
}

void SectorHeights::setGroundHeight(v2s16 p, f32 y, bool generate) {
    // Goes through the map so that a missing sector throws, where setGroundHeightNoEx returns
    // false.
    m_map.setGroundHeight(p, y, generate);
}

bool SectorHeights::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    const Square &square = squareAt(p);
    switch (square.kind) {
    case Square::DIRECT:
        square.heights[(p.X & SQUARE_MASK) + square.stride * (p.Y & SQUARE_MASK)] = y;
        // The height was written past the sector's own setter, so the change has to be flagged
        // here.
        square.sector->m_differs_from_disk = true;
        return true;
    case Square::THROUGH_SECTOR:
        return square.sector->setGroundHeightNoEx(p - getNodeSectorPos(p) * MAP_BLOCKSIZE, y, false);
    case Square::NO_HEIGHTS:
        return true;
    default:
        return false;
    }
}

void Map::save(bool only_changed) {
    ASSERT(0);
}

void Map::PrintInfo(std::ostream &out) {
    out << "Map: ";
}

void Map::timerUpdate(f32 dtime) {
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    for (auto &i : m_sectors)
        i.second->m_usage_timer += dtime;
}

void Map::countLoaded(u32 &sectors, u32 &blocks) {
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    sectors = (u32)m_sectors.size();
    blocks = 0;
    for (auto &i : m_sectors) {
        std::list<MapBlock *> list;
        i.second->getBlocks(list);
        blocks += (u32)list.size();
    }
}

u32 Map::deleteUnusedSectors(f32 timeout, bool only_blocks, std::list<v3s16> *deleted_blocks) {
    // This mutex is not recursive: code called from here, holdsUnsavedChanges included, must not
    // look up sectors through the map, or it would deadlock.
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    std::list<v2s16> sector_deletion_queue;
    for (auto &i : m_sectors) {
        MapSector *sector = i.second;
        if (sector->m_usage_timer > timeout && !holdsUnsavedChanges(sector)) {
            // Positions are only collected here, because erasing the current entry would break the
            // loop over m_sectors.
            sector_deletion_queue.push_back(i.first);
            // Block positions must be read now, while the blocks still exist.
            if (deleted_blocks != nullptr) {
                std::list<MapBlock *> blocks;
                sector->getBlocks(blocks);
                for (MapBlock *block : blocks)
                    deleted_blocks->push_back(block->getPos());
            }
        }
    }
    deleteSectors(sector_deletion_queue, only_blocks);
    return (u32)sector_deletion_queue.size();
}

void Map::deleteSectors(std::list<v2s16> &list, bool only_blocks) {
    m_cache_lock.getExclusive();
    for (const v2s16 &p : list) {
        auto i = m_sectors.find(p);
        // When whole sectors are deleted, a position listed twice fails here, since its first turn
        // erased the entry.
        ASSERT(i != m_sectors.end());
        MapSector *sector = i->second;
        if (only_blocks) {
            sector->deleteBlocks();
        } else {
            // Without this, the next look-up of the same position would return the deleted sector.
            // Emptying a sector keeps the object, so the cache stays valid then.
            if (m_sector_cache == sector)
                m_sector_cache = nullptr;
            m_sectors.erase(i);
            delete sector;
        }
    }
    m_cache_lock.releaseExclusive();
}
