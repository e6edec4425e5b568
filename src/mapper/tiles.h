// A pyramid of 256 x 256 map tiles for a zoomable web map, rendered from a map directory and kept fresh by
// re-rendering only the tiles whose sectors changed since the last run.
//
// Tile coordinates are those of a web map on a flat plane (Leaflet's CRS.Simple with one map unit per node):
// zoom 0 is the finest level, one pixel per node column; each level below halves the resolution (zoom -1:
// one pixel per 2 x 2 columns, downscaled from zoom 0). Tile (x, y) at zoom z covers n = 256 << -z node
// columns a side: X from x * n to x * n + n - 1 and, since the map's y grows downwards while +Z is up,
// Z from -y * n - 1 down to -y * n - n. Row 0 of a tile holds its highest Z.
//
// What a run needs from the previous one is a small index of the sectors it saw: per sector a digest of the
// names, sizes and modification times of its files. A sector whose digest differs (or that appeared or went
// away) marks its tiles for re-rendering, and so do the tiles that shade their edges from it.
//
// Thread safety: none needed; the functions share no state.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "mapper/maprender.h"

const u32 TILE_SIZE = 256;
// The coarsest zoom: two tiles at -11 (2^19 node columns a side) span every coordinate a map can hold.
const int TILE_MIN_ZOOM = -11;
// A pyramid ends at the first level whose tiles span at most this many tiles along each side.
const s32 TILE_TOP_SPAN = 2;

struct TileKey {
    int zoom = 0;
    s32 x = 0, y = 0;

    bool operator<(const TileKey &o) const {
        return zoom != o.zoom ? zoom < o.zoom : x != o.x ? x < o.x : y < o.y;
    }
    bool operator==(const TileKey &o) const { return zoom == o.zoom && x == o.x && y == o.y; }
};

// The node columns tile key covers.
MapArea tileArea(const TileKey &key);
// The tile at zoom that holds node column (x, z).
TileKey tileOfNode(int zoom, s32 x, s32 z);

// Where the tiles go. Tiles never written read as absent.
class TileStore {
public:
    virtual ~TileStore() = default;
    // Reads a TILE_SIZE x TILE_SIZE tile into image; false when there is none or it cannot be read.
    virtual bool readTile(const TileKey &key, RgbaImage &image) = 0;
    // Writes the tile, replacing one that exists. Throws MapperError when it cannot be written.
    virtual void writeTile(const TileKey &key, const RgbaImage &image) = 0;
    // Removes the tile; false when there was none.
    virtual bool removeTile(const TileKey &key) = 0;
};

// What one run leaves for the next.
struct TileIndex {
    int min_zoom = 0;                // the coarsest level written
    std::map<v2s16, u64> sectors;    // the digest of every stored sector
};

// The index's text: a header line, the levels, then one line per sector ("ffff0002 <16 hex digits>").
std::string serializeTileIndex(const TileIndex &index);
// Parses an index as serializeTileIndex writes it; false with a reason (and index left empty) on anything
// else. Its input is a file in the output directory, so it is checked like outside data.
bool parseTileIndex(const std::string &text, TileIndex &index, std::string &reason);

// The digest of a sector directory: the names, sizes and modification times of its files (names beginning
// with "." left out). 0 when the directory cannot be listed.
u64 sectorDigest(const std::string &sectordir);

struct TileRunOptions {
    // Warnings about skipped files and an unusable index, one line each; null drops them.
    std::ostream *warnings = nullptr;
    // Progress lines ("Rendered 120 of 1200 tiles"); null drops them.
    std::ostream *progress = nullptr;
};

struct TileRunStats {
    u32 sectors = 0;          // stored sectors
    u32 changed_sectors = 0;  // sectors new, changed or gone since the last run
    u32 rendered = 0;         // tiles written this run
    u32 removed = 0;          // tiles removed because nothing is left to show on them
    u32 skipped_files = 0;    // map files skipped with a warning
    int min_zoom = 0;         // the coarsest level
    MapArea bounds;           // the node columns of all stored sectors
    std::map<int, std::set<std::pair<s32, s32>>> tiles; // every tile there is now, by zoom
};

// Renders the map directory mapdir into store. previous is the last run's index (null: render everything);
// next receives this run's. Throws MapperError when mapdir does not exist or has no stored sector, or when
// a tile cannot be written.
void renderTiles(const std::string &mapdir, const TileIndex *previous, TileIndex &next, TileStore &store,
                 const TileRunOptions &options, TileRunStats &stats);

// The description of the pyramid that the web page reads (tiles.json): tile size, levels, bounds and the
// list of tiles per level.
std::string tilesJson(const TileRunStats &stats);
