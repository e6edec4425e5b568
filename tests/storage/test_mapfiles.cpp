/*
 * Checks the storage layer from the bottom up: the plain file system helpers, then the disk
 * backend that writes through them, then the in-memory backend held to the same directory rules.
 * The two backends are driven through the same calls, single replacements and batches, and a batch
 * has to keep the old content readable until its commit. Disk results are read back past the
 * backend as well, so that a leftover temporary file shows up.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/filesys.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "support/testutil.h"

namespace {

// Every name in dir, dot names included.
std::vector<std::string> allNames(const std::string &dir) {
    // Iterates the directory itself because fs::GetDirListing leaves out dot names, which would
    // hide a leftover such as ".heightmap.tmp". The iterator gives no fixed order, hence the sort.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileSystem, CreateDirAndPathExists) {
    TempDir dir;
    std::string d = dir.path() + "/a";
    EXPECT_FALSE(fs::PathExists(d));
    EXPECT_TRUE(fs::CreateDir(d));
    EXPECT_TRUE(fs::CreateDir(d)); // already there
    EXPECT_TRUE(fs::PathExists(d));
    EXPECT_FALSE(fs::CreateDir(dir.path() + "/missing/b")); // one level only
    EXPECT_FALSE(fs::CreateDir(dir.write("file", "x")));    // a file is in the way
}

TEST(FileSystem, ListingLeavesOutDotNames) {
    TempDir dir;
    dir.write("0001", "");
    dir.write(".0001.tmp", "");
    fs::CreateDir(dir.path() + "/sub");
    fs::CreateDir(dir.path() + "/.hidden");
    std::vector<fs::DirListNode> listing = fs::GetDirListing(dir.path());
    std::map<std::string, bool> got;
    // Keyed by name, so the comparison doesn't depend on the order of the listing.
    for (const auto &n : listing)
        got[n.name] = n.dir;
    EXPECT_EQ(got, (std::map<std::string, bool>{{"0001", false}, {"sub", true}}));
    // A missing directory lists as empty, so a caller can't tell the two apart by the listing
    // alone.
    EXPECT_TRUE(fs::GetDirListing(dir.path() + "/missing").empty());
}

TEST(DiskMapFiles, ReplaceFileWritesWholeContentAndLeavesNoTemporary) {
    TempDir dir;
    DiskMapFiles files;
    std::string path = dir.path() + "/heightmap";
    ASSERT_TRUE(files.replaceFile(path, "first, longer content"));
    // Shorter than the first content (6 bytes against 21), so an overwrite that kept the old tail
    // would show.
    ASSERT_TRUE(files.replaceFile(path, "second"));
    EXPECT_EQ(readFile(path), "second");
    EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"heightmap"});
    EXPECT_EQ(DiskMapFiles::tempPath(path), dir.path() + "/.heightmap.tmp");
    // No directory to write in: nothing is written.
    EXPECT_FALSE(files.replaceFile(dir.path() + "/missing/0000", "x"));
    EXPECT_FALSE(fs::PathExists(dir.path() + "/missing"));
}

TEST(DiskMapFiles, BatchReplacesFilesOnlyAtCommit) {
    for (auto mode : {DiskMapFiles::BATCH_SYNC_FILESYSTEM, DiskMapFiles::BATCH_SYNC_EACH_FILE}) {
        for (bool commit : {true, false}) {
            TempDir dir;
            DiskMapFiles files(mode);
            // One file exists beforehand and the other doesn't, so the batch covers both replacing
            // and creating. Each of the four combinations of mode and outcome starts from a fresh
            // directory.
            std::string a = dir.write("0000", "old a"), b = dir.path() + "/0001";
            files.beginBatch();
            EXPECT_TRUE(files.inBatch());
            ASSERT_TRUE(files.replaceFile(a, "new a"));
            ASSERT_TRUE(files.replaceFile(b, "new b"));
            ASSERT_TRUE(files.replaceFile(a, "newer a")); // the same file twice in one batch
            // Until the commit the old versions stand, whatever happens to the process now.
            EXPECT_EQ(readAll(files, a), "old a");
            EXPECT_EQ(readAll(files, b), "<missing>");
            if (commit) {
                EXPECT_TRUE(files.commitBatch(nullptr));
                // The last write to a path within the batch wins.
                EXPECT_EQ(readFile(a), "newer a");
                EXPECT_EQ(readFile(b), "new b");
                EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"0000", "0001"}));
            } else {
                files.abortBatch();
                EXPECT_EQ(readFile(a), "old a");
                // The abort removes the temporary files too, and "0001" never comes to exist.
                EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"0000"});
            }
            EXPECT_FALSE(files.inBatch());
        }
    }
}

TEST(MemoryMapFiles, ListsAndReplacesLikeADirectory) {
    MemoryMapFiles files;
    EXPECT_TRUE(files.createDir("m"));
    EXPECT_TRUE(files.createDir("m/sectors"));
    EXPECT_FALSE(files.replaceFile("m/missing/0000", "x"));
    EXPECT_TRUE(files.replaceFile("m/master_heightmap", "h"));
    // Stored without complaint but left out of the listing, which therefore has two entries, not
    // three.
    EXPECT_TRUE(files.replaceFile("m/.master_heightmap.tmp", "t"));
    std::vector<fs::DirListNode> listing = files.getDirListing("m");
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].name, "master_heightmap");
    EXPECT_FALSE(listing[0].dir);
    EXPECT_EQ(listing[1].name, "sectors");
    EXPECT_TRUE(listing[1].dir);

    files.beginBatch();
    files.replaceFile("m/master_heightmap", "h2");
    EXPECT_EQ(readAll(files, "m/master_heightmap"), "h");
    files.abortBatch();
    EXPECT_EQ(readAll(files, "m/master_heightmap"), "h");
    // A second batch on the same object: the abort must have closed the first one and dropped
    // "h2".
    files.beginBatch();
    files.replaceFile("m/master_heightmap", "h3");
    EXPECT_TRUE(files.commitBatch(nullptr));
    EXPECT_EQ(readAll(files, "m/master_heightmap"), "h3");
}

} // namespace
