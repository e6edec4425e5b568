/*
 * Brings a store of map tiles up to date with a map directory. renderTiles digests the stored
 * sectors, compares the digests with the previous index, and turns the differences into sets of
 * tiles to redo per zoom level. Zoom 0 is drawn by renderMap; a coarser tile is put together from
 * its four children read back from the store, so levels must run from fine to coarse and unchanged
 * children must still be there from earlier runs. The index travels between runs as text through
 * serializeTileIndex and parseTileIndex, and the statistics of a finished run feed tilesJson.
 */
#include "mapper/tiles.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "storage/filesys.h"
#include "world/map.h"
#include "world/mapblock.h"

namespace {

// Written by serializeTileIndex and compared whole by parseTileIndex, so changing it makes indexes
// written earlier unreadable.
const char *INDEX_HEADER = "cubeyard-tiles 1";

// Rounds towards negative infinity, where plain division rounds towards zero. For -1 / 2 the
// quotient is 0 with a remainder, and the signs differ, so the result is -1; without this, tiles
// on both sides of the origin would share number 0.
s32 floorDiv(s64 a, s64 b) {
    s64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return (s32)q;
}

// zoom must be 0 or negative: 0 gives 256 columns, -2 gives 1024.
s64 nodesPerTile(int zoom) {
    return (s64)TILE_SIZE << -zoom;
}

TileKey parentOf(const TileKey &k) {
    TileKey p;
    p.zoom = k.zoom - 1;
    p.x = floorDiv(k.x, 2);
    p.y = floorDiv(k.y, 2);
    return p;
}

// One corner node is enough, because tile sides are multiples of MAP_BLOCKSIZE and a sector
// therefore never straddles two tiles.
TileKey tileOfSector(int zoom, v2s16 s) {
    return tileOfNode(zoom, (s32)s.X * MAP_BLOCKSIZE, (s32)s.Y * MAP_BLOCKSIZE);
}

// Renders a finest-level tile. The renderer shades a column by its neighbours to the west and north, so the
// area is rendered one column and one row larger on those sides and cropped: tiles meet without seams.
void renderFinestTile(const std::string &mapdir, const std::map<v2s16, std::string> &sectors,
                      const TileKey &key, const TileRunOptions &options, RgbaImage &tile, u32 &skipped) {
    MapArea area = tileArea(key);
    MapRenderOptions ro;
    ro.has_area = true;
    ro.area = area;
    ro.warnings = options.warnings;
    ro.sectors = &sectors;
    // At the edge of the coordinate range there is no further column or row to add, and asking for
    // one would put the area outside what renderMap accepts. Each flag then counts as 0, both in
    // the enlargement and in the crop offset.
    const bool west = area.x0 > MAPPER_NODE_MIN, north = area.z1 < MAPPER_NODE_MAX;
    ro.area.x0 -= west;
    ro.area.z1 += north;
    RgbaImage big;
    MapRenderStats rs;
    renderMap(mapdir, ro, big, rs);
    skipped += rs.skipped_files;
    tile.width = tile.height = TILE_SIZE;
    tile.pixels.assign((size_t)TILE_SIZE * TILE_SIZE * 4, 0);
    for (u32 row = 0; row < TILE_SIZE; row++)
        std::copy(big.pixel(west, row + north), big.pixel(west, row + north) + TILE_SIZE * 4,
                  &tile.pixels[(size_t)row * TILE_SIZE * 4]);
}

// Halves a child tile into its quarter of parent; colours are weighted by their alpha so that transparent
// pixels do not darken the edges of the world.
void downscaleInto(const RgbaImage &child, u32 qx, u32 qy, RgbaImage &parent) {
    const u32 half = TILE_SIZE / 2;
    for (u32 y = 0; y < half; y++) {
        for (u32 x = 0; x < half; x++) {
            // The largest colour sum is 4 * 255 * 255 = 260100, well inside 32 bits.
            u32 sum[4] = {0, 0, 0, 0};
            for (u32 dy = 0; dy < 2; dy++) {
                for (u32 dx = 0; dx < 2; dx++) {
                    const u8 *p = child.pixel(x * 2 + dx, y * 2 + dy);
                    for (int i = 0; i < 3; i++)
                        sum[i] += (u32)p[i] * p[3];
                    sum[3] += p[3];
                }
            }
            u8 *q = &parent.pixels[(((size_t)(qy * half + y)) * TILE_SIZE + qx * half + x) * 4];
            // Four transparent pixels would mean dividing by zero. Skipping them relies on the
            // caller having cleared parent.
            if (sum[3] == 0)
                continue;
            // Both divisions round to nearest. One opaque pixel of red 200 beside three
            // transparent ones gives (51000 + 127) / 255 = 200, so the red is kept, while alpha
            // drops to (255 + 2) / 4 = 64.
            for (int i = 0; i < 3; i++)
                q[i] = (u8)((sum[i] + sum[3] / 2) / sum[3]);
            q[3] = (u8)((sum[3] + 2) / 4);
        }
    }
}

} // namespace

