// cubeyard-mapdb: a world copied from a map directory into PostgreSQL and back has the same bytes, with a
// progress line and a verification; a destination in use by a server is refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "mapper/mapworld.h"
#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/mapcopy.h"
#include "storage/mapfiles.h"
#include "storage/maplock.h"
#include "support/pgcluster.h"
#endif

namespace {

// The status is -1 if the shell did not exit normally.
struct MapdbRun {
    int status;
    std::string out;
};

// Standard output and errors go to one file, so a message is found whichever stream it used. Each
// run overwrites that file. The arguments pass through the shell, so callers put paths and
// connection strings in single quotes.
MapdbRun runMapdb(const std::string &args, const std::string &tmp) {
    int status =
        system(("timeout 120 '" CUBEYARD_MAPDB_BINARY "' " + args + " >'" + tmp + "/out' 2>&1").c_str());
    return MapdbRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(tmp + "/out")};
}

} // namespace

// Wrong usage and a source without a world both end with status 1; only the request for help
// succeeds.
TEST(Mapdb, UsageAndRefusals) {
    TempDir tmp;
    EXPECT_EQ(runMapdb("--help", tmp.path()).status, 0);
    EXPECT_EQ(runMapdb("copy only-one", tmp.path()).status, 1);
    EXPECT_EQ(runMapdb("move a b", tmp.path()).status, 1);
    MapdbRun missing = runMapdb("copy '" + tmp.path() + "/none' '" + tmp.path() + "/to'", tmp.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("holds no world"), std::string::npos) << missing.out;
}

#ifdef CUBEYARD_HAVE_POSTGRESQL
TEST(Mapdb, ADirectoryIntoPostgreSQLAndBackKeepsEveryByte) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::string db = cluster.createDatabase();
    ASSERT_FALSE(db.empty());
    MapWorld world;
    // Four blocks in four different sectors, (-2,-2) to (1,1), so that negative positions are
    // copied too. Each adds a block file and its sector's heightmap file, 8 files in all; the
    // player and the master heightmap make 10.
    for (s16 x = -2; x <= 1; x++) {
        MapBlock block(nullptr, v3s16(x, 0, x));
        MapWorld::column(block, 3, 4, 0, 5, CONTENT_STONE);
        MapWorld::column(block, 9, 1, 0, 2, CONTENT_WATER);
        world.writeBlock(block);
    }
    mkdir((world.path() + "/players").c_str(), 0775);
    MapWorld::writeFile(world.path() + "/players/ann", "cubeyard player 1\n");
    // The length is given because the literal holds a zero byte, which would otherwise end the
    // string after its first byte.
    MapWorld::writeFile(world.path() + "/master_heightmap", std::string("\x0b\x00\x20", 3) + "x");
    TempDir tmp;
    const std::string conninfo = cluster.conninfo(db);

    MapdbRun in = runMapdb("copy '" + world.path() + "' '" + conninfo + "'", tmp.path());
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_NE(in.out.find("Copied and verified 10 files from " + world.path() + " to "), std::string::npos)
        << in.out;

    const std::string back = tmp.path() + "/back";
    MapdbRun out = runMapdb("copy '" + conninfo + "' '" + back + "'", tmp.path());
    ASSERT_EQ(out.status, 0) << out.out;
    // The test compares the two directories itself, so it does not rest on the tool's own report
    // of a verified copy.
    DiskMapFiles a, b;
    std::string error;
    EXPECT_EQ(compareMapFiles(a, world.path(), b, back, error), 10) << error;
    EXPECT_EQ(readFile(back + "/players/ann"), "cubeyard player 1\n");

    // A destination that a server holds is refused and left as it was.
    MapDirLock held;
    // The lock is held by this process until the test ends, while the tool runs as another process
    // and must find it taken.
    ASSERT_EQ(held.acquire(back, error), MapDirLock::LOCKED) << error;
    MapdbRun busy = runMapdb("copy '" + world.path() + "' '" + back + "'", tmp.path());
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.out.find("in use by a server"), std::string::npos) << busy.out;
}
#endif
