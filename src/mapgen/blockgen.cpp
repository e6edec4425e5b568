#include "mapgen/blockgen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "common/utility.h"
#include "mapgen/sectorgen.h"
#include "world/mapblockobject.h"

static const char *const EMERGE_BLOCK_FUNCTION =
    "MapBlock* ServerMap::emergeBlock(v3s16, bool, irr::core::map<irr::core::vector3d<short int>, "
    "MapBlock*>&, "
    "irr::core::map<irr::core::vector3d<short int>, MapBlock*>&)";

v3f findCaveStart(Map *map, v3s16 blockpos) {
    // The start is next to the last air node of the last face that has one, the faces taken in the order
    // -Z, +Z, -X, +X and each one row by row (y outer): so they are searched backwards, up to the first air.
    // A face lies wholly in one neighbour block: a missing or dummy neighbour skips the whole face.
    const s16 last = MAP_BLOCKSIZE - 1;
    for (int face = 3; face >= 0; face--) {
        const bool on_x = face >= 2;
        const s16 side = face % 2 == 0 ? -1 : 1;
        MapBlock *block =
            map->getBlockNoCreateNoEx(blockpos + (on_x ? v3s16(side, 0, 0) : v3s16(0, 0, side)));
        if (block == nullptr || block->isDummy())
            continue;
        const MapNode *data = block->readData();
        const s16 layer = side < 0 ? last : 0; // the neighbour's layer that touches this block
        const f32 start_at = side < 0 ? 0 : 15;
        for (s16 y = last; y >= 0; y--)
            for (s16 a = last; a >= 0; a--) {
                const v3s16 p = on_x ? v3s16(layer, y, a) : v3s16(a, y, layer);
                if (data[MapBlock::index(p)].d != CONTENT_AIR)
                    continue;
                return on_x ? v3f(start_at, y + 1, a + 1) : v3f(a + 1, y + 1, start_at);
            }
    }
    return v3f(0, 0, 0);
}

static bool inBlock(s32 v) {
    return v >= 0 && v < MAP_BLOCKSIZE;
}

namespace {

// The cells a tunnel step of radius r clears around its centre, as runs along x: the cells (dx, dy, dz)
// with dz in -(r / 2)..r - r / 2 - 1, dx in -w..w - 1 for w = r - |dz| and |dy| <= r - |dx| - 1. For each
// (dy, dz) those are the dx with |dx| <= r - 1 - |dy|.
struct CaveStepRuns {
    static const s32 MAX_RADIUS = 4;
    struct Run {
        s32 dy, dz, dx0, dx1;
    };
    Run runs[MAX_RADIUS + 1][2 * MAX_RADIUS * (2 * MAX_RADIUS - 1)];
    u32 count[MAX_RADIUS + 1] = {};

    CaveStepRuns() {
        for (s32 r = 0; r <= MAX_RADIUS; r++)
            for (s32 dz = -(r / 2); dz <= r - r / 2 - 1; dz++) {
                const s32 w = r - std::abs(dz);
                if (w <= 0)
                    continue;
                for (s32 dy = 1 - r; dy <= r - 1; dy++) {
                    const s32 a = r - 1 - std::abs(dy);
                    const s32 dx0 = std::max(-w, -a), dx1 = std::min(w - 1, a);
                    if (dx0 <= dx1)
                        runs[r][count[r]++] = Run{dy, dz, dx0, dx1};
                }
            }
    }
};

const CaveStepRuns g_cave_step_runs;

} // namespace

void carveCaves(v3f start, CaveMask &mask) {
    v3f c = start;
    for (int segment = 0; segment < 3; segment++) {
        v3f e;
        e.Z = (f32)(rand() % 15) + 0.5f;
        e.Y = (f32)(rand() % 15) + 0.5f;
        e.X = (f32)(rand() % 15) + 0.5f;
        s32 r = rand() % 5;
        const CaveStepRuns::Run *runs = g_cave_step_runs.runs[r];
        const u32 run_count = g_cave_step_runs.count[r];
        // 25 steps along the segment; t accumulates in single precision. A step at the centre of the one
        // before it clears the same cells again, so it is left out.
        s32 last_kx = -1, last_ky = -1, last_kz = -1;
        for (f32 t = 0; t < 1.0; t += 0.04) {
            s32 kx = (s32)(c.X + t * (e.X - c.X));
            s32 ky = (s32)(c.Y + t * (e.Y - c.Y));
            s32 kz = (s32)(c.Z + t * (e.Z - c.Z));
            if (kx == last_kx && ky == last_ky && kz == last_kz)
                continue;
            last_kx = kx;
            last_ky = ky;
            last_kz = kz;
            // Only the cells inside the block are set.
            for (u32 i = 0; i < run_count; i++) {
                const s32 y = ky + runs[i].dy, z = kz + runs[i].dz;
                if (!inBlock(y) || !inBlock(z))
                    continue;
                const s32 x0 = std::max(kx + runs[i].dx0, 0), x1 = std::min(kx + runs[i].dx1, MAP_BLOCKSIZE - 1);
                if (x0 <= x1)
                    mask.setRun(caveMaskIndex(0, y, z) / MAP_BLOCKSIZE, (u32)x0, (u32)x1);
            }
        }
        c = e;
    }
}

