// Storage under faults: damaged files are kept aside and never generated over, a save pass stopped at any
// point leaves a directory the next start uses without overwriting what it holds, and a file that cannot be
// written is reported with its cause while the rest of the pass is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/filesys.h"
#include "storage/keepaside.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "support/testutil.h"

namespace {

// What a kill does to the process: thrown from inside a save pass, past every handler of std::exception.
struct Killed {};

// The map directory on disk, killed after its step number kill_at (counted from 0; a step is the write of a
// temporary file or a rename). At the kill, the directory is copied to copy_to as the kill left it.
class KillingFiles : public DiskMapFiles {
public:
    KillingFiles(int kill_at, const std::string &dir, const std::string &copy_to)
        : m_kill_at(kill_at), m_dir(dir), m_copy_to(copy_to) {}

protected:
    void afterStep() override {
        if (m_steps++ != m_kill_at)
            return;
        std::filesystem::copy(m_dir, m_copy_to, std::filesystem::copy_options::recursive);
        throw Killed();
    }

private:
    int m_kill_at;
    std::string m_dir, m_copy_to;
    int m_steps = 0;
};

class StorageFaults : public ::testing::Test {
protected:
    void makeSavedMap(const std::string &d) { makeSavedMapIn(d); }
    std::string dir() const { return m_tmp.path() + "/map"; }

