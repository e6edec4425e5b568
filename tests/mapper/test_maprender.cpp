// Renders small map directories written with the world model's serializers and checks the pictures.
#include <gtest/gtest.h>

#include "mapper/maprender.h"
#include "mapper/mapworld.h"
#include "pngimage.h"

namespace {

std::vector<u8> expected(u8 content, s32 y, u32 depth = 0, s32 rise = 0) {
    u8 rgba[4];
    columnColour(content, y, depth, rise, rgba);
    return std::vector<u8>(rgba, rgba + 4);
}

std::vector<u8> pixelAt(const RgbaImage &image, u32 x, u32 y) {
    const u8 *p = image.pixel(x, y);
    return std::vector<u8>(p, p + 4);
}

const std::vector<u8> TRANSPARENT = {0, 0, 0, 0};

// Sector (0,0): a stone column at (1,1) up to y 5; water over stone at (3,3), nodes 1..4 (depth 4); water at
// (5,5) from y 1 down into block -1 to its y 14 (depth 4 across the block border). Sector (1,0) has metadata
// but no blocks.
class MapRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        MapBlock top(nullptr, v3s16(0, 0, 0));
        MapWorld::column(top, 1, 1, 0, 5, CONTENT_STONE);
        MapWorld::column(top, 3, 3, 0, 0, CONTENT_STONE);
        MapWorld::column(top, 3, 3, 1, 4, CONTENT_WATER);
        MapWorld::column(top, 5, 5, 0, 1, CONTENT_WATER);
        world.writeBlock(top);
        MapBlock below(nullptr, v3s16(0, -1, 0));
        MapWorld::column(below, 5, 5, 14, 15, CONTENT_WATER);
        MapWorld::column(below, 5, 5, 0, 13, CONTENT_STONE);
        world.writeBlock(below);
        world.writeSector(v2s16(1, 0));
        options.warnings = &warnings;
    }

    // Image coordinates of node column (x, z) in the default area (X 0..31, Z 0..15).
    static u32 row(s32 z) { return 15 - z; }

    MapWorld world;
    MapRenderOptions options;
    std::ostringstream warnings;
    RgbaImage image;
    MapRenderStats stats;
};

TEST_F(MapRenderTest, KnownColumns) {
    renderMap(world.path(), options, image, stats);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 16u);
    EXPECT_EQ(stats.area.x0, 0);
    EXPECT_EQ(stats.area.x1, 31);
    EXPECT_EQ(stats.area.z0, 0);
    EXPECT_EQ(stats.area.z1, 15);
    EXPECT_EQ(stats.sectors, 2u);
    EXPECT_EQ(stats.skipped_files, 0u);
    EXPECT_EQ(warnings.str(), "");

    EXPECT_EQ(pixelAt(image, 1, row(1)), expected(CONTENT_STONE, 5));
    EXPECT_EQ(pixelAt(image, 3, row(3)), expected(CONTENT_WATER, 4, 4));
    EXPECT_EQ(pixelAt(image, 5, row(5)), expected(CONTENT_WATER, 1, 4));
    EXPECT_EQ(pixelAt(image, 0, row(0)), TRANSPARENT);  // only air
    EXPECT_EQ(pixelAt(image, 20, row(7)), TRANSPARENT); // no stored block
    // Water gets darker with depth; stone is grey, brighter higher up.
    EXPECT_NE(expected(CONTENT_WATER, 0, 1), expected(CONTENT_WATER, 0, 4));
    EXPECT_LT(expected(CONTENT_STONE, -10)[0], expected(CONTENT_STONE, 10)[0]);
    EXPECT_LT(expected(CONTENT_STONE, 0, 0, -2)[0], expected(CONTENT_STONE, 0, 0, 2)[0]);
}

TEST_F(MapRenderTest, PngRoundTrip) {
    renderMap(world.path(), options, image, stats);
    TempDir out;
    std::string path = out.path() + "/map.png", error;
    ASSERT_TRUE(writePngRgba(path, image.width, image.height, image.pixels.data(), error)) << error;
    u32 w, h;
    std::vector<u8> rgba;
    ASSERT_TRUE(readPngRgba(path, w, h, rgba, error)) << error;
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 16u);
    EXPECT_EQ(rgba, image.pixels);
}