s16 getMudDepth(f32 slope) {
    if (slope < 0.6)
        return 5;
    if (slope > 1.2)
        return 0;
    return (s16)(((0.6 - slope) * 0.8333333 + 1) * 5);
}

// Whether the cell was replaced.
static bool veinCell(MapNode &n, u8 content) {
    if (n.d != CONTENT_STONE)
        return false;
    if (rand() % 8 != 0)
        return false;
    n = MapNode(content);
    return true;
}

namespace {

// The offsets in the node array of the 26 neighbours of a node, in g_26dirs order.
struct NeighbourOffsets {
    s32 offsets[26];
    NeighbourOffsets() {
        for (int i = 0; i < 26; i++)
            offsets[i] = g_26dirs[i].X + MAP_BLOCKSIZE * g_26dirs[i].Y +
                         MAP_BLOCKSIZE * MAP_BLOCKSIZE * g_26dirs[i].Z;
    }
};

// Made on first use: g_26dirs belongs to another file's initialisation.
const NeighbourOffsets &neighbourOffsets() {
    static const NeighbourOffsets offsets;
    return offsets;
}

} // namespace

void addVein(MapBlock *block, v3s16 centre, u8 content) {
    // centre lies in 1..14 on every axis: the vein stays inside the block.
    ASSERT(block->isValidPosition(centre - v3s16(1, 1, 1)) &&
           block->isValidPosition(centre + v3s16(1, 1, 1)));
    MapNode *at = block->getData() + MapBlock::index(centre);
    bool changed = veinCell(*at, content);
    for (s32 offset : neighbourOffsets().offsets)
        changed |= veinCell(at[offset], content);
    if (changed)
        block->setChangedFlag();
}

u16 getCoalValue(f32 coal_amount) {
    f32 cv = coal_amount * 30;
    if (!(cv > 0))
        return 0;
    if (cv >= 65535.0f)
        return 65535;
    return (u16)cv;
}

// A random position in 1..14 on each axis: z, y, x drawn in that order.
static v3s16 randomInnerPos() {
    s16 z = rand() % 14 + 1;
    s16 y = rand() % 14 + 1;
    s16 x = rand() % 14 + 1;
    return v3s16(x, y, z);
}

void addMinerals(MapBlock *block, s32 min_surface, f32 coal_amount) {
    s32 mese_count = 1 - block->getPos().Y + min_surface / 16;
    for (s32 i = 0; i < mese_count; i++) {
        if (rand() % 2 == 1)
            continue;
        addVein(block, randomInnerPos(), CONTENT_MESE);
    }

    u16 cv = getCoalValue(coal_amount);
    if (cv == 0)
        return;
    u16 q = 60 / cv;
    int chance = rand();
    if (q != 0 && chance % q != 0)
        return;
    u32 r = (u32)(rand() % 16);
    u16 count = (u16)(r * r * r * cv / 1000);
    for (u32 i = 0; i < count; i++)
        addVein(block, randomInnerPos(), CONTENT_COALSTONE);
}

static void setSectorNode(ServerMapSector *sector, v3s16 p, u8 content) {
    MapNode n(content, 0, 0);
    sector->setNode(p, n);
}

static void placeTree(ServerMapSector *sector, v3s16 q) {
    for (s16 y = 0; y <= 3; y++)
        setSectorNode(sector, q + v3s16(0, y, 0), CONTENT_TREE);
    for (s16 z = -1; z <= 1; z++)
        for (s16 x = -1; x <= 1; x++)
            setSectorNode(sector, q + v3s16(x, 4, z), CONTENT_LEAVES);
    for (s16 z = -1; z <= 1; z++)
        for (s16 x = -1; x <= 1; x++)
            if (x != 0 || z != 0)
                setSectorNode(sector, q + v3s16(x, 3, z), CONTENT_LEAVES);
}