    // Starts a map on d (a stopped run's directory) and checks that it is used, that every stored sector and
    // block loads as stored, and that nothing stored is overwritten by the start, the loading and a save.
    void expectUsedAsStored(const std::string &d, const std::string &what) {
        std::map<std::string, std::string> stored = storedFiles(d);
        size_t before = m_log.text().size();
        {
            TestMap map(d);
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
        std::map<std::string, std::string> after = storedFiles(d);
        for (const auto &f : stored)
            if (fs::BaseName(f.first) != "heightmap" && f.first != "/master_heightmap") {
                EXPECT_EQ(after[f.first], f.second) << what << ": " << f.first << " overwritten";
            }
    }

    TempDir m_tmp;
    LogCapture m_log;
};

TEST(KeepAside, MovesTheFileBesideItAndNeverOverwritesAnEarlierCopy) {
    TempDir tmp;
    DiskMapFiles disk;
    MemoryMapFiles memory;
    const struct {
        MapFiles *files;
        std::string dir;
    } backends[] = {{&disk, tmp.path()}, {&memory, "m"}};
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

TEST_F(StorageFaults, DamagedOrMissingSectorMetadataKeepsTheStoredBlocks) {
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
        TempDir tmp;
        std::string d = tmp.path() + "/map";
        makeSavedMap(d);
        std::string sectordir = d + "/sectors/" + ServerMap::getSectorSubDir(c.sector);
        std::string meta = sectordir + "/heightmap";
        if (c.missing)
            ASSERT_TRUE(fs::RemoveFile(meta));
        else
            std::ofstream(meta, std::ios_base::binary) << c.content;
        std::map<std::string, std::string> stored = storedFiles(d);
        size_t before = m_log.text().size();
        {
            TestMap map(d);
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
        std::map<std::string, std::string> after = storedFiles(d);
        for (const auto &f : stored)
            if (fs::BaseName(f.first) != "heightmap" && f.first != "/master_heightmap") {
                EXPECT_EQ(after[f.first], f.second) << c.what << ": " << f.first;
            }
        EXPECT_TRUE(after.count(meta.substr(d.size()))) << c.what << ": new metadata is saved";
        if (!c.missing) {
            EXPECT_EQ(readFile(sectordir + "/.heightmap.damaged-1"), c.content) << c.what;
        }
        // The new metadata loads without a warning.
        before = m_log.text().size();
        {
            TestMap map(d);
            if (c.sector != v2s16(0, 0)) {
                EXPECT_TRUE(map.loadSectorFull(c.sector));
            }
        }
        EXPECT_FALSE(contains(m_log.text().substr(before), "WARNING")) << m_log.text().substr(before);
    }
}

TEST_F(StorageFaults, ADirectoryOfAFirstSaveThatStoppedEarlyIsUsed) {
    const struct {
        const char *what;
        std::function<void(const std::string &)> prepare;
        const char *line;
    } cases[] = {
        {"empty directories and temporary files",
         [](const std::string &d) {
             fs::CreateDir(d), fs::CreateDir(d + "/sectors"), fs::CreateDir(d + "/sectors/00000000");
             std::ofstream(d + "/.master_heightmap.tmp") << "partial";
             std::ofstream(d + "/sectors/00000000/.heightmap.tmp") << "partial";
         },
         "Server: Empty save directory is valid."},
        {"the master heightmap only",
         [](const std::string &d) {
             { TestMap map(d); }
             fs::RemoveFile(d + "/sectors/00000000/heightmap");
         },
         "Server: Sector (0,0) is not stored in "},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        std::string d = tmp.path() + "/map";
        c.prepare(d);
        size_t before = m_log.text().size();
        { TestMap map(d); }
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        EXPECT_FALSE(contains(log, "Map saving will be disabled")) << c.what << "\n" << log;
        EXPECT_TRUE(fs::PathExists(d + "/master_heightmap")) << c.what;
        EXPECT_TRUE(fs::PathExists(d + "/sectors/00000000/heightmap")) << c.what;
    }
}

TEST_F(StorageFaults, AKillAtAnyPointOfASavePassLeavesAUsableDirectory) {
    // The first pass of a new map, stopped after each of its steps in turn.
    int first_steps = 0;
    for (int kill_at = 0; kill_at < 100; kill_at++) {
        TempDir run;
        std::string d = run.path() + "/map", copy = run.path() + "/copy";
        bool killed = false;
        try {
            ServerMap map(d, HMParams(), MapParams(), new KillingFiles(kill_at, d, copy));
            map.setFiles(new FailingFiles(0, true));
        } catch (Killed &) {
            killed = true;
        }
        if (!killed)
            break;
        first_steps++;
        expectUsedAsStored(copy, "first pass killed after step " + std::to_string(kill_at));
    }
    EXPECT_EQ(first_steps, 4); // master heightmap and sector (0,0): two writes, two renames

    // A later pass that changes stored blocks and adds a sector with blocks.
    makeSavedMap(dir());
    int later_steps = 0;
    for (int kill_at = 0; kill_at < 100; kill_at++) {
        TempDir run;
        std::string d = run.path() + "/map", copy = run.path() + "/copy";
        std::filesystem::copy(dir(), d, std::filesystem::copy_options::recursive);
        bool killed = false;
        {
            TestMap map(d);
            ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
            MapNode coal(CONTENT_COALSTONE);
            map.setNode(v3s16(0, 0, 0), coal);
            map.setNode(v3s16(-16, -48, 32), coal);
            ServerMapSector *added = map.addSector(v2s16(3, -4));
            TestMap::addBlock(added, 0);
            TestMap::addBlock(added, 7);
            map.setFiles(new KillingFiles(kill_at, d, copy));
            try {
                map.save(true);
            } catch (Killed &) {
                killed = true;
            }
            map.setFiles(new FailingFiles(0, true));
        }
        if (!killed)
            break;
        later_steps++;
        expectUsedAsStored(copy, "later pass killed after step " + std::to_string(kill_at));
    }
    EXPECT_EQ(later_steps, 12); // master, two blocks, new metadata and two new blocks: writes and renames
}

TEST_F(StorageFaults, ASectorWithAFileThatFailedIsNotUnloaded) {
    makeSavedMap(dir());
    TestMap map(dir());
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
    MapNode coal(CONTENT_COALSTONE);
    map.setNode(v3s16(0, 0, 0), coal);
    map.setNode(v3s16(-16, -48, 32), coal);
    map.timerUpdate(100);
    // The calls: master heightmap, block (-1,-3,2), block (0,0,0).
    map.setFiles(new FailingFiles(1));
    map.save(true);
    EXPECT_EQ(map.deleteUnusedSectors(10), 1u);
    EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 0, 0)), nullptr);
    MapBlock *kept = map.getBlockNoCreateNoEx(v3s16(-1, -3, 2));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->getChangedFlag());

    map.setFiles(new DiskMapFiles());
    map.save(true);
    map.timerUpdate(100); // looking at the block reset its sector's usage
    ASSERT_EQ(map.deleteUnusedSectors(10), 1u);
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
    EXPECT_EQ(map.getNode(v3s16(-16, -48, 32)).d, CONTENT_COALSTONE);
}

TEST_F(StorageFaults, StorageErrorsNameTheOperationThePathAndTheCause) {
    makeSavedMap(dir());
    std::string blocked = dir() + "/sectors/00050005";
    std::ofstream(blocked) << "a file where a sector directory goes";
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
         [this](TestMap &) {
             fs::RemoveFile(dir() + "/master_heightmap"), fs::CreateDir(dir() + "/master_heightmap");
         },
         ": ERROR: ServerMap: Cannot replace \"" + dir() + "/master_heightmap\": rename \"" + dir() +
             "/.master_heightmap.tmp\" to \"" + dir() +
             "/master_heightmap\": Is a directory; kept for the next save\n"},
    };
    // (A file size limit and a read-only disk are met by the real server, in tests/e2e.)
    for (const auto &c : cases) {
        TestMap map(dir());
        c.fault(map);
        size_t before = m_log.text().size();
        map.save(true);
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        map.setFiles(new FailingFiles(0, true));
    }
}

TEST_F(StorageFaults, TheSaveLineCountsOnlyWrittenFiles) {
    TestMap map(dir());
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

} // namespace
