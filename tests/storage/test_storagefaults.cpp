// Storage under faults, on the map directory and on PostgreSQL: damaged files are kept aside and never
// generated over, a save pass stopped at any point leaves a world the next start uses without overwriting
// what it holds, and a file that cannot be written is reported with its cause while the rest of the pass is
// stored.
#include <gtest/gtest.h>

#include <functional>

#include "storage/filesys.h"
#include "storage/keepaside.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "storageworld.h"
#include "support/testutil.h"

namespace {

// Storage under faults on each backend.
class StorageFaults : public BackendTest {
protected:
    void makeSavedMap() { makeSavedMapIn(dir(), world().open()); }

    // Starts a map on w (a stopped run's world) and checks that it is used, that every stored sector and
    // block loads as stored, and that nothing stored is overwritten by the start, the loading and a save.
    void expectUsedAsStored(World &w, const std::string &what) {
        std::map<std::string, std::string> stored = w.storedFiles();
        size_t before = m_log.text().size();
        {
            TestMap map(w.root(), w.open());
            std::string log = m_log.text().substr(before);
            EXPECT_FALSE(contains(log, "Failed to load map")) << what << "\n" << log;
            for (const auto &f : stored) {
                std::string sector = fs::BaseName(fs::DirName(f.first));
                if (fs::DirName(fs::DirName(f.first)) != "/sectors")
                    continue;
                v2s16 p2d = ServerMap::getSectorPos(sector);
                map.emergeSector(p2d);
                if (fs::BaseName(f.first) == "heightmap")
                    continue;
                v3s16 p = ServerMap::getBlockPos(sector, fs::BaseName(f.first));
                MapBlock *block = map.getBlockNoCreateNoEx(p);
                ASSERT_NE(block, nullptr) << what << ": stored block " << f.first << " not loaded";
                EXPECT_EQ(blockFile(block, SER_FMT_VER_HIGHEST), f.second) << what << ": " << f.first;
            }
            map.save(false);
        }
        std::map<std::string, std::string> after = w.storedFiles();
        for (const auto &f : stored)
            if (fs::BaseName(f.first) != "heightmap" && f.first != "/master_heightmap") {
                EXPECT_EQ(after[f.first], f.second) << what << ": " << f.first << " overwritten";
            }
    }
};

TEST_P(StorageFaults, KeepAsideMovesTheFileBesideItAndNeverOverwritesAnEarlierCopy) {
    std::unique_ptr<MapFiles> files(world().open());
    MemoryMapFiles memory;
    const struct {
        MapFiles *files;
        std::string dir;
    } backends[] = {{files.get(), dir()}, {&memory, "m"}};
    for (const auto &b : backends) {
        ASSERT_TRUE(b.files->createDir(b.dir));
        std::string path = b.dir + "/0001";
        for (int n = 1; n <= 3; n++) {
            ASSERT_TRUE(b.files->replaceFile(path, "damaged " + std::to_string(n)));
            EXPECT_EQ(keepAside(*b.files, path), b.dir + "/.0001.damaged-" + std::to_string(n));
            EXPECT_FALSE(b.files->pathExists(path));
        }
        for (int n = 1; n <= 3; n++) {
            auto is = b.files->openRead(b.dir + "/.0001.damaged-" + std::to_string(n));
            ASSERT_TRUE(is);
            std::string content((std::istreambuf_iterator<char>(*is)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "damaged " + std::to_string(n));
        }
        // Kept copies are never listed, so the loader and the mapper never read them.
        EXPECT_TRUE(b.files->getDirListing(b.dir).empty());
        // A file that is not there cannot be kept; the reason is told.
        EXPECT_EQ(keepAside(*b.files, path), "");
        EXPECT_TRUE(contains(b.files->lastError(), "No such file or directory")) << b.files->lastError();
    }
}

TEST_P(StorageFaults, DamagedOrMissingSectorMetadataKeepsTheStoredBlocks) {
    const struct {
        const char *what;
        v2s16 sector;
        bool missing;
        std::string content;
    } cases[] = {
        {"unsupported version", v2s16(-1, 2), false, std::string("\x63\x02\x00\x00", 4)},
        {"garbage", v2s16(-1, 2), false, std::string(300, '\xff')},
        {"empty", v2s16(-1, 2), false, ""},
        {"missing", v2s16(-1, 2), true, ""},
        {"sector (0,0) at start", v2s16(0, 0), false, std::string("\x0c\x02\x00\x00", 4)},
        {"sector (0,0) missing at start", v2s16(0, 0), true, ""},
    };
    for (const auto &c : cases) {
        std::unique_ptr<World> w = newWorld();
        makeSavedMapIn(w->root(), w->open());
        std::string rel_meta = "/sectors/" + ServerMap::getSectorSubDir(c.sector) + "/heightmap";
        std::string sectordir = fs::DirName(w->at(rel_meta)), meta = w->at(rel_meta);
        if (c.missing)
            ASSERT_TRUE(w->remove(rel_meta));
        else
            w->write(rel_meta, c.content);
        std::map<std::string, std::string> stored = w->storedFiles();
        size_t before = m_log.text().size();
        {
            TestMap map(w->root(), w->open());
            if (c.sector != v2s16(0, 0)) { // sector (0,0) is loaded at start
                ASSERT_TRUE(map.loadSectorFull(c.sector)) << c.what;
            }
            std::string log = m_log.text().substr(before);
            EXPECT_FALSE(contains(log, "Failed to load map")) << c.what << "\n" << log;
            EXPECT_TRUE(
                contains(log, "the sector gets new metadata, its stored blocks are loaded as they are."))
                << c.what << "\n"
                << log;
            if (c.missing) {
                EXPECT_TRUE(contains(log, "WARNING: No sector metadata in \"" + sectordir + "\"")) << log;
            } else
                EXPECT_TRUE(contains(log, "WARNING: Invalid sector metadata on disk (")) << log;
            if (!c.missing) {
                EXPECT_TRUE(contains(log, "in \"" + meta + "\", kept as \"" + sectordir +
                                              "/.heightmap.damaged-1\"; the sector gets"))
                    << log;
            }
            for (s16 y : c.sector == v2s16(0, 0) ? std::vector<s16>{0, 1} : std::vector<s16>{-3, 5}) {
                MapBlock *block = map.getBlockNoCreateNoEx(v3s16(c.sector.X, y, c.sector.Y));
                ASSERT_NE(block, nullptr) << c.what << " " << y;
                EXPECT_FALSE(block->getChangedFlag());
            }
        }
        std::map<std::string, std::string> after = w->storedFiles();
        for (const auto &f : stored)
            if (fs::BaseName(f.first) != "heightmap" && f.first != "/master_heightmap") {
                EXPECT_EQ(after[f.first], f.second) << c.what << ": " << f.first;
            }
        EXPECT_TRUE(after.count(rel_meta)) << c.what << ": new metadata is saved";
        if (!c.missing) {
            EXPECT_EQ(w->read(fs::DirName(rel_meta) + "/.heightmap.damaged-1"), c.content) << c.what;
        }
        // The new metadata loads without a warning.
        before = m_log.text().size();
        {
            TestMap map(w->root(), w->open());
            if (c.sector != v2s16(0, 0)) {
                EXPECT_TRUE(map.loadSectorFull(c.sector));
            }
        }
        EXPECT_FALSE(contains(m_log.text().substr(before), "WARNING")) << m_log.text().substr(before);
    }
}

TEST_P(StorageFaults, ADirectoryOfAFirstSaveThatStoppedEarlyIsUsed) {
    bool disk = GetParam() == Backend::FILES;
    const struct {
        const char *what;
        std::function<void(World &)> prepare;
        const char *line;
    } cases[] = {
        {"empty directories (and temporary files on the disk)",
         [disk](World &w) {
             w.makeDir(""), w.makeDir("/sectors"), w.makeDir("/sectors/00000000");
             // PostgreSQL has no temporary files: its directories are made before the pass is stored.
             if (disk)
                 w.write("/.master_heightmap.tmp", "partial"),
                     w.write("/sectors/00000000/.heightmap.tmp", "partial");
         },
         "Server: Empty save directory is valid."},
        {"the master heightmap only",
         [](World &w) {
             { TestMap map(w.root(), w.open()); }
             w.remove("/sectors/00000000/heightmap");
         },
         "Server: Sector (0,0) is not stored in "},
    };
    for (const auto &c : cases) {
        std::unique_ptr<World> w = newWorld();
        c.prepare(*w);
        size_t before = m_log.text().size();
        { TestMap map(w->root(), w->open()); }
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        EXPECT_FALSE(contains(log, "Map saving will be disabled")) << c.what << "\n" << log;
        EXPECT_TRUE(w->exists("/master_heightmap")) << c.what;
        EXPECT_TRUE(w->exists("/sectors/00000000/heightmap")) << c.what;
    }
}

TEST_P(StorageFaults, AKillAtAnyPointOfASavePassLeavesAUsableDirectory) {
    // The steps of a pass. On the disk: each write of a temporary file and each rename. On PostgreSQL:
    // each directory made (a statement of its own, before the pass) and the pass's one commit.
    bool disk = GetParam() == Backend::FILES;

    // The first pass of a new map, stopped after each of its steps in turn.
    int first_steps = 0;
    for (int kill_at = 0; kill_at < 100; kill_at++) {
        std::unique_ptr<World> run = newWorld(), copy = newWorld();
        bool killed = false;
        try {
            ServerMap map(run->root(), HMParams(), MapParams(),
                          run->openKilling(kill_at, [&] { run->copyTo(*copy); }));
            map.setFiles(new FailingFiles(run->open(false), 0, true));
        } catch (Killed &) {
            killed = true;
        }
        if (!killed)
            break;
        first_steps++;
        expectUsedAsStored(*copy, "first pass killed after step " + std::to_string(kill_at));
    }
    // The master heightmap and sector (0,0): two writes and two renames, or four directories and the commit.
    EXPECT_EQ(first_steps, disk ? 4 : 5);

    // A later pass that changes stored blocks and adds a sector with blocks.
    makeSavedMap();
    int later_steps = 0;
    for (int kill_at = 0; kill_at < 100; kill_at++) {
        std::unique_ptr<World> run = newWorld(), copy = newWorld();
        world().copyTo(*run);
        bool killed = false;
        {
            TestMap map(run->root(), run->open());
            ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
            MapNode coal(CONTENT_COALSTONE);
            map.setNode(v3s16(0, 0, 0), coal);
            map.setNode(v3s16(-16, -48, 32), coal);
            ServerMapSector *added = map.addSector(v2s16(3, -4));
            TestMap::addBlock(added, 0);
            TestMap::addBlock(added, 7);
            map.setFiles(run->openKilling(kill_at, [&] { run->copyTo(*copy); }));
            try {
                map.save(true);
            } catch (Killed &) {
                killed = true;
            }
            map.setFiles(new FailingFiles(run->open(false), 0, true));
        }
        if (!killed)
            break;
        later_steps++;
        expectUsedAsStored(*copy, "later pass killed after step " + std::to_string(kill_at));
    }
    // The master heightmap, two changed blocks, the new metadata and two new blocks: six writes and six
    // renames; or the three directories of each file but the master heightmap's one, and the commit.
    EXPECT_EQ(later_steps, disk ? 12 : 17);
}

TEST_P(StorageFaults, ASectorWithAFileThatFailedIsNotUnloaded) {
    makeSavedMap();
    TestMap map(dir(), world().open());
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
    MapNode coal(CONTENT_COALSTONE);
    map.setNode(v3s16(0, 0, 0), coal);
    map.setNode(v3s16(-16, -48, 32), coal);
    map.timerUpdate(100);
    // The calls: master heightmap, block (-1,-3,2), block (0,0,0).
    map.setFiles(new FailingFiles(world().open(false), 1));
    map.save(true);
    EXPECT_EQ(map.deleteUnusedSectors(10), 1u);
    EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 0, 0)), nullptr);
    MapBlock *kept = map.getBlockNoCreateNoEx(v3s16(-1, -3, 2));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->getChangedFlag());

    map.setFiles(world().open(false));
    map.save(true);
    map.timerUpdate(100); // looking at the block reset its sector's usage
    ASSERT_EQ(map.deleteUnusedSectors(10), 1u);
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
    EXPECT_EQ(map.getNode(v3s16(-16, -48, 32)).d, CONTENT_COALSTONE);
}