TEST_F(MapRenderTest, RegionScaleAndGrid) {
    options.has_area = true;
    options.area = MapArea{-2, -2, 5, 5};
    options.scale = 3;
    renderMap(world.path(), options, image, stats);
    ASSERT_EQ(image.width, 24u);
    ASSERT_EQ(image.height, 24u);
    EXPECT_EQ(stats.sectors, 1u);
    // Column (1,1) covers pixels x 9..11, y 12..14; column (-1,-1) lies in a sector that is not stored.
    for (u32 y = 12; y < 15; y++)
        for (u32 x = 9; x < 12; x++)
            EXPECT_EQ(pixelAt(image, x, y), expected(CONTENT_STONE, 5)) << x << "," << y;
    EXPECT_EQ(pixelAt(image, 3, 21), TRANSPARENT);

    options.grid = true;
    RgbaImage grid;
    renderMap(world.path(), options, grid, stats);
    // The west border of sector (0,0) is the pixel column of x 0; the north border of sector (0,-1) is
    // the pixel row of z -1. Outside the lines the picture is unchanged.
    const std::vector<u8> line = {0, 0, 0, 128};
    EXPECT_EQ(pixelAt(grid, 6, 0), line);
    EXPECT_EQ(pixelAt(grid, 7, 0), TRANSPARENT);
    EXPECT_EQ(pixelAt(grid, 0, 18), line);
    EXPECT_EQ(pixelAt(grid, 0, 19), TRANSPARENT);
    EXPECT_EQ(pixelAt(grid, 10, 13), pixelAt(image, 10, 13));
}

TEST_F(MapRenderTest, DamagedFilesAreSkippedWithAWarning) {
    // Block 1 above the good blocks is cut short, block 2 has an unknown version, block 3 is empty, and
    // sector (1,0)'s metadata is garbage.
    MapBlock b1(nullptr, v3s16(0, 1, 0));
    MapWorld::column(b1, 1, 1, 0, 15, CONTENT_MESE);
    world.writeBlock(b1);
    std::string b1path = world.blockPath(v3s16(0, 1, 0));
    std::string data = readFile(b1path);
    MapWorld::writeFile(b1path, data.substr(0, data.size() / 3));
    MapWorld::writeFile(world.blockPath(v3s16(0, 2, 0)), std::string("\x0c\x00\x00", 3));
    MapWorld::writeFile(world.blockPath(v3s16(0, 3, 0)), "");
    std::string metapath = world.sectorDir(v2s16(1, 0)) + "/heightmap";
    MapWorld::writeFile(metapath, "\x63");

    renderMap(world.path(), options, image, stats);
    EXPECT_EQ(stats.skipped_files, 4u);
    std::string w = warnings.str();
    for (const std::string &p :
         {b1path, world.blockPath(v3s16(0, 2, 0)), world.blockPath(v3s16(0, 3, 0)), metapath})
        EXPECT_NE(w.find("WARNING: Skipping " + p + ": "), std::string::npos) << w;
    EXPECT_NE(w.find("ERROR: MapBlock format not supported"), std::string::npos) << w;
    // The good blocks under the damaged ones still show.
    ASSERT_EQ(image.width, 32u);
    EXPECT_EQ(pixelAt(image, 1, row(1)), expected(CONTENT_STONE, 5));
}

TEST_F(MapRenderTest, WaterDepthStopsAtAMissingBlock) {
    // Water down to the bottom of block 5, then a gap (block 4 missing) above stone in block 3: the depth is
    // what was seen above the gap.
    MapBlock high(nullptr, v3s16(1, 5, 0));
    MapWorld::column(high, 2, 2, 0, 1, CONTENT_ENDLESS_WATER);
    world.writeBlock(high);
    MapBlock low(nullptr, v3s16(1, 3, 0));
    MapWorld::column(low, 2, 2, 0, 15, CONTENT_WATER);
    world.writeBlock(low);
    renderMap(world.path(), options, image, stats);
    EXPECT_EQ(pixelAt(image, 18, row(2)), expected(CONTENT_ENDLESS_WATER, 81, 2));
}

TEST_F(MapRenderTest, OnlyTheMapsNamesCount) {
    // Names the server never reads: an upper-case sector name (sector (0,10)), other directories, files
    // among the sectors and a block name that is not four hexadecimal digits; and the players directory.
    MapBlock block(nullptr, v3s16(0, 0, 10));
    MapWorld::column(block, 0, 0, 0, 0, CONTENT_STONE);
    std::string lower = world.sectorDir(v2s16(0, 10));
    world.writeBlock(block);
    ASSERT_EQ(rename(lower.c_str(), (world.sectorsDir() + "/0000000A").c_str()), 0);
    ASSERT_EQ(mkdir((world.sectorsDir() + "/junk").c_str(), 0775), 0);
    MapWorld::writeFile(world.sectorsDir() + "/00020000", "");
    MapWorld::writeFile(world.sectorDir(v2s16(0, 0)) + "/00g0", "garbage");
    // The stored players beside the sectors.
    ASSERT_EQ(mkdir((world.path() + "/players").c_str(), 0775), 0);
    MapWorld::writeFile(world.path() + "/players/ann", "cubeyard player 1\n");

    renderMap(world.path(), options, image, stats);
    EXPECT_EQ(stats.sectors, 2u);
    EXPECT_EQ(stats.skipped_files, 0u);
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.height, 16u);
}

