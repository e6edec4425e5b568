// The mapper's command line, and the cubeyard-mapper executable run on a small map directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mapper/mapperargs.h"
#include "mapper/mapworld.h"
#include "pngimage.h"
#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/mapcopy.h"
#include "storage/pgmapfiles.h"
#include "support/pgcluster.h"
#endif

namespace {

// Options may stand before, between or after the two paths, with their value after a space or an
// equals sign. Region corners given in the wrong order are sorted: 30,40,-10,-20 becomes
// -10,-20,30,40. The scale runs from 1 to 64. Numbers must be complete, so a trailing letter, a
// leading space, an empty part or an overflow is refused.
TEST(MapperArgs, Parse) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        MapArea region; // x1 < x0: no region
        u32 scale;
        bool grid;
    } cases[] = {
        {{"map", "out.png"}, true, {0, 0, -1, -1}, 1, false},
        {{"map", "out.png", "--region", "-10,-20,30,40"}, true, {-10, -20, 30, 40}, 1, false},
        {{"--grid", "map", "--region=30,40,-10,-20", "out.png"}, true, {-10, -20, 30, 40}, 1, true},
        {{"map", "out.png", "--scale", "4"}, true, {0, 0, -1, -1}, 4, false},
        {{"map", "out.png", "--scale=64"}, true, {0, 0, -1, -1}, 64, false},
        {{"map"}, false, {}, 0, false},
        {{"map", "out.png", "extra"}, false, {}, 0, false},
        {{"map", "out.png", "--scale"}, false, {}, 0, false},
        {{"map", "out.png", "--scale", "0"}, false, {}, 0, false},
        {{"map", "out.png", "--scale", "65"}, false, {}, 0, false},
        {{"map", "out.png", "--scale", "2x"}, false, {}, 0, false},
        {{"map", "out.png", "--region", "1,2,3"}, false, {}, 0, false},
        {{"map", "out.png", "--region", "1,2,3,4,5"}, false, {}, 0, false},
        {{"map", "out.png", "--region", "1,,3,4"}, false, {}, 0, false},
        {{"map", "out.png", "--region", " 1,2,3,4"}, false, {}, 0, false},
        {{"map", "out.png", "--region", "0,0,524288,0"}, false, {}, 0, false},
        {{"map", "out.png", "--region", "99999999999999999999,0,0,0"}, false, {}, 0, false},
        {{"map", "out.png", "--grid=1"}, false, {}, 0, false},
        {{"map", "out.png", "--colour"}, false, {}, 0, false},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        MapperArgs a;
        std::string error;
        // Stops at the first wrong result, because the fields compared below have a meaning only
        // after a successful parse.
        ASSERT_EQ(parseMapperArgs(c.args, a, error), c.ok) << joined;
        if (!c.ok) {
            // A refusal must come with a message for the user.
            EXPECT_NE(error, "") << joined;
            continue;
        }
        EXPECT_EQ(a.mapdir, "map") << joined;
        EXPECT_EQ(a.output, "out.png") << joined;
        // The table marks a missing region by reversed bounds: with 0,0,-1,-1 the test -1 >= 0 is
        // false, so has_region must be false too.
        EXPECT_EQ(a.has_region, c.region.x1 >= c.region.x0) << joined;
        if (a.has_region) {
            EXPECT_EQ(a.region.x0, c.region.x0) << joined;
            EXPECT_EQ(a.region.z0, c.region.z0) << joined;
            EXPECT_EQ(a.region.x1, c.region.x1) << joined;
            EXPECT_EQ(a.region.z1, c.region.z1) << joined;
        }
        EXPECT_EQ(a.scale, c.scale) << joined;
        EXPECT_EQ(a.grid, c.grid) << joined;
    }
    MapperArgs a;
    std::string error;
    // A help flag stops parsing: what follows it is not checked.
    EXPECT_TRUE(parseMapperArgs({"--help", "--scale", "0"}, a, error) && a.help);
    EXPECT_TRUE(parseMapperArgs({"-h"}, a, error) && a.help);
}

