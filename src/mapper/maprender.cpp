#include "mapper/maprender.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "common/exceptions.h"
#include "storage/filesys.h"
#include "storage/mapfiles.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/mapnode.h"
#include "world/mapsector.h"

namespace {

// What the picture shows of one node column.
struct ColumnTop {
    u8 content = CONTENT_AIR; // CONTENT_AIR: nothing to show
    u8 depth = 0;             // water nodes from the surface down, at most 255
    s16 y = 0;                // node height of the topmost node, clamped to 16 bits
};

// One column while the blocks of its sector are read from the top down.
struct ColumnScan {
    u8 content = CONTENT_AIR;
    bool done = false;     // nothing below can change what is shown
    bool counting = false; // under a water surface, counting its depth
    u32 depth = 0;
    s32 y = 0;
};

bool isWater(u8 content) {
    return content == CONTENT_WATER || content == CONTENT_ENDLESS_WATER;
}

// Reads the whole file into data; false with a reason when it cannot be opened or read or is too long.
bool readWholeFile(MapFiles &files, const std::string &path, std::string &data, std::string &reason) {
    std::unique_ptr<std::istream> opened = files.openRead(path);
    if (!opened) {
        reason = "cannot open file";
        return false;
    }
    std::istream &is = *opened;
    data.clear();
    char buf[65536];
    while (is) {
        is.read(buf, sizeof(buf));
        data.append(buf, (size_t)is.gcount());
        if (data.size() > MAPPER_MAX_FILE_SIZE) {
            reason = "file too large";
            return false;
        }
    }
    if (is.bad()) {
        reason = "cannot read file";
        return false;
    }
    return true;
}

class Renderer {
public:
    Renderer(const std::string &mapdir, const MapRenderOptions &options, MapRenderStats &stats)
        : m_mapdir(mapdir), m_options(options), m_stats(stats),
          m_files(options.files ? *options.files : m_disk) {}

    void run(RgbaImage &image);

private:
    void renderSector(v2s16 pos, const std::string &name);
    void checkSectorMeta(v2s16 pos, const std::string &path);
    // Reads one block file into block; false (after a warning) when it is unreadable or damaged.
    bool readBlock(const std::string &path, MapBlock &block);
    void skip(const std::string &path, const std::string &reason);
    void paint(RgbaImage &image);

