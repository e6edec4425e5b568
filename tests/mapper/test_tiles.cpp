// The tile pyramid: its coordinates, its index, and runs over small map directories, full and incremental.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mapper/mapworld.h"
#include "mapper/tiles.h"

namespace {

TEST(Tiles, Coordinates) {
    const struct {
        int zoom;
        s32 x, z;   // a node column
        TileKey tile;
        MapArea area; // the tile's columns
    } cases[] = {
        {0, 0, 0, {0, 0, -1}, {0, 0, 255, 255}},
        {0, 255, 255, {0, 0, -1}, {0, 0, 255, 255}},
        {0, 256, 0, {0, 1, -1}, {256, 0, 511, 255}},
        {0, 0, -1, {0, 0, 0}, {0, -256, 255, -1}},
        {0, -1, 256, {0, -1, -2}, {-256, 256, -1, 511}},
        {-1, 511, -512, {-1, 0, 0}, {0, -512, 511, -1}},
        {-1, -513, 0, {-1, -2, -1}, {-1024, 0, -513, 511}},
        {-11, MAPPER_NODE_MIN, MAPPER_NODE_MAX, {-11, -1, -1}, {MAPPER_NODE_MIN, 0, -1, MAPPER_NODE_MAX}},
        {-11, MAPPER_NODE_MAX, MAPPER_NODE_MIN, {-11, 0, 0}, {0, MAPPER_NODE_MIN, MAPPER_NODE_MAX, -1}},
    };
    for (const auto &c : cases) {
        TileKey k = tileOfNode(c.zoom, c.x, c.z);
        EXPECT_TRUE(k == c.tile) << c.zoom << " " << c.x << "," << c.z << " -> " << k.x << "," << k.y;
        MapArea a = tileArea(k);
        EXPECT_EQ(a.x0, c.area.x0) << c.x << "," << c.z;
        EXPECT_EQ(a.z0, c.area.z0) << c.x << "," << c.z;
        EXPECT_EQ(a.x1, c.area.x1) << c.x << "," << c.z;
        EXPECT_EQ(a.z1, c.area.z1) << c.x << "," << c.z;
    }
}

TEST(Tiles, Index) {
    TileIndex index;
    index.min_zoom = -3;
    index.sectors[v2s16(-1, 2)] = 0x0123456789abcdefull;
    index.sectors[v2s16(32767, -32768)] = 1;
    const std::string text = serializeTileIndex(index);
    EXPECT_EQ(text, "cubeyard-tiles 1\nlevels -3\nffff0002 0123456789abcdef\n7fff8000 0000000000000001\n");
    TileIndex back;
    std::string reason;
    ASSERT_TRUE(parseTileIndex(text, back, reason)) << reason;
    EXPECT_EQ(back.min_zoom, -3);
    EXPECT_EQ(back.sectors, index.sectors);

    const std::string bad[] = {
        "",
        "cubeyard-tiles 2\nlevels 0\n",
        "cubeyard-tiles 1\n",
        "cubeyard-tiles 1\nlevels 1\n",
        "cubeyard-tiles 1\nlevels -12\n",
        "cubeyard-tiles 1\nlevels -1x\n",
        "cubeyard-tiles 1\nlevels -01\n",
        "cubeyard-tiles 1\nlevels -0\n",
        "cubeyard-tiles 1\nlevels - 1\n",
        "cubeyard-tiles 1\nlevels  -1\n",
        "cubeyard-tiles 1\nlevels -\n",
        "cubeyard-tiles 1\nlevels 99999999999999999999\n",
        "cubeyard-tiles 1\nlevels 0\nffff0002 0123456789abcdeg\n",
        "cubeyard-tiles 1\nlevels 0\nFFFF0002 0123456789abcdef\n",
        "cubeyard-tiles 1\nlevels 0\nffff0002 0123456789abcdef0\n",
        "cubeyard-tiles 1\nlevels 0\nffff0002  123456789abcdef\n",
        std::string("cubeyard-tiles 1\nlevels 0\nffff0002\0000123456789abcdef\n", 42),
    };
    for (const std::string &t : bad) {
        TileIndex i;
        i.min_zoom = -1;
        EXPECT_FALSE(parseTileIndex(t, i, reason)) << t;
        EXPECT_EQ(i.min_zoom, 0) << t;
        EXPECT_TRUE(i.sectors.empty()) << t;
    }
}

// Tiles in memory, counting what is written and removed.
class MemoryTileStore : public TileStore {
public:
    bool readTile(const TileKey &key, RgbaImage &image) override {
        auto it = tiles.find(key);
        if (it == tiles.end())
            return false;
        image = it->second;
        return true;
    }
    void writeTile(const TileKey &key, const RgbaImage &image) override { tiles[key] = image; }
    bool removeTile(const TileKey &key) override { return tiles.erase(key) > 0; }

