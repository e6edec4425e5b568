/*
 * Tests the lock that gives a map directory one holder at a time, and the removal of temporary
 * files from a map directory. A MapDirLock is acquired on a path, makes the directory when it is
 * absent, and answers LOCKED, IN_USE or FAILED, with a text for the failure. It is given up by
 * release(), or by releaseAndRemoveIfNew(), which also takes away a directory that the same lock
 * had made. Every test works in a TempDir of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/maplock.h"
#include "support/testutil.h"

namespace {

// lstat does not follow links, so a link counts as existing whatever it points to; the check on
// .link.tmp relies on that.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(MapDirLock, OneHolderAtATime) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/map";
    std::string error;
    MapDirLock first, second;
    ASSERT_EQ(first.acquire(dir, error), MapDirLock::LOCKED) << error;
    EXPECT_TRUE(exists(dir + "/" + MAP_LOCK_FILE));
    EXPECT_EQ(second.acquire(dir, error), MapDirLock::IN_USE);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_EQ(second.acquire(dir, error), MapDirLock::LOCKED) << error;
    // Released, the lock file stays.
    second.release();
    EXPECT_TRUE(exists(dir + "/" + MAP_LOCK_FILE));
}

TEST(MapDirLock, FailuresSayWhy) {
    TempDir tmp;
    tmp.write("file", "x");
    const struct {
        std::string dir;
        const char *error;
    } cases[] = {
        {tmp.path() + "/missing/map", "cannot make the directory: No such file or directory"},
        {tmp.path() + "/file", "cannot open "},
    };
    for (const auto &c : cases) {
        MapDirLock lock;
        std::string error;
        EXPECT_EQ(lock.acquire(c.dir, error), MapDirLock::FAILED) << c.dir;
        // Position 0 means the message starts with the expected text; what follows "cannot open "
        // may vary.
        EXPECT_EQ(error.find(c.error), 0u) << error;
    }
}

TEST(MapDirLock, FailedStartRemovesOnlyWhatItMade) {
    TempDir tmp;
    std::string error;
    {
        MapDirLock lock;
        ASSERT_EQ(lock.acquire(tmp.path() + "/new", error), MapDirLock::LOCKED) << error;
        lock.releaseAndRemoveIfNew();
        EXPECT_FALSE(exists(tmp.path() + "/new"));
    }
    // Made before the lock sees it, so it is not the lock's to remove.
    ASSERT_EQ(mkdir((tmp.path() + "/old").c_str(), 0775), 0);
    MapDirLock lock;
    ASSERT_EQ(lock.acquire(tmp.path() + "/old", error), MapDirLock::LOCKED) << error;
    lock.releaseAndRemoveIfNew();
    EXPECT_TRUE(exists(tmp.path() + "/old"));
}

TEST(StrayTempFiles, OnlyTemporaryFilesOfTheMapLayout) {
    TempDir tmp;
    const std::string map = tmp.path();
    ASSERT_EQ(system(("mkdir -p '" + map + "/sectors/00000000/deeper' '" + map + "/.hidden'").c_str()), 0);
    const std::string removed[] = {"/.master_heightmap.tmp", "/sectors/00000000/.0000.tmp",
                                   "/sectors/00000000/.heightmap.tmp", "/sectors/.x.tmp"};
    // Each name misses at least one condition: the leading dot, the .tmp ending, something between
    // the two, or a place in the root, in sectors or directly in a sector directory.
    const std::string kept[] = {"/master_heightmap", "/sectors/00000000/0000", "/a.tmp", "/.tmp",
                                "/.hidden/.x.tmp", "/sectors/00000000/deeper/.x.tmp"};
    for (const std::string &p : removed)
        tmp.write(p.substr(1), "x");
    for (const std::string &p : kept)
        tmp.write(p.substr(1), "x");
    // Only regular files are removed, and links are not followed.
    ASSERT_EQ(symlink((map + "/sectors").c_str(), (map + "/.link.tmp").c_str()), 0);
    ASSERT_EQ(symlink(map.c_str(), (map + "/sectors/loop").c_str()), 0);

    // A value the call has to overwrite: 0 afterwards shows that the count is set even when
    // nothing failed.
    unsigned failed = 99;
    EXPECT_EQ(removeStrayTempFiles(map, failed), 4u);
    EXPECT_EQ(failed, 0u);
    for (const std::string &p : removed)
        EXPECT_FALSE(exists(map + p)) << p;
    for (const std::string &p : kept)
        EXPECT_TRUE(exists(map + p)) << p;
    EXPECT_TRUE(exists(map + "/.link.tmp"));
}