TEST_P(StorageFaults, StorageErrorsNameTheOperationThePathAndTheCause) {
    makeSavedMap();
    std::string blocked = world().at("/sectors/00050005"), master = world().at("/master_heightmap");
    world().write("/sectors/00050005", "a file where a sector directory goes");
    // The disk finds a directory in the way at the rename of the temporary file, PostgreSQL when the pass
    // is stored.
    std::string replace_master =
        GetParam() == Backend::FILES
            ? "rename \"" + world().at("/.master_heightmap.tmp") + "\" to \"" + master + "\""
            : "write \"" + master + "\"";
    const struct {
        const char *what;
        std::function<void(TestMap &)> fault;
        std::string line;
    } cases[] = {
        {"a sector path that is a file",
         [](TestMap &map) { TestMap::addBlock(map.addSector(v2s16(5, 5)), 0); },
         ": ERROR: ServerMap: ServerMap failed to create directory: mkdir \"" + blocked +
             "\": Not a directory; kept for the next save\n"},
        {"a directory where the master heightmap goes",
         [this](TestMap &) { world().remove("/master_heightmap"), world().makeDir("/master_heightmap"); },
         ": ERROR: ServerMap: Cannot replace \"" + master + "\": " + replace_master +
             ": Is a directory; kept for the next save\n"},
    };
    // (A file size limit and a read-only disk are met by the real server, in tests/e2e.)
    for (const auto &c : cases) {
        TestMap map(dir(), world().open());
        c.fault(map);
        size_t before = m_log.text().size();
        map.save(true);
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        map.setFiles(new FailingFiles(world().open(false), 0, true));
    }
}