    std::map<TileKey, RgbaImage> tiles;
};

// A stone column of height h at node column (x, z), in a block of its own sector.
void stoneAt(MapWorld &world, s32 x, s32 z, s16 h) {
    v3s16 bp((s16)((x >> 4)), 0, (s16)((z >> 4)));
    MapBlock block(nullptr, bp);
    MapWorld::column(block, (s16)(x & 15), (s16)(z & 15), 0, h, CONTENT_STONE);
    world.writeBlock(block);
}

class TilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.warnings = &warnings;
        // Sectors on three finest tiles along X and on one south of the origin: two levels.
        stoneAt(world, 3, 4, 5);
        stoneAt(world, 255, 20, 9);  // sector (15, 1), at the east edge of tile (0, -1)
        stoneAt(world, 256, 20, 2);  // sector (16, 1), shaded from its west neighbour
        stoneAt(world, 700, 0, 1);   // tile (2, -1)
        stoneAt(world, 10, -30, 3);  // tile (0, 0)
    }

    void full(MemoryTileStore &store, TileIndex &index) { renderTiles(world.path(), nullptr, index, store, options, stats); }

    MapWorld world;
    TileRunOptions options;
    std::ostringstream warnings;
    TileRunStats stats;
};

TEST_F(TilesTest, FinestTilesMatchOnePicture) {
    MemoryTileStore store;
    TileIndex index;
    full(store, index);
    EXPECT_EQ(stats.sectors, 5u);
    EXPECT_EQ(stats.min_zoom, -1);
    EXPECT_EQ(stats.bounds.x0, 0);
    EXPECT_EQ(stats.bounds.x1, 703);
    EXPECT_EQ(stats.bounds.z0, -32);
    EXPECT_EQ(stats.bounds.z1, 31);
    EXPECT_EQ(stats.tiles[0], (std::set<std::pair<s32, s32>>{{0, -1}, {1, -1}, {2, -1}, {0, 0}}));
    EXPECT_EQ(stats.tiles[-1], (std::set<std::pair<s32, s32>>{{0, -1}, {1, -1}, {0, 0}}));
    EXPECT_EQ(stats.rendered, 7u);
    EXPECT_EQ(store.tiles.size(), 7u);

    // Every pixel of the finest tiles is the pixel of one picture of the whole world: the tiles meet
    // without seams in the shading.
    MapRenderOptions ro;
    ro.has_area = true;
    ro.area = MapArea{0, -256, 767, 255};
    RgbaImage picture;
    MapRenderStats rs;
    renderMap(world.path(), ro, picture, rs);
    for (const auto &t : store.tiles) {
        if (t.first.zoom != 0)
            continue;
        MapArea a = tileArea(t.first);
        for (u32 row = 0; row < TILE_SIZE; row++) {
            for (u32 col = 0; col < TILE_SIZE; col++) {
                const u8 *p = t.second.pixel(col, row);
                const u8 *q = picture.pixel((u32)(a.x0 - ro.area.x0 + (s32)col), (u32)(ro.area.z1 - a.z1 + (s32)row));
                ASSERT_TRUE(std::equal(p, p + 4, q)) << t.first.x << "," << t.first.y << " " << col << "," << row;
            }
        }
    }
    // Node (256, 20) is lit from its west neighbour (255, 20), which lies on the next tile.
    u8 shaded[4];
    columnColour(CONTENT_STONE, 2, 0, 2 - 9, shaded);
    const u8 *p = store.tiles[TileKey{0, 1, -1}].pixel(0, 255 - 20);
    EXPECT_TRUE(std::equal(shaded, shaded + 4, p));
}

TEST_F(TilesTest, CoarserLevelsAverageTheFiner) {
    MemoryTileStore store;
    TileIndex index;
    full(store, index);
    const RgbaImage &fine = store.tiles[TileKey{0, 0, -1}];
    const RgbaImage &coarse = store.tiles[TileKey{-1, 0, -1}];
    // Tile (-1, 0, -1) covers X 0..511, Z 0..511: tile (0, 0, -1) (Z 0..255) is its lower left quarter.
    const struct {
        u32 x, y; // a pixel of the coarse tile in the lower left quarter
    } cases[] = {{1, 128 + 117}, {1, 128 + 125}, {127, 128 + 117}, {5, 128 + 5}};
    for (const auto &c : cases) {
        u32 sum[4] = {0, 0, 0, 0};
        for (u32 d = 0; d < 4; d++) {
            const u8 *f = fine.pixel(c.x * 2 + (d & 1), (c.y - 128) * 2 + (d >> 1));
            for (int i = 0; i < 3; i++)
                sum[i] += (u32)f[i] * f[3];
            sum[3] += f[3];
        }
        const u8 *q = coarse.pixel(c.x, c.y);
        EXPECT_EQ(q[3], (sum[3] + 2) / 4) << c.x << "," << c.y;
        for (int i = 0; i < 3 && sum[3] > 0; i++)
            EXPECT_EQ(q[i], (sum[i] + sum[3] / 2) / sum[3]) << c.x << "," << c.y;
    }
    // The column at (3, 4) shows in the coarse tile, half as wide.
    EXPECT_EQ(coarse.pixel(1, 128 + (255 - 4) / 2)[3], 64);
}