static bool ravineKeeps(u8 d) {
    switch (d) {
    case CONTENT_AIR:
    case CONTENT_UNKNOWN:
    case CONTENT_WATER:
    case CONTENT_TREE:
    case CONTENT_TORCH:
    case CONTENT_ENDLESS_WATER:
    case CONTENT_LEAVES:
    case CONTENT_CLOUD:
    case CONTENT_COALSTONE:
    case CONTENT_MESE:
        return true;
    default:
        return false;
    }
}

static void placeRavine(ServerMapSector *sector, v3s16 q) {
    s16 d0 = rand() % 10 - 20;
    s16 zoff = 0;
    for (s16 xoff = -6; xoff <= 6; xoff++) {
        zoff = zoff + rand() % 3 - 1;
        if (zoff < -4)
            zoff = -4;
        if (zoff >= 6)
            zoff = 5;
        s16 ys = d0 + rand() % 2;
        for (s16 yy = ys; yy <= 6; yy++) {
            for (s16 k = -2; k <= 1; k++) {
                v3s16 n = q + v3s16(xoff, yy, zoff + k);
                if (ravineKeeps(sector->getNode(n).d))
                    continue;
                setSectorNode(sector, n, k == -2 || k == 1 ? CONTENT_STONE : CONTENT_AIR);
            }
        }
    }
}

static bool fitsS16(s32 v) {
    return v >= -32768 && v <= 32767;
}

void placeSectorObjects(ServerMapSector *sector, std::map<v3s16, MapBlock *> &changed_blocks,
                        std::map<v3s16, MapBlock *> &lighting_invalidated_blocks) {
    if (sector->m_objects == nullptr)
        return;
    std::map<s16, MapBlock *> touched;
    std::list<v3s16> done;

    for (const auto &entry : *sector->m_objects) {
        const v3s16 q = entry.first;
        const u8 type = entry.second;
        v3s16 lo(0, 0, 0);
        v3s16 hi(0, 0, 0);
        switch (type) {
        case SECTOR_OBJECT_TORCH:
        case SECTOR_OBJECT_BUSH:
            break;
        case SECTOR_OBJECT_TREE:
            lo = v3s16(-1, 0, -1);
            hi = v3s16(1, 4, 1);
            break;
        case SECTOR_OBJECT_RAVINE:
            lo = v3s16(-6, -20, -6);
            hi = v3s16(6, 6, 6);
            break;
        default:
            if (log_allowed("ServerMap::emergeBlock(): Invalid heightmap object", dstream))
                dstream << "ServerMap::emergeBlock(): Invalid heightmap object" << std::endl;
            continue;
        }
        // Keys come from stored sectors too: an area that leaves the coordinate range would wrap around
        // and pass the area check without its blocks. It can never be complete, so it stays pending.
        if (!fitsS16(q.X + lo.X) || !fitsS16(q.Y + lo.Y) || !fitsS16(q.Z + lo.Z) || !fitsS16(q.X + hi.X) ||
            !fitsS16(q.Y + hi.Y) || !fitsS16(q.Z + hi.Z))
            continue;
        v3s16 a = q + lo;
        v3s16 b = q + hi;
        if (!sector->isValidArea(a, b, &touched))
            continue;

        try {
            switch (type) {
            case SECTOR_OBJECT_TORCH:
                setSectorNode(sector, q, CONTENT_TORCH);
                break;
            case SECTOR_OBJECT_TREE:
                placeTree(sector, q);
                sector->getBlocksInArea(a, b, lighting_invalidated_blocks);
                break;
            case SECTOR_OBJECT_BUSH:
                setSectorNode(sector, q, CONTENT_LEAVES);
                break;
            case SECTOR_OBJECT_RAVINE:
                placeRavine(sector, q);
                sector->getBlocksInArea(a, b, lighting_invalidated_blocks);
                break;
            }
        } catch (InvalidPositionException &e) {
            dstream << "WARNING: " << EMERGE_BLOCK_FUNCTION << ": while inserting object " << (int)type
                    << " to (" << q.X << "," << q.Y << "," << q.Z << "):"
                    << " InvalidPositionException.what()=" << e.what() << std::endl;
            ASSERT(0);
        }
        done.push_back(q);
    }

    for (const v3s16 &q : done)
        sector->m_objects->erase(q);
    for (const auto &i : touched)
        changed_blocks.insert(std::make_pair(i.second->getPos(), i.second));
}

static s32 clampToBlock(s32 y) {
    return std::min(std::max(y, 0), (s32)MAP_BLOCKSIZE);
}