TEST(MapRender, EveryBlockVersion) {
    // A stone column topped at y = version in sector (version, 0), each block file in its own version.
    MapWorld world;
    for (u8 v = SER_FMT_VER_LOWEST; v <= SER_FMT_VER_HIGHEST; v++) {
        MapBlock block(nullptr, v3s16(v, 0, 0));
        MapWorld::column(block, 0, 0, 0, v, v % 2 ? CONTENT_STONE : CONTENT_MUD);
        world.writeBlock(block, v);
    }
    std::ostringstream warnings;
    MapRenderOptions options;
    options.warnings = &warnings;
    RgbaImage image;
    MapRenderStats stats;
    renderMap(world.path(), options, image, stats);
    EXPECT_EQ(warnings.str(), "");
    EXPECT_EQ(stats.blocks, 10u);
    ASSERT_EQ(image.width, 16u * 10);
    for (u8 v = SER_FMT_VER_LOWEST; v <= SER_FMT_VER_HIGHEST; v++)
        EXPECT_EQ(pixelAt(image, (v - SER_FMT_VER_LOWEST) * 16, 15),
                  expected(v % 2 ? CONTENT_STONE : CONTENT_MUD, v))
            << (int)v;
}

TEST(MapRender, Refusals) {
    MapWorld world;
    world.writeSector(v2s16(0, 0));
    const struct {
        MapArea area;
        u32 scale;
        const char *text;
    } cases[] = {
        {{-262144, -262144, 262143, 262143}, 1, "pixels in all"}, // far beyond the limit
        {{0, 0, 40000, 0}, 1, "pixels a side"},                   // one side too long
        {{0, 0, 8191, 8191}, 1, "pixels in all"},                 // 64 Mpixels
        {{0, 0, 1023, 1023}, 8, "pixels in all"},                 // through the scale
        {{0, 0, 15, 15}, 0, "scale"},
        {{0, 0, 15, 15}, 65, "scale"},
        {{5, 0, 4, 0}, 1, "area"},
        {{0, 0, MAPPER_NODE_MAX + 1, 0}, 1, "area"},
    };
    for (const auto &c : cases) {
        MapRenderOptions options;
        options.has_area = true;
        options.area = c.area;
        options.scale = c.scale;
        RgbaImage image;
        MapRenderStats stats;
        try {
            renderMap(world.path(), options, image, stats);
            ADD_FAILURE() << c.text;
        } catch (MapperError &e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_TRUE(image.pixels.empty());
    }

    MapRenderOptions options;
    RgbaImage image;
    MapRenderStats stats;
    EXPECT_THROW(renderMap(world.path() + "/missing", options, image, stats), MapperError);
    MapWorld empty;
    EXPECT_THROW(renderMap(empty.path(), options, image, stats), MapperError); // no stored sector
}

TEST(MapRender, ProgressOnLargeMaps) {
    const struct {
        s16 sectors;
        size_t lines;
    } cases[] = {{MAPPER_PROGRESS_MIN_SECTORS - 1, 0}, {MAPPER_PROGRESS_MIN_SECTORS, 10}};
    for (const auto &c : cases) {
        MapWorld world;
        for (s16 i = 0; i < c.sectors; i++)
            world.writeSector(v2s16(i % 10, i / 10));
        std::ostringstream progress;
        MapRenderOptions options;
        options.progress = &progress;
        RgbaImage image;
        MapRenderStats stats;
        renderMap(world.path(), options, image, stats);
        std::string p = progress.str();
        EXPECT_EQ((size_t)std::count(p.begin(), p.end(), '\n'), c.lines) << p;
        if (c.lines) {
            EXPECT_EQ(p.find("Rendered 10 of 100 sectors\n"), 0u) << p;
            EXPECT_NE(p.find("Rendered 100 of 100 sectors\n"), std::string::npos) << p;
        }
    }
}

} // namespace