// With --tiles the map directory is the only path allowed, and an output file beside it is
// refused. Grid, scale and region belong to the single picture and cannot be combined with tiles,
// while --leaflet is accepted only together with them. An empty directory name counts as missing.
TEST(MapperArgs, Tiles) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        std::string tiles, leaflet;
    } cases[] = {
        {{"map", "--tiles", "out"}, true, "out", ""},
        {{"--tiles=out", "map", "--leaflet", "lf"}, true, "out", "lf"},
        {{"map", "--tiles"}, false, "", ""},
        {{"map", "--tiles="}, false, "", ""},
        {{"map", "x.png", "--tiles", "out"}, false, "", ""},
        {{"--tiles", "out"}, false, "", ""},
        {{"map", "--tiles", "out", "--grid"}, false, "", ""},
        {{"map", "--tiles", "out", "--scale", "2"}, false, "", ""},
        {{"map", "--tiles", "out", "--region", "0,0,1,1"}, false, "", ""},
        {{"map", "x.png", "--leaflet", "lf"}, false, "", ""},
    };
    for (const auto &c : cases) {
        MapperArgs a;
        std::string error;
        ASSERT_EQ(parseMapperArgs(c.args, a, error), c.ok) << c.args.size() << " " << c.args.back();
        if (!c.ok) {
            EXPECT_NE(error, "");
            continue;
        }
        EXPECT_EQ(a.mapdir, "map");
        EXPECT_EQ(a.tiles, c.tiles);
        EXPECT_EQ(a.leaflet, c.leaflet);
    }
}

// Paths are compared after links and ".." are resolved, and by whole names: /map.png begins with
// the same letters as /map but lies beside it. The directory itself counts as inside. A path whose
// parent does not exist is reported as outside.
TEST(MapperArgs, PathIsInside) {
    TempDir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/map/sectors' '" + dir.path() + "/other'").c_str()), 0);
    // The target of the link does not exist. It still has to count, since writing through the link
    // would create the file inside the map directory.
    ASSERT_EQ(symlink((dir.path() + "/map/sectors/x").c_str(), (dir.path() + "/other/link.png").c_str()), 0);
    const struct {
        std::string path;
        bool inside;
    } cases[] = {
        {"/map/out.png", true},
        {"/map/sectors/out.png", true},
        {"/map", true},
        {"/other/../map/out.png", true},
        {"/other/link.png", true}, // a link into the map directory
        {"/other/out.png", false},
        {"/map.png", false},
        {"/missing/out.png", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pathIsInside(dir.path() + c.path, dir.path() + "/map"), c.inside) << c.path;
}

// The two streams are kept apart because the result line is compared whole, while warnings are
// searched for on the error stream.
struct MapperRun {
    int status;
    std::string out, err;
};

// Runs the mapper through the shell and reads both streams back from files in tmp, which the next
// run overwrites. A mapper that hangs is ended by timeout, whose non-zero status then fails the
// caller's check. Paths in args need their own quotes.
MapperRun runMapper(const std::string &args, const std::string &tmp) {
    std::string cmd =
        "timeout 60 '" CUBEYARD_MAPPER_BINARY "' " + args + " >'" + tmp + "/stdout' 2>'" + tmp + "/stderr'";
    int status = system(cmd.c_str());
    return MapperRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(tmp + "/stdout"),
                     readFile(tmp + "/stderr")};
}