// The nodes getGroundNode gives. Each column has three runs: stone (or cave) up to the stone top, mud
// (grass on a surface at or above level 0) up to the surface, then what lies above it, which depends on
// the height alone. The nodes are written a row of 16 along x at a time, as the node array lies; a row
// wholly above every surface of its layer, or wholly in stone without caves, is one node 16 times. The
// cave mask shares the node array's index.
static void fillGround(MapNode *data, s32 y0, const s32 surfaces[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                       const s32 stone_tops[MAP_BLOCKSIZE][MAP_BLOCKSIZE], const CaveMask &cave, u8 water) {
    MapNode above[MAP_BLOCKSIZE];
    for (s32 y = 0; y < MAP_BLOCKSIZE; y++)
        above[y] = getGroundNode(y0 + y, y0 + y - 1, y0 + y - 1, false, water);
    const MapNode stone(CONTENT_STONE), cave_air(CONTENT_AIR, 0, 0), mud(CONTENT_MUD), grass(CONTENT_GRASS);
    // The whole rows, copied in one go.
    MapNode above_rows[MAP_BLOCKSIZE][MAP_BLOCKSIZE], stone_row[MAP_BLOCKSIZE];
    for (s32 y = 0; y < MAP_BLOCKSIZE; y++)
        for (s32 x = 0; x < MAP_BLOCKSIZE; x++)
            above_rows[y][x] = above[y];
    for (s32 x = 0; x < MAP_BLOCKSIZE; x++)
        stone_row[x] = stone;
    auto fill = [](MapNode *row, const MapNode(&nodes)[MAP_BLOCKSIZE]) { memcpy(row, nodes, sizeof nodes); };
    for (s32 z = 0; z < MAP_BLOCKSIZE; z++) {
        s32 stone_end[MAP_BLOCKSIZE], mud_end[MAP_BLOCKSIZE];
        s32 lowest_stone_end = MAP_BLOCKSIZE, highest_mud_end = 0;
        for (s32 x = 0; x < MAP_BLOCKSIZE; x++) {
            const s32 surface = surfaces[z][x];
            const s32 stone_top = std::min(stone_tops[z][x], surface);
            stone_end[x] = clampToBlock(stone_top - y0 + 1);
            mud_end[x] = clampToBlock(surface - y0 + 1);
            lowest_stone_end = std::min(lowest_stone_end, stone_end[x]);
            highest_mud_end = std::max(highest_mud_end, mud_end[x]);
        }
        for (s32 y = 0; y < MAP_BLOCKSIZE; y++) {
            const u32 r = (u32)(z * MAP_BLOCKSIZE + y);
            MapNode *row = data + r * MAP_BLOCKSIZE;
            if (y >= highest_mud_end) {
                fill(row, above_rows[y]);
                continue;
            }
            if (y < lowest_stone_end && cave.rows[r] == 0) {
                fill(row, stone_row);
                continue;
            }
            for (s32 x = 0; x < MAP_BLOCKSIZE; x++) {
                if (y < stone_end[x])
                    row[x] = (cave.rows[r] >> x & 1) != 0 ? cave_air : stone;
                else if (y < mud_end[x])
                    row[x] = y0 + y == surfaces[z][x] && surfaces[z][x] >= 0 ? grass : mud;
                else
                    row[x] = above[y];
            }
        }
    }
}

// The sector's ground heights over a block and one column around it, as sector->getGroundHeight gives
// them: the ring lies outside the sector's heightmaps and is always unset.
static void readBlockHeights(ServerMapSector *sector, f32 heights[MAP_BLOCKSIZE + 2][MAP_BLOCKSIZE + 2]) {
    for (s16 x = 0; x < MAP_BLOCKSIZE + 2; x++) {
        heights[0][x] = GROUND_HEIGHT_UNSET;
        heights[MAP_BLOCKSIZE + 1][x] = GROUND_HEIGHT_UNSET;
    }
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
        heights[z + 1][0] = GROUND_HEIGHT_UNSET;
        sector->getGroundHeightRow(z, &heights[z + 1][1]);
        heights[z + 1][MAP_BLOCKSIZE + 1] = GROUND_HEIGHT_UNSET;
    }
}

