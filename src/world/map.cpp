#include "world/map.h"

#include "common/debug.h"
#include "common/utility.h"

static void throwInvalidPosition() {
    throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
}

Map::Map(std::ostream &dout)
    : m_dout(dout), m_sector_cache(nullptr), m_sector_cache_p(0, 0), m_heightmap_wrapper(this) {}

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

MapSector *Map::getSectorNoGenerateNoEx(v2s16 p) {
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    MapSector *sector = nullptr;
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

bool Map::isValidPosition(v3s16 p) {
    return getBlockNoCreateNoEx(getNodeBlockPos(p)) != nullptr;
}

MapNode Map::getNode(v3s16 p) {
    v3s16 blockpos = getNodeBlockPos(p);
    MapBlock *block = getBlockNoCreate(blockpos);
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

namespace {

// The ground height of world column p, in the sector sectorAt gives for its position (null: none there).
template <typename SectorAt> f32 groundHeightIn(v2s16 p, SectorAt sectorAt) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = sectorAt(sectorpos);
    if (sector == nullptr)
        return GROUND_HEIGHT_UNSET;
    return sector->getGroundHeight(p - sectorpos * MAP_BLOCKSIZE, false);
}

// Sets the ground height of world column p in the sector sectorAt gives; false when there is none or it
// refuses.
template <typename SectorAt> bool setGroundHeightIn(v2s16 p, f32 y, SectorAt sectorAt) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = sectorAt(sectorpos);
    if (sector == nullptr)
        return false;
    return sector->setGroundHeightNoEx(p - sectorpos * MAP_BLOCKSIZE, y, false);
}

} // namespace

f32 Map::getGroundHeight(v2s16 p, bool generate) {
    return groundHeightIn(p, [this](v2s16 sectorpos) { return getSectorNoGenerateNoEx(sectorpos); });
}

void Map::setGroundHeight(v2s16 p, f32 y, bool generate) {
    v2s16 sectorpos = getNodeSectorPos(p);
    MapSector *sector = getSectorNoGenerate(sectorpos);
    sector->setGroundHeight(p - sectorpos * MAP_BLOCKSIZE, y, false);
}

bool Map::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    return setGroundHeightIn(p, y, [this](v2s16 sectorpos) { return getSectorNoGenerateNoEx(sectorpos); });
}

MapSector *SectorHeights::sectorAt(v2s16 sectorpos) {
    for (const auto &f : m_found)
        if (f.first == sectorpos)
            return f.second;
    MapSector *sector = m_map.getSectorNoGenerateNoEx(sectorpos);
    m_found.emplace_back(sectorpos, sector);
    return sector;
}

f32 SectorHeights::getGroundHeight(v2s16 p, bool generate) {
    return groundHeightIn(p, [this](v2s16 sectorpos) { return sectorAt(sectorpos); });
}

void SectorHeights::setGroundHeight(v2s16 p, f32 y, bool generate) {
    m_map.setGroundHeight(p, y, generate);
}

bool SectorHeights::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    return setGroundHeightIn(p, y, [this](v2s16 sectorpos) { return sectorAt(sectorpos); });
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
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    std::list<v2s16> sector_deletion_queue;
    for (auto &i : m_sectors) {
        MapSector *sector = i.second;
        if (sector->m_usage_timer > timeout && !holdsUnsavedChanges(sector)) {
            sector_deletion_queue.push_back(i.first);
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
        ASSERT(i != m_sectors.end());
        MapSector *sector = i->second;
        if (only_blocks) {
            sector->deleteBlocks();
        } else {
            if (m_sector_cache == sector)
                m_sector_cache = nullptr;
            m_sectors.erase(i);
            delete sector;
        }
    }
    m_cache_lock.releaseExclusive();
}