TEST(MapperTool, RendersAMapDirectory) {
    MapWorld world;
    MapBlock block(nullptr, v3s16(-1, 0, 2));
    // Local column (15, 0) of sector (-1, 2) is node X -16 + 15 = -1, Z 32 + 0 = 32.
    MapWorld::column(block, 15, 0, 0, 3, CONTENT_GRASS);
    world.writeBlock(block);
    // Only a version byte with no block data after it. The file lies in the same sector as the
    // good block, so the sector count stays 1.
    MapWorld::writeFile(world.blockPath(v3s16(-1, 1, 2)), "\x0b"); // damaged
    TempDir out;
    std::string png = out.path() + "/world.png";

    MapperRun run = runMapper("'" + world.path() + "' '" + png + "' --scale 2", out.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // One sector is 16x16 nodes, which scale 2 turns into 32x32 pixels.
    EXPECT_EQ(run.out, "Wrote " + png +
                           ": 32x32 pixels covering X -16..-1, Z 32..47 (scale 2; 1 sector, 1 block, 1 file "
                           "skipped)\n");
    EXPECT_NE(run.err.find("WARNING: Skipping " + world.blockPath(v3s16(-1, 1, 2)) + ": "), std::string::npos)
        << run.err;
    u32 w, h;
    std::vector<u8> rgba;
    std::string error;
    ASSERT_TRUE(readPngRgba(png, w, h, rgba, error)) << error;
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 32u);
    // Node (-1, 32) is the lower right corner; its neighbours are air.
    u8 grass[4];
    // The expected colour comes from the renderer's own function, for grass topped at height 3
    // with no water depth and no rise.
    columnColour(CONTENT_GRASS, 3, 0, 0, grass);
    // North is up, so the lowest Z is in the bottom rows. Pixel (31, 31) starts at byte (31 * 32 +
    // 31) * 4 = 4092 and takes the last four bytes.
    EXPECT_EQ(std::vector<u8>(&rgba[(31 * 32 + 31) * 4], &rgba[(31 * 32 + 32) * 4]),
              std::vector<u8>(grass, grass + 4));
    EXPECT_EQ(rgba[3], 0); // upper left: air only
}