TEST_P(StorageFaults, TheSaveLineCountsOnlyWrittenFiles) {
    TestMap map(dir(), world().open());
    MapSector *origin = map.getSectorNoGenerate(v2s16(0, 0));
    TestMap::addBlock(origin, 0);
    for (s16 y : {1, 2, 3})
        origin->insertBlock(new MapBlock(origin, v3s16(0, y, 0), true)); // dummies are never written
    ASSERT_TRUE(map.getBlockNoCreateNoEx(v3s16(0, 1, 0))->getChangedFlag());
    size_t before = m_log.text().size();
    map.save(true);
    EXPECT_TRUE(contains(m_log.text().substr(before), "Written: 0 sector metadata files, 1 block files\n"))
        << m_log.text().substr(before);
    before = m_log.text().size();
    map.save(true);
    EXPECT_FALSE(contains(m_log.text().substr(before), "Written:")) << m_log.text().substr(before);
    before = m_log.text().size();
    map.save(false);
    EXPECT_TRUE(contains(m_log.text().substr(before), "Written: 1 sector metadata files, 1 block files\n"))
        << m_log.text().substr(before);
}

// Every case runs on both backends. What stays on the map directory alone, being about the file system: the
// temporary files that a stopped first pass leaves beside its empty directories, and the disk's own steps of
// a pass (each write of a temporary file and each rename; on PostgreSQL the steps are its statements). The
// tests of the directory itself (FileSystem, DiskMapFiles, MapDirLock, StrayTempFiles, GoldenMapDirectory)
// stay on it, and so do a directory's permissions and a disk that turns read-only (the real server meets
// them in tests/e2e).
INSTANTIATE_TEST_SUITE_P(Storage, StorageFaults, allBackends(), backendTestName);

} // namespace
