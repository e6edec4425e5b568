// Rendering a map directory into a top-down picture: one pixel (or scale x scale pixels) per node column, in
// the colour of the column's topmost node that is not air, shaded by its height and by the slope towards its
// neighbours, water tinted by its depth. Columns without a stored block (or without any node but air) are
// transparent.
//
// The renderer only reads the map directory, so it may run beside a server that uses it: every file is read
// whole into memory and parsed from there (a file that the server replaces meanwhile is read either old or
// new), with the world model's own block and sector readers. A file that cannot be read or parsed is skipped
// with a warning that names it; rendering goes on.
//
// Picture orientation: +X to the right, +Z up (row 0 holds the highest Z of the area).
//
// Thread safety: none needed; the functions share no state.
#pragma once

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/types.h"

class MapFiles; // storage/mapfiles.h

// A failure that stops rendering (nothing to render, a picture too large, a directory that cannot be
// listed). Its text is meant for the operator.
class MapperError : public std::runtime_error {
public:
    explicit MapperError(const std::string &s) : std::runtime_error(s) {}
};

// A rectangle of node columns, both corners included.
struct MapArea {
    s32 x0 = 0, z0 = 0, x1 = -1, z1 = -1;

    s64 width() const { return (s64)x1 - x0 + 1; }
    s64 depth() const { return (s64)z1 - z0 + 1; }
};

// Node coordinates that a map directory can name: 16-bit block positions of 16 nodes.
const s32 MAPPER_NODE_MIN = -32768 * 16;
const s32 MAPPER_NODE_MAX = 32767 * 16 + 15;
// The largest picture rendered, in pixels; above it rendering is refused before anything is allocated
// (the picture and the columns take at most 8 bytes per pixel, 256 MiB in all).
const u64 MAPPER_MAX_PIXELS = (u64)1 << 25;
// The longest side of a picture, in pixels.
const u64 MAPPER_MAX_SIDE = 32768;
// Pixels per node column at most.
const u32 MAPPER_MAX_SCALE = 64;
// Block or sector metadata files longer than this are skipped as damaged (a block file holds at most a few
// hundred kilobytes).
const size_t MAPPER_MAX_FILE_SIZE = 64 << 20;
// Maps of at least this many sectors get progress lines.
const u32 MAPPER_PROGRESS_MIN_SECTORS = 100;

struct MapRenderOptions {
    // Without an area, the picture covers every stored sector.
    bool has_area = false;
    MapArea area;
    // Pixels per node column along each side, 1 to MAPPER_MAX_SCALE.
    u32 scale = 1;
    // Draw the borders of the sectors.
    bool grid = false;
    // Where warnings about skipped files go, one line each; null drops them.
    std::ostream *warnings = nullptr;
    // Where progress lines go ("Rendered 120 of 1200 sectors") on maps of at least
    // MAPPER_PROGRESS_MIN_SECTORS sectors; null drops them.
    std::ostream *progress = nullptr;
    // The stored sectors as listMapSectors gives them, when the caller has listed them already (rendering
    // many small areas of one map); null: the map directory is listed.
    const std::map<v2s16, std::string> *sectors = nullptr;
    // Where the map's files are read (only read; e.g. a world in PostgreSQL); null: the map directory.
    MapFiles *files = nullptr;
};

// 8-bit RGBA, row-major, 4 bytes per pixel, no padding.
struct RgbaImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;

    const u8 *pixel(u32 x, u32 y) const { return &pixels[((size_t)y * width + x) * 4]; }
};

struct MapRenderStats {
    MapArea area;          // the node columns the picture covers
    u32 sectors = 0;       // stored sectors inside the area
    u32 blocks = 0;        // block files read
    u32 skipped_files = 0; // files skipped with a warning
};

// Renders the map directory mapdir into image. Throws MapperError when the directory does not exist, when
// there is no area (no stored sector and none given), when the area lies outside the coordinates a map can
// hold, or when the picture would exceed MAPPER_MAX_SIDE or MAPPER_MAX_PIXELS.
void renderMap(const std::string &mapdir, const MapRenderOptions &options, RgbaImage &image,
               MapRenderStats &stats);

// The stored sectors of the map directory by position, with their directory names (only the names the
// server writes; names beginning with "." are left out). Empty when there are none or the directory cannot
// be listed.
std::map<v2s16, std::string> listMapSectors(const std::string &mapdir);
// The same through files (only read), for a map kept elsewhere than in a directory.
std::map<v2s16, std::string> listMapSectors(MapFiles &files, const std::string &mapdir);

// The palette: the unshaded colour of a node content (red, green, blue). Contents without an entry of their
// own get a loud magenta so that they stand out.
void contentColour(u8 content, u8 rgb[3]);

// The colour of a column whose topmost node is content at node height y (water: over depth water nodes);
// neighbour_rise is how much higher the column is than its neighbours towards the light (upper left), 0
// when they are missing. Alpha is always 255.
void columnColour(u8 content, s32 y, u32 depth, s32 neighbour_rise, u8 rgba[4]);