TEST(MapperTool, RendersTilesAndThePage) {
    MapWorld world;
    MapBlock block(nullptr, v3s16(-1, 0, 2));
    MapWorld::column(block, 15, 0, 0, 3, CONTENT_GRASS);
    world.writeBlock(block);
    // Sector 40 starts at X 640, far enough from the first block to fall into another tile at
    // every zoom level. At zoom 0 a tile is 256 nodes wide, giving tile 2; at zoom -1 it is 512,
    // giving tile 1; at zoom -2 it is 1024, giving tile 0. The first block is in tile -1
    // throughout, so three levels make 6 tiles.
    MapBlock far(nullptr, v3s16(40, 0, 0));
    MapWorld::column(far, 0, 0, 0, 1, CONTENT_STONE);
    world.writeBlock(far);
    TempDir tmp;
    // The site must lie outside the world's directory, or the mapper would refuse it.
    const std::string out = tmp.path() + "/site";
    const std::string args = "'" + world.path() + "' --tiles '" + out + "'";

    MapperRun run = runMapper(args, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string progress;
    for (int i = 1; i <= 6; i++)
        progress += "Rendered " + std::to_string(i) + " of 6 tiles\n";
    EXPECT_EQ(run.out, progress + "Wrote tiles to " + out +
                           ": zoom -2 to 0, 6 tiles covering X -16..655, Z 0..47 (2 sectors, 2 changed; 6 rendered, "
                           "0 removed, 0 files skipped)\n");
    // Tile rows count downwards while Z grows to the north, so Z 0..47 lies in row -1. The bounds
    // are in nodes and include their ends: 40 * 16 + 15 = 655.
    EXPECT_EQ(readFile(out + "/tiles.json"),
              "{\"tile_size\":256,\"sector_size\":16,\"min_zoom\":-2,\"max_zoom\":0,\"bounds\":{\"x0\":-16,"
              "\"z0\":0,\"x1\":655,\"z1\":47},\"tiles\":{\"-2\":[[-1,-1],[0,-1]],\"-1\":[[-1,-1],[1,-1]],"
              "\"0\":[[-1,-1],[2,-1]]}}\n");
    for (const char *f : {"index.html", "map.js", "map.css", "leaflet/leaflet.js", "leaflet/leaflet.css",
                          "tiles/0/-1/-1.png", "tiles/0/2/-1.png", "tiles/-1/-1/-1.png", "tiles/-1/1/-1.png",
                          "tiles/-2/-1/-1.png", "tiles/-2/0/-1.png"})
        EXPECT_TRUE(MapWorld::fileExists(out + "/" + f)) << f;
    u32 w, h;
    std::vector<u8> rgba;
    std::string error;
    ASSERT_TRUE(readPngRgba(out + "/tiles/0/-1/-1.png", w, h, rgba, error)) << error;
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 256u);
    u8 grass[4];
    columnColour(CONTENT_GRASS, 3, 0, 0, grass);
    // Node (-1, 32): the last column of the tile, row 255 - 32.
    EXPECT_EQ(std::vector<u8>(&rgba[((255 - 32) * 256 + 255) * 4], &rgba[((255 - 32) * 256 + 256) * 4]),
              std::vector<u8>(grass, grass + 4));

    // Nothing changed: nothing rendered, and a damaged file kept aside and the players are not the map's.
    mkdir((world.path() + "/players").c_str(), 0775);
    MapWorld::writeFile(world.path() + "/players/bot", "x");
    MapWorld::writeFile(world.sectorDir(v2s16(40, 0)) + "/.0000.damaged-1", "x");
    // The same arguments again, so the mapper finds its earlier output. Both new files hold
    // invalid data, and a count of skipped files above 0 would show that one of them was read as
    // part of the map.
    run = runMapper(args, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(2 sectors, 0 changed; 0 rendered, 0 removed, 0 files skipped)"), std::string::npos)
        << run.out;

    // A damaged index is said and ignored.
    MapWorld::writeFile(out + "/tiles.index", "junk");
    run = runMapper(args, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("WARNING: Ignoring " + out + "/tiles.index"), std::string::npos) << run.err;
    // Without a usable index nothing is known of the earlier run, so all the tiles are drawn again
    // although the world is the same.
    EXPECT_NE(run.out.find("6 rendered"), std::string::npos) << run.out;

    // Without Leaflet there is no page: the mapper names the package and writes nothing.
    const std::string out2 = tmp.path() + "/site2";
    // Keeps the quoted map path from the arguments above and replaces what follows, with a new
    // output directory so that files of the earlier runs cannot satisfy or spoil the check.
    run = runMapper(args.substr(0, args.find("--tiles")) + "--tiles '" + out2 + "' --leaflet '" + tmp.path() +
                        "/none'",
                    tmp.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("install Debian's libjs-leaflet package"), std::string::npos) << run.err;
    EXPECT_FALSE(MapWorld::fileExists(out2 + "/tiles.json"));

    // Tiles never go into the map directory.
    run = runMapper("'" + world.path() + "' --tiles '" + world.path() + "/site'", tmp.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("refusing to write tiles"), std::string::npos) << run.err;
    // The refusal has to come before the output directory is created.
    EXPECT_FALSE(MapWorld::fileExists(world.path() + "/site"));
}

#ifdef CUBEYARD_HAVE_POSTGRESQL
// The same world copied into PostgreSQL gives the same picture, damaged file skipped alike.
TEST(MapperTool, RendersAWorldInPostgreSQLAsItsMapDirectory) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    MapWorld world;
    MapBlock block(nullptr, v3s16(-1, 0, 2));
    MapWorld::column(block, 15, 0, 0, 3, CONTENT_GRASS);
    MapWorld::column(block, 2, 0, 9, 7, CONTENT_WATER);
    world.writeBlock(block);
    MapWorld::writeFile(world.blockPath(v3s16(-1, 1, 2)), "\x0b"); // damaged
    {
        // The scope destroys this PgMapFiles before the mapper starts, so the mapper reads what
        // the database has stored.
        PgMapFiles files(cluster.conninfo(db), "postgresql:world");
        ASSERT_EQ(files.open(), PgMapFiles::OPENED) << files.lastError();
        DiskMapFiles disk;
        std::string error;
        // Files are copied as they are, without being parsed. The damaged one therefore reaches
        // the database and can be skipped there as well.
        ASSERT_GT(copyMapFiles(disk, world.path(), files, "postgresql:world", error), 0) << error;
    }
    TempDir out;
    MapperRun from_dir = runMapper("'" + world.path() + "' '" + out.path() + "/dir.png' --grid", out.path());
    ASSERT_EQ(from_dir.status, 0) << from_dir.err;
    // The connection string takes the place of the map directory, leaving the output file as the
    // only path.
    MapperRun from_pg = runMapper("--postgresql '" + cluster.conninfo(db) + "' '" + out.path() + "/pg.png' --grid",
                                  out.path());
    ASSERT_EQ(from_pg.status, 0) << from_pg.err;
    // The PNG files are compared byte for byte, which is stricter than comparing pixels and needs
    // no decoding.
    EXPECT_EQ(readFile(out.path() + "/pg.png"), readFile(out.path() + "/dir.png"));
    EXPECT_NE(from_pg.out.find("1 file skipped"), std::string::npos) << from_pg.out;
    // The warning names the file by its place under postgresql:world, as a directory's warning
    // names it by its path.
    EXPECT_NE(from_pg.err.find("WARNING: Skipping postgresql:world/sectors/"), std::string::npos) << from_pg.err;
}
#endif