// After any change, an incremental run leaves exactly the tiles a full run renders, having rendered fewer.
TEST_F(TilesTest, IncrementalRunsMatchFullRuns) {
    MemoryTileStore store;
    TileIndex index;
    full(store, index);

    const struct {
        const char *what;
        void (*change)(MapWorld &);
        u32 rendered;          // tiles written by the incremental run
        u32 removed;           // tiles removed by it
    } cases[] = {
        {"nothing", [](MapWorld &) {}, 0, 0},
        {"files beside the sectors", [](MapWorld &w) {
             mkdir((w.path() + "/players").c_str(), 0775);
             MapWorld::writeFile(w.path() + "/players/alice", "name = alice\n");
             MapWorld::writeFile(w.sectorDir(v2s16(0, 0)) + "/.0000.damaged-1", "junk");
             MapWorld::writeFile(w.sectorDir(v2s16(0, 0)) + "/.0000.tmp", "junk");
         }, 0, 0},
        // The west neighbour of tile (1,-1) changes: both re-render, with their parent.
        {"a block at a tile's edge", [](MapWorld &w) { stoneAt(w, 255, 20, 12); }, 3, 0},
        // Tile (2,0) and its parent are new.
        {"a new sector", [](MapWorld &w) { stoneAt(w, 600, -100, 4); }, 2, 0},
        // Tile (2,-1) and its parent go; tile (2,0), shaded from the sector gone, and its parent re-render.
        {"a sector gone", [](MapWorld &w) {
             ASSERT_EQ(system(("rm -r '" + w.sectorDir(v2s16(43, 0)) + "'").c_str()), 0);
         }, 2, 2},
    };
    for (const auto &c : cases) {
        c.change(world);
        TileIndex next;
        renderTiles(world.path(), &index, next, store, options, stats);
        EXPECT_EQ(stats.rendered, c.rendered) << c.what;
        EXPECT_EQ(stats.removed, c.removed) << c.what;
        index = next;

        MemoryTileStore fresh;
        TileIndex fresh_index;
        TileRunStats fresh_stats;
        renderTiles(world.path(), nullptr, fresh_index, fresh, options, fresh_stats);
        EXPECT_EQ(next.sectors, fresh_index.sectors) << c.what;
        ASSERT_EQ(store.tiles.size(), fresh.tiles.size()) << c.what;
        for (const auto &t : fresh.tiles) {
            ASSERT_TRUE(store.tiles.count(t.first)) << c.what;
            EXPECT_TRUE(store.tiles[t.first].pixels == t.second.pixels)
                << c.what << ": tile " << t.first.zoom << "/" << t.first.x << "/" << t.first.y;
        }
        EXPECT_EQ(tilesJson(stats), tilesJson(fresh_stats)) << c.what;
    }
}

TEST_F(TilesTest, MoreLevelsRenderTheNewLevelsWhole) {
    MemoryTileStore store;
    TileIndex index;
    full(store, index);
    stoneAt(world, 3000, 0, 1); // far to the east: the pyramid needs more levels
    TileIndex next;
    renderTiles(world.path(), &index, next, store, options, stats);
    EXPECT_LT(stats.min_zoom, -1);
    MemoryTileStore fresh;
    TileIndex fresh_index;
    TileRunStats fresh_stats;
    renderTiles(world.path(), nullptr, fresh_index, fresh, options, fresh_stats);
    // The new sector's tile and its parent, and every tile of the new levels.
    u32 new_levels = 0;
    for (int z = -2; z >= stats.min_zoom; z--)
        new_levels += (u32)fresh_stats.tiles[z].size();
    EXPECT_EQ(stats.rendered, 2 + new_levels);
    EXPECT_EQ(store.tiles.size(), fresh.tiles.size());
    for (const auto &t : fresh.tiles)
        EXPECT_TRUE(store.tiles.count(t.first) && store.tiles[t.first].pixels == t.second.pixels)
            << t.first.zoom << "/" << t.first.x << "/" << t.first.y;
}

TEST_F(TilesTest, Refusals) {
    MemoryTileStore store;
    TileIndex index;
    EXPECT_THROW(renderTiles(world.path() + "/missing", nullptr, index, store, options, stats), MapperError);
    MapWorld empty;
    EXPECT_THROW(renderTiles(empty.path(), nullptr, index, store, options, stats), MapperError);
    EXPECT_TRUE(store.tiles.empty());
}

} // namespace