MapArea tileArea(const TileKey &key) {
    const s64 n = nodesPerTile(key.zoom);
    MapArea a;
    a.x0 = (s32)(key.x * n);
    a.x1 = (s32)(key.x * n + n - 1);
    // Tile y 0 at zoom 0 covers Z -1 down to -256, and y -1 covers 255 down to 0. tileOfNode is
    // the inverse and must change together with this.
    a.z1 = (s32)(-(s64)key.y * n - 1);
    a.z0 = (s32)(-(s64)key.y * n - n);
    return a;
}

TileKey tileOfNode(int zoom, s32 x, s32 z) {
    const s64 n = nodesPerTile(zoom);
    TileKey k;
    k.zoom = zoom;
    k.x = floorDiv(x, n);
    // The -1 puts Z 0 on tile -1 and Z -1 on tile 0, matching tileArea. The widening comes before
    // the negation so that no s32 value overflows.
    k.y = floorDiv(-(s64)z - 1, n);
    return k;
}

std::string serializeTileIndex(const TileIndex &index) {
    std::string out = std::string(INDEX_HEADER) + "\nlevels " + std::to_string(index.min_zoom) + "\n";
    char line[32];
    for (const auto &s : index.sectors) {
        snprintf(line, sizeof(line), "%s %016llx\n", ServerMap::getSectorSubDir(s.first).c_str(),
                 (unsigned long long)s.second);
        out += line;
    }
    return out;
}

