/*
 * Turns a sector position into terrain: emergeSector looks in memory, then in storage, and only
 * then has newSectorMeta call generateSector. That function first fills four heightmaps from the
 * coarse master heights, then draws trees, bushes and perhaps a ravine at positions whose height
 * it reads from those finished heightmaps. The master's corner heights and slopes limit how many
 * plants may be drawn. All draws share the process-wide rand(), so adding, dropping or reordering
 * a call changes the draws after it.
 */
#include "mapgen/sectorgen.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/debug.h"
#include "common/exceptions.h"

// The most trees or bushes a sector may draw. Only absurd amounts (over 4096 for trees) reach it; it keeps
// the draws of one sector bounded (every tree or bush costs three rand() calls and a height look-up).
static const u32 MAX_PLANT_COUNT = 65535;

// Truncates toward zero to a count of at most MAX_PLANT_COUNT; nothing below 0 (or NaN).
static u32 countFromFloat(f64 v) {
    // Written as a negation because a comparison with NaN is false, which sends NaN here too.
    if (!(v > 0.0))
        return 0;
    // Has to come before the cast: converting a float beyond the u32 range is undefined.
    if (v >= MAX_PLANT_COUNT)
        return MAX_PLANT_COUNT;
    return (u32)v;
}

SectorTerrainStats getSectorTerrainStats(Heightmap *master, v2s16 p2d) {
    const s16 x = p2d.X;
    const s16 y = p2d.Y;
    f32 h00 = master->getGroundHeight(v2s16(x * 2, y * 2), true);
    f32 h10 = master->getGroundHeight(v2s16(x * 2 + 2, y * 2), true);
    f32 h11 = master->getGroundHeight(v2s16(x * 2 + 2, y * 2 + 2), true);
    f32 h01 = master->getGroundHeight(v2s16(x * 2, y * 2 + 2), true);
    // The slopes around master point p2d itself (not around the sector's corners).
    v2f s0 = master->getSlope(v2s16(x, y));
    v2f s1 = master->getSlope(v2s16(x, y + 1));
    v2f s2 = master->getSlope(v2s16(x + 1, y + 1));
    v2f s3 = master->getSlope(v2s16(x + 1, y));

    SectorTerrainStats stats;
    f32 avg = (h10 + h00 + h11 + h01) * 0.25f;
    // 0.015625 is 1/64: a quarter for the mean of four distances, then 1/16. Corners 0, 0, 16, 16
    // have mean 8 and distances summing to 32, so pitness is 0.5.
    stats.pitness =
        (std::fabs(avg - h00) + std::fabs(avg - h10) + std::fabs(avg - h11) + std::fabs(avg - h01)) *
        0.015625f;
    // X slopes at x + 1 (s2, s3) less those at x (s0, s1), plus Y slopes at y + 1 (s1, s2) less
    // those at y (s0, s3).
    stats.curvature = ((s2.X + s1.Y + s2.Y + s3.X) - (s0.X + s1.X + s3.Y + s0.Y)) * 0.015625f;
    return stats;
}

u32 getTreeMax(f32 plants_amount, f32 pitness) {
    f64 tree_max = 16.0f * plants_amount;
    f32 pitness2 = pitness * pitness;
    // Steep ground thins the trees. The divisor is 1 at the threshold, so the limit does not jump
    // there; with amount 1 and pitness 0.5 it is 8.33, and 16 / 8.33 leaves 1 tree.
    if (pitness2 > 0.03)
        tree_max /= pitness2 * 33.333333333333336;
    return countFromFloat(tree_max);
}

u32 getBushMax(f32 plants_amount, f32 curvature) {
    if (!(curvature > 0))
        return 0;
    u32 a = countFromFloat(plants_amount * 48.0f);
    // Grows with the hollow until a caps it, from curvature 0.25 on. Amount 1 and curvature 0.1
    // give a = 48 and b = 19, so 19.
    u32 b = countFromFloat(curvature * (f32)a * 4.0f);
    return a < b ? a : b;
}

s32 getRavineDivisor(f32 ravines_amount) {
    // Amount 1 gives 20, one sector in 20; amount 40 gives 0.5, which truncates to 0 and means no
    // ravine.
    f32 d = 20 / ravines_amount;
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0f)
        return 2147483647;
    if (d <= -2147483647.0f)
        return -2147483647;
    return (s32)d;
}

// The ground height of the sector's column (x, z) one node up, as a node Y.
static s16 objectY(ServerMapSector *sector, s16 x, s16 z) {
    return heightToS16(sector->getGroundHeight(v2s16(x, z)) + 1);
}