// A wrong command line ends with status 2, and a well-formed request that cannot be carried out
// with status 1.
TEST(MapperTool, Refusals) {
    MapWorld world;
    // A stored sector makes the world valid, so the refusals below have their own cause and not an
    // empty map.
    world.writeSector(v2s16(0, 0));
    TempDir out;
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"'" + world.path() + "'", 2, "expected a map directory and an output file"},
        {"'" + world.path() + "' '" + world.path() + "/sectors/map.png'", 1, "refusing to write"},
        {"'" + world.path() + "/missing' '" + out.path() + "/a.png'", 1, "does not exist"},
        {"'" + world.path() + "' '" + out.path() + "/a.png' --region -99999,0,99999,0", 1, "pixels"},
        {"'" + world.path() + "' '" + out.path() + "/missing/a.png'", 1, "cannot write"},
    };
    for (const auto &c : cases) {
        MapperRun run = runMapper(c.args, out.path());
        EXPECT_EQ(run.status, c.status) << c.args;
        // The table holds only a part of each message, since the full text contains temporary
        // paths.
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    // Refused runs must leave no picture behind, neither in the world nor at the valid output
    // path.
    EXPECT_FALSE(MapWorld::fileExists(world.path() + "/sectors/map.png"));
    EXPECT_FALSE(MapWorld::fileExists(out.path() + "/a.png"));

    // An output that cannot be written is found before the map is read: the damaged file is never met.
    MapWorld::writeFile(world.blockPath(v3s16(0, 1, 0)), "\x0b");
    MapperRun unwritable = runMapper("'" + world.path() + "' '" + out.path() + "/missing/a.png'", out.path());
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write " + out.path() + "/missing/a.png: No such file or directory"),
              std::string::npos)
        << unwritable.err;
    EXPECT_EQ(unwritable.err.find("Skipping"), std::string::npos) << unwritable.err;
    // The counterpart of the run above: with a writable output the same damaged file is met and
    // reported. This shows that the missing warning before came from stopping early and not from a
    // file the mapper never reads. The damaged file alone does not make the run fail.
    MapperRun rendered = runMapper("'" + world.path() + "' '" + out.path() + "/a.png'", out.path());
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_NE(rendered.err.find("Skipping"), std::string::npos) << rendered.err;

    MapperRun help = runMapper("--help", out.path());
    EXPECT_EQ(help.status, 0);
    // Help requested by the user goes to standard output, and exactly as the usage text has it.
    EXPECT_EQ(help.out, MAPPER_USAGE);
}

} // namespace