bool parseTileIndex(const std::string &text, TileIndex &index, std::string &reason) {
    index = TileIndex();
    std::istringstream is(text);
    std::string line;
    if (!std::getline(is, line) || line != INDEX_HEADER) {
        reason = "not a tile index";
        return false;
    }
    // "levels 0" or "levels -N", N at most two digits and without leading zeros.
    int zoom = 1;
    if (std::getline(is, line) && line.compare(0, 7, "levels ") == 0 && line.size() <= 10) {
        const std::string n = line.substr(7);
        bool digits = n.size() >= 2 && n[0] == '-' && n[1] != '0';
        for (size_t i = 1; digits && i < n.size(); i++)
            digits = n[i] >= '0' && n[i] <= '9';
        zoom = n == "0" ? 0 : digits ? std::stoi(n) : 1;
    }
    if (zoom > 0 || zoom < TILE_MIN_ZOOM) {
        reason = "bad levels line";
        return false;
    }
    // Filled separately, so that a bad line halfway leaves index empty and not partly read.
    TileIndex parsed;
    parsed.min_zoom = zoom;
    while (std::getline(is, line)) {
        // "XXXXZZZZ " and 16 lower-case hex digits, exactly.
        bool ok = line.size() == 25 && line[8] == ' ';
        for (size_t i = 0; ok && i < line.size(); i++)
            ok = i == 8 || (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f');
        if (!ok) {
            reason = "bad sector line";
            return false;
        }
        v2s16 pos = ServerMap::getSectorPos(line.substr(0, 8));
        // The check above leaves exactly 16 hex digits, which fit 64 bits, so stoull cannot throw
        // here.
        parsed.sectors[pos] = std::stoull(line.substr(9), nullptr, 16);
    }
    index = parsed;
    return true;
}

u64 sectorDigest(const std::string &sectordir) {
    std::vector<std::string> names;
    for (const fs::DirListNode &node : fs::GetDirListing(sectordir))
        if (!node.dir)
            names.push_back(node.name);
    if (names.empty() && !fs::PathExists(sectordir))
        return 0;
    // The hash depends on order, and a listing may come in a different order each time.
    std::sort(names.begin(), names.end());
    // FNV-1a over each file's name, size and modification time.
    u64 h = 14695981039346656037ull;
    auto mix = [&h](const void *data, size_t len) {
        const u8 *p = (const u8 *)data;
        for (size_t i = 0; i < len; i++) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    for (const std::string &name : names) {
        struct stat st;
        if (stat((sectordir + "/" + name).c_str(), &st) != 0)
            continue;
        const s64 fields[3] = {(s64)st.st_size, (s64)st.st_mtim.tv_sec, (s64)st.st_mtim.tv_nsec};
        // The terminating zero is hashed too, which marks where the name ends and the fixed-size
        // fields begin.
        mix(name.c_str(), name.size() + 1);
        mix(fields, sizeof(fields));
    }
    // 0 is kept for a directory that cannot be listed, so a real hash of 0 becomes 1.
    return h == 0 ? 1 : h;
}

// previous must not point to next, which is cleared before the comparison. When writeTile throws,
// next already holds the new digests though tiles are still outstanding, so the index of a failed
// run must not be kept.
void renderTiles(const std::string &mapdir, const TileIndex *previous, TileIndex &next, TileStore &store,
                 const TileRunOptions &options, TileRunStats &stats) {
    stats = TileRunStats();
    if (!fs::PathExists(mapdir))
        throw MapperError("Map directory " + mapdir + " does not exist");
    const std::map<v2s16, std::string> sectors = listMapSectors(mapdir);
    if (sectors.empty())
        throw MapperError("No stored sectors in " + mapdir);
    stats.sectors = (u32)sectors.size();

    next = TileIndex();
    s32 x0 = INT_MAX, z0 = INT_MAX, x1 = INT_MIN, z1 = INT_MIN;
    for (const auto &s : sectors) {
        // The digest is taken before any tile is drawn. A file the server rewrites in between then
        // differs from it on the next run and is rendered again.
        next.sectors[s.first] = sectorDigest(mapdir + "/sectors/" + s.second);
        x0 = std::min<s32>(x0, s.first.X);
        x1 = std::max<s32>(x1, s.first.X);
        z0 = std::min<s32>(z0, s.first.Y);
        z1 = std::max<s32>(z1, s.first.Y);
    }
    stats.bounds.x0 = x0 * MAP_BLOCKSIZE;
    stats.bounds.z0 = z0 * MAP_BLOCKSIZE;
    stats.bounds.x1 = x1 * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
    stats.bounds.z1 = z1 * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;

    // Levels down to the first whose tiles span at most TILE_TOP_SPAN along each side.
    int min_zoom = 0;
    // a is the north-west tile and b the south-east one, so neither difference is negative. Bounds
    // of 0 to 1599 on both axes span 7 tiles at zoom 0, 4 at -1 and 2 at -2, where the loop stops.
    for (;; min_zoom--) {
        TileKey a = tileOfNode(min_zoom, stats.bounds.x0, stats.bounds.z1);
        TileKey b = tileOfNode(min_zoom, stats.bounds.x1, stats.bounds.z0);
        if ((b.x - a.x < TILE_TOP_SPAN && b.y - a.y < TILE_TOP_SPAN) || min_zoom == TILE_MIN_ZOOM)
            break;
    }
    next.min_zoom = min_zoom;
    stats.min_zoom = min_zoom;

    // The tiles there are: those with a stored sector on them.
    std::map<int, std::set<TileKey>> present;
    for (const auto &s : sectors) {
        TileKey k = tileOfSector(0, s.first);
        for (int z = 0; z >= min_zoom; z--, k = parentOf(k))
            present[z].insert(k);
    }

    // The tiles to render: everything without a usable index; else the tiles of the changed sectors and
    // those shaded from them (to the east and south), and, on levels the last run did not have, all.
    std::map<int, std::set<TileKey>> dirty;
    std::set<v2s16> changed;
    if (!previous) {
        dirty = present;
        for (const auto &s : sectors)
            changed.insert(s.first);
    } else {
        for (const auto &s : next.sectors) {
            auto it = previous->sectors.find(s.first);
            if (it == previous->sectors.end() || it->second != s.second)
                changed.insert(s.first);
        }
        for (const auto &s : previous->sectors)
            if (!next.sectors.count(s.first))
                changed.insert(s.first);
        for (const v2s16 &s : changed) {
            // A sector that has gone marks its tile as well; that is how a tile with nothing left
            // on it gets to the removal below.
            dirty[0].insert(tileOfSector(0, s));
            // Going one sector east or south reaches another tile only at a tile's edge: sector 15
            // ends at column 255, and column 256 on the next tile is shaded from it. Elsewhere the
            // set drops the duplicate. The limits keep the 16-bit position from wrapping.
            if (s.X < SHRT_MAX)
                dirty[0].insert(tileOfSector(0, v2s16(s.X + 1, s.Y)));
            if (s.Y > SHRT_MIN)
                dirty[0].insert(tileOfSector(0, v2s16(s.X, s.Y - 1)));
        }
        for (int z = -1; z >= min_zoom; z--) {
            for (const TileKey &k : dirty[z + 1])
                dirty[z].insert(parentOf(k));
            // The previous run wrote nothing at this level, so unchanged sectors need their tiles
            // here too.
            if (z < previous->min_zoom)
                dirty[z].insert(present[z].begin(), present[z].end());
        }
    }
    stats.changed_sectors = (u32)changed.size();

    u32 total = 0, done = 0;
    for (const auto &level : dirty)
        total += (u32)level.second.size();
    // A tenth of the tiles, rounded up: 25 tiles give a line at every third one and one at the
    // last.
    const u32 step = std::max<u32>(1, (total + 9) / 10);
    auto progress = [&]() {
        done++;
        if (options.progress && (done % step == 0 || done == total))
            *options.progress << "Rendered " << done << " of " << total << " tiles" << std::endl;
    };

    // Finest level first, then each coarser one from the level above it.
    RgbaImage tile, child;
    for (int z = 0; z >= min_zoom; z--) {
        for (const TileKey &k : dirty[z]) {
            // Also true for a neighbour marked only for its shading that holds no sector;
            // removeTile then finds nothing and the count stays the same.
            bool empty = !present[z].count(k);
            if (!empty && z == 0) {
                renderFinestTile(mapdir, sectors, k, options, tile, stats.skipped_files);
            } else if (!empty) {
                tile.width = tile.height = TILE_SIZE;
                // The buffer still holds the tile before, and quarters without a child are not
                // written.
                tile.pixels.assign((size_t)TILE_SIZE * TILE_SIZE * 4, 0);
                // Bit 0 of q picks the column and bit 1 the row. Parent (3, -1) has children x 6
                // and 7, y -2 and -1, which parentOf maps back to it.
                for (u32 q = 0; q < 4; q++) {
                    TileKey c;
                    c.zoom = z + 1;
                    c.x = k.x * 2 + (s32)(q & 1);
                    c.y = k.y * 2 + (s32)(q >> 1);
                    if (!present[z + 1].count(c))
                        continue;
                    // downscaleInto indexes the child as a full-size tile, so the size has to be
                    // checked first.
                    if (store.readTile(c, child) && child.width == TILE_SIZE && child.height == TILE_SIZE)
                        downscaleInto(child, q & 1, q >> 1, tile);
                    else if (options.warnings)
                        *options.warnings << "WARNING: Cannot read tile " << c.zoom << "/" << c.x << "/" << c.y
                                          << "; its part of the coarser tile stays empty" << std::endl;
                }
            }
            // A tile whose sectors hold nothing but air is kept (transparent): the page asks for every
            // tile that has a sector on it.
            if (empty) {
                stats.removed += store.removeTile(k);
            } else {
                store.writeTile(k, tile);
                stats.rendered++;
            }
            progress();
        }
    }
    // Lists the tiles that exist, not just those rendered now, since the page needs the whole set
    // after a partial run too.
    for (int z = 0; z >= min_zoom; z--)
        for (const TileKey &k : present[z])
            stats.tiles[z].insert(std::make_pair(k.x, k.y));
}

// Only numbers go in, so nothing needs escaping. Zooms are quoted because JSON keys must be
// strings, as in "-1":[[0,-1]], and come coarsest first in the map's order.
std::string tilesJson(const TileRunStats &stats) {
    std::ostringstream os;
    os << "{\"tile_size\":" << TILE_SIZE << ",\"sector_size\":" << MAP_BLOCKSIZE
       << ",\"min_zoom\":" << stats.min_zoom << ",\"max_zoom\":0,\"bounds\":{\"x0\":" << stats.bounds.x0
       << ",\"z0\":" << stats.bounds.z0 << ",\"x1\":" << stats.bounds.x1 << ",\"z1\":" << stats.bounds.z1
       << "},\"tiles\":{";
    bool first_level = true;
    for (const auto &level : stats.tiles) {
        os << (first_level ? "" : ",") << "\"" << level.first << "\":[";
        first_level = false;
        bool first = true;
        for (const auto &t : level.second) {
            os << (first ? "" : ",") << "[" << t.first << "," << t.second << "]";
            first = false;
        }
        os << "]";
    }
    os << "}}\n";
    return os.str();
}