ServerMapSector *generateSector(NodeContainer *parent, Heightmap *node_master, Heightmap *master, v2s16 p2d,
                                const MapParams &params, Heightmap *generate_through) {
    ServerMapSector *sector = new ServerMapSector(parent, p2d, 2);

    // The surface: one 8 x 8 heightmap per quarter, seeded by the master heights at its corners.
    for (s16 y = 0; y < 2; y++) {
        for (s16 x = 0; x < 2; x++) {
            v2s16 m(p2d.X * 2 + x, p2d.Y * 2 + y);
            // The corners run round the square, not row by row; getSectorCorners uses the same
            // order.
            f32 corners[4] = {
                master->getGroundHeight(m, true),
                master->getGroundHeight(m + v2s16(1, 0), true),
                master->getGroundHeight(m + v2s16(1, 1), true),
                master->getGroundHeight(m + v2s16(0, 1), true),
            };
            FixedHeightmap *hm =
                new FixedHeightmap(generate_through != nullptr ? generate_through : node_master, m, 8);
            sector->setHeightmap(v2s16(x, y), hm);
            hm->generateContinued(0.5f, 0.2f, corners);
            // Replaces generate_through, which newSectorMeta keeps on its stack and which is gone
            // once that returns.
            hm->setMaster(node_master);
        }
    }

    sector->m_objects = new std::map<v3s16, u8>;
    std::map<v3s16, u8> &objects = *sector->m_objects;

    SectorTerrainStats stats = getSectorTerrainStats(master, p2d);

    u32 tree_max = getTreeMax(params.plants_amount, stats.pitness);
    // The + 1 makes tree_max itself possible and keeps the modulus above zero. One draw is spent
    // even when no tree is allowed.
    u32 count = (u32)rand() % (tree_max + 1);
    for (u32 i = 0; i < count; i++) {
        s16 x = rand() % 14 + 1;
        s16 z = rand() % 14 + 1;
        // A repeated column gives the same key, and insert keeps the first entry: fewer than count
        // objects may result, and a bush never replaces a tree.
        s16 y = objectY(sector, x, z);
        if (y >= 0)
            objects.insert(std::make_pair(v3s16(x, y, z), (u8)SECTOR_OBJECT_TREE));
    }

    u32 bush_max = getBushMax(params.plants_amount, stats.curvature);
    count = (u32)rand() % (bush_max + 1);
    for (u32 i = 0; i < count; i++) {
        s16 x = rand() % 16;
        s16 z = rand() % 16;
        s16 y = objectY(sector, x, z);
        if (y >= 0)
            objects.insert(std::make_pair(v3s16(x, y, z), (u8)SECTOR_OBJECT_BUSH));
    }

    if (params.ravines_amount != 0) {
        // Drawn before the divisor is known, so a divisor of 0 uses up a draw as well.
        int r = rand();
        s32 d = getRavineDivisor(params.ravines_amount);
        if (d != 0 && r % d == 0) {
            // Separate statements fix which draw becomes x and which z; as arguments of one call
            // their order would be unspecified.
            s16 x = rand() % 3 + 6;
            s16 z = rand() % 3 + 6;
            s16 y = objectY(sector, x, z);
            objects.insert(std::make_pair(v3s16(x, y, z), (u8)SECTOR_OBJECT_RAVINE));
        }
    }

    return sector;
}

MapSector *ServerMap::emergeSector(v2s16 p2d) {
    DSTACK("%s: p2d=(%d,%d)", "virtual MapSector* ServerMap::emergeSector(v2s16)", p2d.X, p2d.Y);

    if (MapSector *sector = getSectorNoGenerateNoEx(p2d))
        return sector;

    // Storage has to be tried before generating, or a stored sector would be replaced by a fresh
    // one.
    if (loadSectorFull(p2d))
        return getSectorNoGenerate(p2d);

    // newSectorMeta answers these same conditions with nullptr; throwing first keeps a null sector
    // out of m_sectors.
    if (m_heightmap == nullptr)
        throw InvalidPositionException("emergeSector(): no heightmap");
    if (isOverGenerationLimit(p2d.X) || isOverGenerationLimit(p2d.Y))
        throw InvalidPositionException("emergeSector(): pos. over limit");

    ServerMapSector *sector = newSectorMeta(p2d);

    std::lock_guard<std::mutex> lock(m_sector_mutex);
    // Inserted only after its heightmaps and objects are complete, so a look-up in m_sectors
    // cannot find it half generated.
    m_sectors[p2d] = sector;
    return sector;
}

ServerMapSector *ServerMap::newSectorMeta(v2s16 p2d) {
    if (m_heightmap == nullptr || isOverGenerationLimit(p2d.X) || isOverGenerationLimit(p2d.Y))
        return nullptr;
    // The sector's heightmaps read and write the heights of the sectors around it many times over.
    SectorHeights heights(*this);
    return generateSector(this, &m_heightmap_wrapper, m_heightmap, p2d, m_params, &heights);
}

void ServerMap::getSectorCorners(v2s16 p2d, s16 corners[4]) {
    ASSERT(m_heightmap != __null);
    // Neighbouring sectors lie two master points apart and share corners: sector (3, -1) reads (6,
    // -2), (8, -2), (8, 0) and (6, 0).
    const v2s16 m(p2d.X * 2, p2d.Y * 2);
    const v2s16 offsets[4] = {v2s16(0, 0), v2s16(2, 0), v2s16(2, 2), v2s16(0, 2)};
    for (int i = 0; i < 4; i++)
        corners[i] = heightToS16(m_heightmap->getGroundHeight(m + offsets[i], true));
}