    const std::string &m_mapdir;
    const MapRenderOptions &m_options;
    MapRenderStats &m_stats;
    DiskMapFiles m_disk;
    MapFiles &m_files; // only read
    MapArea m_area;
    std::vector<ColumnTop> m_columns; // m_area's columns, row-major from the highest Z down
};

void Renderer::skip(const std::string &path, const std::string &reason) {
    m_stats.skipped_files++;
    if (m_options.warnings)
        *m_options.warnings << "WARNING: Skipping " << path << ": " << reason << std::endl;
}

void Renderer::checkSectorMeta(v2s16 pos, const std::string &path) {
    // The picture needs nothing from the metadata, but a sector whose metadata cannot be read is one the
    // server cannot load: say so.
    std::string data, reason;
    if (!readWholeFile(m_files, path, data, reason)) {
        skip(path, reason);
        return;
    }
    std::istringstream is(data, std::ios_base::binary);
    std::map<v2s16, MapSector *> sectors;
    try {
        delete ServerMapSector::deSerialize(is, nullptr, pos, nullptr, sectors);
    } catch (std::exception &e) {
        skip(path, e.what());
    }
}

bool Renderer::readBlock(const std::string &path, MapBlock &block) {
    std::string data, reason;
    if (!readWholeFile(m_files, path, data, reason)) {
        skip(path, reason);
        return false;
    }
    if (data.empty()) {
        skip(path, "empty file");
        return false;
    }
    std::istringstream is(data, std::ios_base::binary);
    u8 version = (u8)is.get();
    try {
        // The object list that follows the block data does not show in the picture.
        block.deSerialize(is, version);
    } catch (std::exception &e) {
        skip(path, e.what());
        return false;
    }
    m_stats.blocks++;
    return true;
}

void Renderer::renderSector(v2s16 pos, const std::string &name) {
    const std::string sectordir = m_mapdir + "/sectors/" + name;
    checkSectorMeta(pos, sectordir + "/heightmap");

    // Block files from the top down; other names (the metadata among them) are not blocks.
    std::vector<std::pair<s16, std::string>> blockfiles;
    for (const fs::DirListNode &node : m_files.getDirListing(sectordir)) {
        if (node.dir)
            continue;
        try {
            blockfiles.push_back(std::make_pair(ServerMap::getBlockPos(name, node.name).Y, node.name));
        } catch (InvalidFilenameException &) {
        }
    }
    std::sort(blockfiles.begin(), blockfiles.end(),
              [](const std::pair<s16, std::string> &a, const std::pair<s16, std::string> &b) {
                  return a.first > b.first;
              });

    const s32 nx0 = (s32)pos.X * MAP_BLOCKSIZE, nz0 = (s32)pos.Y * MAP_BLOCKSIZE;
    ColumnScan scan[MAP_BLOCKSIZE * MAP_BLOCKSIZE];
    u32 remaining = 0;
    for (s32 z = 0; z < MAP_BLOCKSIZE; z++) {
        for (s32 x = 0; x < MAP_BLOCKSIZE; x++) {
            bool inside =
                nx0 + x >= m_area.x0 && nx0 + x <= m_area.x1 && nz0 + z >= m_area.z0 && nz0 + z <= m_area.z1;
            scan[z * MAP_BLOCKSIZE + x].done = !inside;
            remaining += inside;
        }
    }

    bool have_previous = false;
    s32 previous_y = 0;
    for (const auto &bf : blockfiles) {
        if (remaining == 0)
            break; // every column has its top: the blocks below cannot show
        const s32 by = bf.first;
        if (have_previous && by != previous_y - 1) {
            // A missing (or skipped) block: the depth of the water above it is not known further.
            for (ColumnScan &c : scan) {
                if (c.counting) {
                    c.counting = false;
                    c.done = true;
                    remaining--;
                }
            }
        }
        have_previous = true;
        previous_y = by;

        MapBlock block(nullptr, v3s16(pos.X, (s16)by, pos.Y));
        if (!readBlock(sectordir + "/" + bf.second, block))
            continue;
        const MapNode *data = block.readData();
        for (s32 z = 0; z < MAP_BLOCKSIZE; z++) {
            for (s32 x = 0; x < MAP_BLOCKSIZE; x++) {
                ColumnScan &c = scan[z * MAP_BLOCKSIZE + x];
                for (s32 y = MAP_BLOCKSIZE - 1; y >= 0 && !c.done; y--) {
                    u8 d = data[MapBlock::index(v3s16(x, y, z))].d;
                    if (c.counting) {
                        if (isWater(d)) {
                            c.depth++;
                        } else {
                            c.counting = false;
                            c.done = true;
                            remaining--;
                        }
                    } else if (d != CONTENT_AIR) {
                        c.content = d;
                        c.y = by * MAP_BLOCKSIZE + y;
                        if (isWater(d)) {
                            c.counting = true;
                            c.depth = 1;
                        } else {
                            c.done = true;
                            remaining--;
                        }
                    }
                }
            }
        }
    }

    const s64 width = m_area.width();
    for (s32 z = 0; z < MAP_BLOCKSIZE; z++) {
        for (s32 x = 0; x < MAP_BLOCKSIZE; x++) {
            const ColumnScan &c = scan[z * MAP_BLOCKSIZE + x];
            s32 wx = nx0 + x, wz = nz0 + z;
            if (c.content == CONTENT_AIR || wx < m_area.x0 || wx > m_area.x1 || wz < m_area.z0 ||
                wz > m_area.z1)
                continue;
            ColumnTop &top = m_columns[(size_t)((s64)(m_area.z1 - wz) * width + (wx - m_area.x0))];
            top.content = c.content;
            top.depth = (u8)std::min<u32>(c.depth, 255);
            top.y = (s16)std::max<s32>(SHRT_MIN, std::min<s32>(SHRT_MAX, c.y));
        }
    }
}

void Renderer::paint(RgbaImage &image) {
    const u32 scale = m_options.scale;
    const u32 w = (u32)m_area.width(), h = (u32)m_area.depth();
    for (u32 row = 0; row < h; row++) {
        for (u32 col = 0; col < w; col++) {
            const ColumnTop &top = m_columns[(size_t)row * w + col];
            u8 rgba[4] = {0, 0, 0, 0};
            if (top.content != CONTENT_AIR) {
                // The light comes from the upper left: a column higher than its neighbours there is lit.
                s32 rise = 0;
                if (col > 0 && m_columns[(size_t)row * w + col - 1].content != CONTENT_AIR)
                    rise += top.y - m_columns[(size_t)row * w + col - 1].y;
                if (row > 0 && m_columns[(size_t)(row - 1) * w + col].content != CONTENT_AIR)
                    rise += top.y - m_columns[(size_t)(row - 1) * w + col].y;
                columnColour(top.content, top.y, top.depth, rise, rgba);
            }
            for (u32 py = row * scale; py < (row + 1) * scale; py++)
                for (u32 px = col * scale; px < (col + 1) * scale; px++)
                    std::copy(rgba, rgba + 4, &image.pixels[((size_t)py * image.width + px) * 4]);
        }
    }

    if (!m_options.grid)
        return;
    // A line of pixels along the west and north edge of every sector.
    auto darken = [&](u32 px, u32 py) {
        u8 *p = &image.pixels[((size_t)py * image.width + px) * 4];
        if (p[3] == 0) {
            p[0] = p[1] = p[2] = 0;
            p[3] = 128;
        } else {
            p[0] /= 2;
            p[1] /= 2;
            p[2] /= 2;
        }
    };
    for (u32 col = 0; col < w; col++) {
        if (((m_area.x0 + (s32)col) & (MAP_BLOCKSIZE - 1)) != 0)
            continue;
        for (u32 py = 0; py < image.height; py++)
            darken(col * scale, py);
    }
    for (u32 row = 0; row < h; row++) {
        if (((m_area.z1 - (s32)row) & (MAP_BLOCKSIZE - 1)) != MAP_BLOCKSIZE - 1)
            continue;
        for (u32 px = 0; px < image.width; px++) {
            // The crossing of two lines is darkened once.
            if (((m_area.x0 + (s32)(px / scale)) & (MAP_BLOCKSIZE - 1)) == 0 && px % scale == 0)
                continue;
            darken(px, row * scale);
        }
    }
}

void Renderer::run(RgbaImage &image) {
    if (!m_files.pathExists(m_mapdir))
        throw MapperError("Map directory " + m_mapdir + " does not exist");
    if (m_options.scale < 1 || m_options.scale > MAPPER_MAX_SCALE)
        throw MapperError("The scale must be 1 to " + std::to_string(MAPPER_MAX_SCALE));

    std::map<v2s16, std::string> listed;
    if (!m_options.sectors)
        listed = listMapSectors(m_files, m_mapdir);
    const std::map<v2s16, std::string> &sectors = m_options.sectors ? *m_options.sectors : listed;
    if (m_options.has_area) {
        m_area = m_options.area;
    } else {
        if (sectors.empty())
            throw MapperError("No stored sectors in " + m_mapdir);
        s32 x0 = INT_MAX, z0 = INT_MAX, x1 = INT_MIN, z1 = INT_MIN;
        for (const auto &s : sectors) {
            x0 = std::min<s32>(x0, s.first.X);
            x1 = std::max<s32>(x1, s.first.X);
            z0 = std::min<s32>(z0, s.first.Y);
            z1 = std::max<s32>(z1, s.first.Y);
        }
        m_area.x0 = x0 * MAP_BLOCKSIZE;
        m_area.z0 = z0 * MAP_BLOCKSIZE;
        m_area.x1 = x1 * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
        m_area.z1 = z1 * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
    }
    if (m_area.x0 > m_area.x1 || m_area.z0 > m_area.z1 || m_area.x0 < MAPPER_NODE_MIN ||
        m_area.z0 < MAPPER_NODE_MIN || m_area.x1 > MAPPER_NODE_MAX || m_area.z1 > MAPPER_NODE_MAX)
        throw MapperError("The area must lie within " + std::to_string(MAPPER_NODE_MIN) + " to " +
                          std::to_string(MAPPER_NODE_MAX) +
                          " with its first corner's X and Z at most the "
                          "second's");
    m_stats.area = m_area;

    // Check the size before anything is allocated.
    const u64 pw = (u64)m_area.width() * m_options.scale, ph = (u64)m_area.depth() * m_options.scale;
    if (pw > MAPPER_MAX_SIDE || ph > MAPPER_MAX_SIDE || pw * ph > MAPPER_MAX_PIXELS)
        throw MapperError("The picture would be " + std::to_string(pw) + "x" + std::to_string(ph) +
                          " pixels; the largest is " + std::to_string(MAPPER_MAX_SIDE) +
                          " pixels a side and " + std::to_string(MAPPER_MAX_PIXELS) +
                          " pixels in all: render a smaller area or scale");

    // The stored sectors that reach into the area.
    std::vector<std::pair<v2s16, std::string>> todo;
    for (const auto &s : sectors) {
        s32 nx = (s32)s.first.X * MAP_BLOCKSIZE, nz = (s32)s.first.Y * MAP_BLOCKSIZE;
        if (nx + MAP_BLOCKSIZE - 1 >= m_area.x0 && nx <= m_area.x1 && nz + MAP_BLOCKSIZE - 1 >= m_area.z0 &&
            nz <= m_area.z1)
            todo.push_back(s);
    }
    m_stats.sectors = (u32)todo.size();

    m_columns.assign((size_t)m_area.width() * (size_t)m_area.depth(), ColumnTop());
    const u32 total = (u32)todo.size();
    const u32 step = (total + 9) / 10;
    for (u32 i = 0; i < total; i++) {
        renderSector(todo[i].first, todo[i].second);
        if (m_options.progress && total >= MAPPER_PROGRESS_MIN_SECTORS &&
            ((i + 1) % step == 0 || i + 1 == total))
            *m_options.progress << "Rendered " << (i + 1) << " of " << total << " sectors" << std::endl;
    }

    image.width = (u32)pw;
    image.height = (u32)ph;
    image.pixels.assign((size_t)pw * ph * 4, 0);
    paint(image);
    std::vector<ColumnTop>().swap(m_columns);
}

u8 clampByte(f32 v) {
    return (u8)std::max(0.0f, std::min(255.0f, v + 0.5f));
}

} // namespace