MapBlock *emergeBlockInSector(Map *map, ServerMapSector *sector, v3s16 p, bool only_from_disk,
                              const BlockGenParams &params, std::map<v3s16, MapBlock *> &changed_blocks,
                              std::map<v3s16, MapBlock *> &lighting_invalidated_blocks) {
    MapBlock *existing = sector->getBlockNoCreateNoEx(p.Y);
    if (existing != nullptr && !existing->isDummy())
        return existing;

    if (only_from_disk) {
        if (existing == nullptr) {
            existing = new MapBlock(map, p, true);
            sector->insertBlock(existing);
        }
        return existing;
    }

    if (isOverGenerationLimit(p.X) || isOverGenerationLimit(p.Y) || isOverGenerationLimit(p.Z))
        throw InvalidPositionException("emergeBlock(): pos. over limit");

    if (map->mapType() == MAPTYPE_SERVER)
        static_cast<ServerMap *>(map)->m_blocks_generated++;
    // Out of the sector while it is generated.
    std::unique_ptr<MapBlock> owned;
    if (existing != nullptr) {
        sector->removeBlock(existing);
        owned.reset(existing);
        owned->unDummify();
    } else {
        owned.reset(sector->createBlankBlockNoInsert(p.Y));
    }
    MapBlock *block = owned.get();

    // Caves.
    CaveMask cave;
    carveCaves(findCaveStart(map, p), cave);

    // Ground.
    const u8 water = params.endless_water ? CONTENT_ENDLESS_WATER : CONTENT_WATER;
    s32 min_surface = 32767;
    s32 max_surface = -32768;
    const s32 y0 = (s32)p.Y * MAP_BLOCKSIZE;
    // The ground of each column first, then the nodes straight into the node array.
    s32 surfaces[MAP_BLOCKSIZE][MAP_BLOCKSIZE], stone_tops[MAP_BLOCKSIZE][MAP_BLOCKSIZE]; // [z][x]
    // The sector's heights over the block and one column around it, read once for heights and slopes.
    f32 heights[MAP_BLOCKSIZE + 2][MAP_BLOCKSIZE + 2]; // [z + 1][x + 1]
    readBlockHeights(sector, heights);
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
        for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
            f32 h = heights[z + 1][x + 1];
            if (h < -9000000) {
                if (log_allowed("WARNING: Surface height not found in sector", dstream))
                    dstream << "WARNING: Surface height not found in sector for block that is being emerged"
                            << std::endl;
                h = 0;
            }
            const f32 h0 = heights[z + 1][x + 1], x_minus = heights[z + 1][x], x_plus = heights[z + 1][x + 2],
                      y_minus = heights[z][x + 1], y_plus = heights[z + 2][x + 1];
            // Inside the sector all four neighbours are there (unless unset): central differences.
            const v2f slope = x_minus > GROUND_HEIGHT_VALID_MIN && x_plus > GROUND_HEIGHT_VALID_MIN &&
                                      y_minus > GROUND_HEIGHT_VALID_MIN && y_plus > GROUND_HEIGHT_VALID_MIN
                                  ? v2f(((x_plus - h0) - (x_minus - h0)) / 2, ((y_plus - h0) - (y_minus - h0)) / 2)
                                  : Heightmappish::slopeOf(h0, x_minus, x_plus, y_minus, y_plus);
            f32 s = (f32)std::sqrt((f64)(slope.X * slope.X + slope.Y * slope.Y));
            s32 surface = heightToS16(h);
            surfaces[z][x] = surface;
            stone_tops[z][x] = surface - getMudDepth(s);
            if (surface < min_surface)
                min_surface = surface;
            if (surface > max_surface)
                max_surface = surface;
        }
    }
    fillGround(block->getData(), y0, surfaces, stone_tops, cave, water);

    block->setChangedFlag();
    bool underground = (s32)MAP_BLOCKSIZE * (p.Y + 1) <= min_surface;
    block->setIsUnderground(underground);

    if (y0 < max_surface) {
        lighting_invalidated_blocks[p] = block;
        addMinerals(block, min_surface, params.coal_amount);
    }

    if (underground) {
        v3s16 r = randomInnerPos();
        block->addObject(new RatObject(nullptr, -1, v3f(r.X * 10, r.Y * 10, r.Z * 10)));
    }

    sector->insertBlock(owned.release());
    sector->m_differs_from_disk = true;

    placeSectorObjects(sector, changed_blocks, lighting_invalidated_blocks);
    return block;
}

MapBlock *ServerMap::emergeBlock(v3s16 p, bool only_from_disk, std::map<v3s16, MapBlock *> &changed_blocks,
                                 std::map<v3s16, MapBlock *> &lighting_invalidated_blocks) {
    DSTACK("%s: p=(%d,%d,%d), only_from_disk=%d", EMERGE_BLOCK_FUNCTION, p.X, p.Y, p.Z, only_from_disk);

    MapSector *sector = emergeSector(v2s16(p.X, p.Z));
    ASSERT(sector->getId() == 0);

    BlockGenParams params;
    params.endless_water = g_settings.getBool("endless_water");
    params.coal_amount = g_settings.getFloat("coal_amount");
    return emergeBlockInSector(this, static_cast<ServerMapSector *>(sector), p, only_from_disk, params,
                               changed_blocks, lighting_invalidated_blocks);
}