void contentColour(u8 content, u8 rgb[3]) {
    static const u8 palette[][3] = {
        {128, 128, 128}, // CONTENT_STONE
        {92, 160, 56},   // CONTENT_GRASS
        {60, 120, 220},  // CONTENT_WATER
        {255, 210, 60},  // CONTENT_TORCH
        {110, 80, 40},   // CONTENT_TREE
        {40, 110, 30},   // CONTENT_LEAVES
        {135, 150, 75},  // CONTENT_GRASS_FOOTSTEPS
        {230, 220, 40},  // CONTENT_MESE
        {120, 85, 55},   // CONTENT_MUD
        {60, 120, 220},  // CONTENT_ENDLESS_WATER
        {240, 240, 245}, // CONTENT_CLOUD
        {70, 70, 75},    // CONTENT_COALSTONE
        {180, 140, 80},  // CONTENT_WOOD
    };
    static const u8 other[3] = {220, 0, 220};
    const u8 *c = content < sizeof(palette) / sizeof(palette[0]) ? palette[content] : other;
    std::copy(c, c + 3, rgb);
}

void columnColour(u8 content, s32 y, u32 depth, s32 neighbour_rise, u8 rgba[4]) {
    rgba[3] = 255;
    if (isWater(content)) {
        // From the palette's water at one node deep to a dark blue at 16 nodes and more.
        static const f32 deep[3] = {10, 30, 100};
        u8 shallow[3];
        contentColour(content, shallow);
        f32 t = (f32)(std::min<u32>(std::max<u32>(depth, 1), 16) - 1) / 15.0f;
        for (int i = 0; i < 3; i++)
            rgba[i] = clampByte(shallow[i] + (deep[i] - shallow[i]) * t);
        return;
    }
    u8 rgb[3];
    contentColour(content, rgb);
    // Brighter up the hills, darker down the valleys, and the slopes towards the light lit.
    f32 f = 1.0f + (f32)std::max(-48, std::min(48, y)) / 48.0f * 0.25f;
    f *= 1.0f + (f32)std::max(-6, std::min(6, neighbour_rise)) * 0.04f;
    for (int i = 0; i < 3; i++)
        rgba[i] = clampByte(rgb[i] * f);
}

std::map<v2s16, std::string> listMapSectors(const std::string &mapdir) {
    DiskMapFiles disk;
    return listMapSectors(disk, mapdir);
}

std::map<v2s16, std::string> listMapSectors(MapFiles &files, const std::string &mapdir) {
    std::map<v2s16, std::string> sectors;
    // The server finds a sector only under the name it writes ("ffff0002", not "FFFF0002"): other names
    // are not the map's and are left out.
    for (const fs::DirListNode &node : files.getDirListing(mapdir + "/sectors")) {
        if (!node.dir)
            continue;
        try {
            v2s16 pos = ServerMap::getSectorPos(node.name);
            if (ServerMap::getSectorSubDir(pos) == node.name)
                sectors.insert(std::make_pair(pos, node.name));
        } catch (InvalidFilenameException &) {
        }
    }
    return sectors;
}

void renderMap(const std::string &mapdir, const MapRenderOptions &options, RgbaImage &image,
               MapRenderStats &stats) {
    stats = MapRenderStats();
    Renderer(mapdir, options, stats).run(image);
}
