// The world kept in PostgreSQL: the file backend's behaviour beside the map directory's, a saved map's
// bytes, save passes as transactions, players. The tests share the process's throwaway cluster, each on a
// database or schema of its own.
#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>

#include "storage/filesys.h"
#include "storage/mapcopy.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "storageworld.h"
#include "support/testutil.h"

#ifdef CUBEYARD_HAVE_POSTGRESQL

#include "server/player.h"
#include "server/playerstore.h"
#include "storage/pgmapfiles.h"
#include "support/pgcluster.h"

namespace {

// The path prefix of everything stored in the database, not a directory on disk. Each test has a
// database of its own, so they can share one root.
const char *const ROOT = "postgresql:world";

// A fresh database of the process's cluster, opened as a world.
std::unique_ptr<PgMapFiles> newWorld(std::string *conninfo_out = nullptr) {
    PgCluster &cluster = sharedPgCluster();
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    // Without a cluster the result is null, so callers check the pointer before they use it.
    EXPECT_TRUE(cluster.ok()) << cluster.error();
    if (!cluster.ok())
        return nullptr;
    std::string db = cluster.createDatabase();
    EXPECT_FALSE(db.empty());
    std::string conninfo = cluster.conninfo(db);
    // Hands out the connection string, so that a test can open the same database a second time.
    if (conninfo_out)
        *conninfo_out = conninfo;
    std::unique_ptr<PgMapFiles> files(new PgMapFiles(conninfo, ROOT));
    // Opened this way the object holds the world's lock. A test that wants another writer on the
    // same database has to reset it first.
    EXPECT_EQ(files->open(), PgMapFiles::OPENED) << files->lastError();
    return files;
}

// A fresh world holding the empty directory dir, a directory below ROOT.
std::unique_ptr<PgMapFiles> newWorldWith(const std::string &dir) {
    std::unique_ptr<PgMapFiles> files = newWorld();
    // ROOT is made first, since createDir needs an existing parent. On failure the result is null,
    // which ends the calling test at its own check.
    if (files && !(files->createDir(ROOT) && files->createDir(dir))) {
        ADD_FAILURE() << files->lastError();
        files.reset();
    }
    return files;
}

// Every stored file below root (not the dot-named ones) with its content, by path below root.
std::map<std::string, std::string> records(MapFiles &files, const std::string &root,
                                           const std::string &below = "") {
    std::map<std::string, std::string> out;
    // Walks the tree depth first. The listing leaves out dot-named entries, so copies kept aside
    // and the like are not part of the result.
    for (const fs::DirListNode &node : files.getDirListing(below.empty() ? root : root + "/" + below)) {
        std::string rel = below.empty() ? node.name : below + "/" + node.name;
        if (node.dir) {
            for (auto &r : records(files, root, rel))
                out.insert(r);
        } else {
            std::unique_ptr<std::istream> is = files.openRead(root + "/" + rel);
            std::ostringstream ss;
            // A file that is listed but cannot be opened still gets an entry, with empty content,
            // so a comparison shows it as different and not as absent.
            if (is)
                ss << is->rdbuf();
            out["/" + rel] = ss.str(); // as storedFiles names them
        }
    }
    return out;
}

// The backends under one table of cases: what the map relies on holds for each.
class Backends : public BackendTest {
protected:
    // When the base class has set up no world, world() has nothing to return, so the files are
    // left unopened.
    void SetUp() override {
        BackendTest::SetUp();
        if (!m_world)
            return;
        m_root = world().root();
        m_files.reset(world().open());
    }
    std::string at(const std::string &rel) const { return m_root + "/" + rel; }

    std::string m_root;
    std::unique_ptr<MapFiles> m_files;
};

TEST_P(Backends, FilesDirectoriesListingsAndMoves) {
    MapFiles &f = *m_files;
    // Opening the world does not create its root; that takes a createDir.
    EXPECT_FALSE(f.pathExists(m_root));
    EXPECT_FALSE(f.replaceFile(at("a"), "x")) << "no directory yet";
    ASSERT_TRUE(f.createDir(m_root)) << f.lastError();
    ASSERT_TRUE(f.createDir(m_root)) << "an existing directory is fine";
    EXPECT_FALSE(f.createDir(at("no/such"))) << "the parent must exist";
    ASSERT_TRUE(f.createDir(at("sectors")));
    // Ten bytes, the length given because the first is zero. Zero and 0xff show that content is
    // kept as raw bytes, neither ended early nor converted as text.
    std::string binary("\0\1\2\xff block", 10);
    ASSERT_TRUE(f.replaceFile(at("sectors/b"), binary)) << f.lastError();
    ASSERT_TRUE(f.replaceFile(at("master_heightmap"), "hm"));
    ASSERT_TRUE(f.replaceFile(at("master_heightmap"), "hm2"));
    ASSERT_TRUE(f.replaceFile(at(".hidden"), "h"));
    // A path is either a file or a directory. Neither call may turn one into the other, even
    // though both otherwise accept a name that exists.
    EXPECT_FALSE(f.createDir(at("master_heightmap"))) << "a file is no directory";
    EXPECT_FALSE(f.replaceFile(at("sectors"), "x")) << "a directory is no file";
    EXPECT_EQ(readAll(f, at("sectors/b")), binary);
    EXPECT_EQ(readAll(f, at("master_heightmap")), "hm2");
    EXPECT_EQ(readAll(f, at("missing")), "<missing>");
    // The message of a failed read names the path, here the file called "missing".
    EXPECT_NE(f.lastError().find("missing"), std::string::npos) << f.lastError();

    std::vector<fs::DirListNode> list = f.getDirListing(m_root);
    std::vector<std::pair<std::string, bool>> names;
    for (auto &n : list)
        names.emplace_back(n.name, n.dir);
    // Sorted because the order of a listing is not part of what the map relies on. The listing
    // holds direct children alone, so sectors/b is not in it, and neither is .hidden.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::pair<std::string, bool>>{{"master_heightmap", false}, {"sectors", true}}));

    EXPECT_TRUE(f.moveFile(at("sectors/b"), at("sectors/.b.damaged-1")));
    EXPECT_FALSE(f.pathExists(at("sectors/b")));
    EXPECT_EQ(readAll(f, at("sectors/.b.damaged-1")), binary);
    // The map keeps damaged blocks under such names, so a move onto an existing one must fail and
    // leave both files as they are; the source is read again below.
    EXPECT_FALSE(f.moveFile(at("master_heightmap"), at("sectors/.b.damaged-1"))) << "never overwrites";
    EXPECT_FALSE(f.moveFile(at("gone"), at("sectors/c")));
    EXPECT_EQ(readAll(f, at("master_heightmap")), "hm2");
}

TEST_P(Backends, ABatchTakesEffectAtCommitOrNotAtAll) {
    MapFiles &f = *m_files;
    ASSERT_TRUE(f.createDir(m_root));
    ASSERT_TRUE(f.createDir(at("s")));
    ASSERT_TRUE(f.replaceFile(at("s/1"), "old1"));

    f.beginBatch();
    ASSERT_TRUE(f.replaceFile(at("s/1"), "new1"));
    ASSERT_TRUE(f.replaceFile(at("s/2"), "new2"));
    EXPECT_EQ(readAll(f, at("s/1")), "old1") << "staged content is not visible before the commit";
    // After the abort the old content stands and the new file does not exist, so nothing staged is
    // left for the next batch.
    f.abortBatch();
    EXPECT_EQ(readAll(f, at("s/1")), "old1");
    EXPECT_FALSE(f.pathExists(at("s/2")));

    // Many files in one pass, one of them staged twice.
    f.beginBatch();
    // Sizes run from 0 to 299 * 7 = 2093 bytes, so an empty file is part of the pass, and the fill
    // bytes run through values that are not text.
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(f.replaceFile(at("s/" + std::to_string(i)), std::string(i * 7, (char)i)));
    // Of two contents staged for one path the later one counts, and the path is still stored once.
    ASSERT_TRUE(f.replaceFile(at("s/1"), "last"));
    std::vector<MapFiles::Failure> failed;
    EXPECT_TRUE(f.commitBatch(&failed)) << f.lastError();
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(f.inBatch());
    EXPECT_EQ(readAll(f, at("s/1")), "last");
    EXPECT_EQ(readAll(f, at("s/299")), std::string(299 * 7, (char)299));
    // The files 0 to 299. File 1 existed before and was replaced, so it adds no entry.
    EXPECT_EQ(f.getDirListing(at("s")).size(), 300u);
}

INSTANTIATE_TEST_SUITE_P(Storage, Backends, allBackends(), backendTestName);

// For tests that need PgMapFiles itself and not any backend. They share one cluster, so a test
// that stops it has to start it again before it ends.
class PgMap : public ::testing::Test {
protected:
    TempDir m_tmp;
    LogCapture m_log;
};

TEST_F(PgMap, SavedAndLoadedBackWithTheMapDirectorysBytes) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> files = newWorld(&conninfo);
    ASSERT_NE(files, nullptr);
    std::string dir = m_tmp.path() + "/map";
    makeSavedMapIn(dir);
    std::map<std::string, std::string> expected = storedFiles(dir);
    // Guards against comparing two nearly empty worlds: a saved map has at least the master
    // heightmap, two sectors' metadata and four blocks.
    ASSERT_GE(expected.size(), 7u);
    DiskMapFiles disk;
    std::string error;
    // The result is the number of files copied, so a file left out shows here before the contents
    // are compared.
    EXPECT_EQ(copyMapFiles(disk, dir, *files, ROOT, error), (long)expected.size()) << error;
    EXPECT_EQ(records(*files, ROOT), expected);
    files.reset(); // the map takes the world's lock itself

    // Loaded through the database, every block is the one loaded from the map directory; saved whole
    // through the database, the records hold the map directory's bytes.
    TestMap from_dir(dir);
    auto *map_files = new PgMapFiles(conninfo, ROOT);
    // Opened by the test before the map gets it, so a failure to connect or to lock is reported
    // here and not as a map that failed to load.
    ASSERT_EQ(map_files->open(), PgMapFiles::OPENED) << map_files->lastError();
    {
        // The scope ends before the records are read, so whatever the map's destructor saves is
        // part of the comparison too.
        TestMap from_pg(ROOT, map_files);
        // Sector (0,0) comes with the map, the other when asked for.
        ASSERT_TRUE(from_dir.loadSectorFull(v2s16(-1, 2)));
        ASSERT_TRUE(from_pg.loadSectorFull(v2s16(-1, 2)));
        for (v3s16 p : {v3s16(0, 0, 0), v3s16(0, 1, 0), v3s16(-1, -3, 2), v3s16(-1, 5, 2)}) {
            MapBlock *a = from_dir.getBlockNoCreateNoEx(p), *b = from_pg.getBlockNoCreateNoEx(p);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(blockFile(b, SER_FMT_VER_HIGHEST), blockFile(a, SER_FMT_VER_HIGHEST));
        }
        // A full save writes unchanged blocks as well, so the records compared below were
        // serialized anew and are not the copied ones.
        from_pg.save(false);
    }
    PgMapFiles reader(conninfo, ROOT);
    ASSERT_EQ(reader.open(false), PgMapFiles::OPENED) << reader.lastError();
    EXPECT_EQ(records(reader, ROOT), expected);
}

TEST_F(PgMap, OneServerPerWorld) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> first = newWorld(&conninfo);
    ASSERT_NE(first, nullptr);
    PgMapFiles second(conninfo, ROOT);
    // IN_USE is an answer and not a final state: the same object opens the world further down,
    // once the first holder is gone.
    EXPECT_EQ(second.open(), PgMapFiles::IN_USE);
    PgMapFiles reader(conninfo, ROOT);
    EXPECT_EQ(reader.open(false), PgMapFiles::OPENED) << "readers take no lock";
    first.reset();
    EXPECT_EQ(second.open(), PgMapFiles::OPENED) << second.lastError();
}

TEST_F(PgMap, APassKilledBeforeItsCommitLeavesThePreviousPass) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> files = newWorld(&conninfo);
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(files->createDir(ROOT));
    ASSERT_TRUE(files->createDir(std::string(ROOT) + "/s"));
    files->beginBatch();
    for (int i = 0; i < 50; i++)
        files->replaceFile(std::string(ROOT) + "/s/" + std::to_string(i), "pass1");
    ASSERT_TRUE(files->commitBatch(nullptr)) << files->lastError();
    // Closes the connection before the fork. Otherwise the child would inherit it, and the parent
    // would still hold the lock that the child needs.
    files.reset();

    // A second pass stops at every point before its commit: the process is killed then, as a crash would.
    for (int stop_after : {0, 10, 49}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            PgMapFiles child(conninfo, ROOT);
            // The child killed before still holds the world's lock until the database sees its connection
            // gone: wait for that, within bounds.
            PgMapFiles::OpenResult opened = child.open();
            // At most 500 waits of 20 ms, about ten seconds.
            for (int i = 0; i < 500 && opened == PgMapFiles::IN_USE; i++) {
                usleep(20 * 1000);
                opened = child.open();
            }
            if (opened != PgMapFiles::OPENED)
                _exit(3);
            child.beginBatch();
            for (int i = 0; i <= stop_after; i++)
                child.replaceFile(std::string(ROOT) + "/s/" + std::to_string(i), "pass2");
            // SIGKILL cannot be caught, so no destructor runs and the batch is neither committed
            // nor aborted by the child. The line after it is reached just when the signal could
            // not be sent.
            kill(getpid(), SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An ordinary exit, such as code 3 for a world that did not open, fails here. Without this
        // check the records would look right although no second pass had begun.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not open the world: " << status;
        PgMapFiles reader(conninfo, ROOT);
        // A reader without the lock: the dead child's connection may still hold it at this moment.
        ASSERT_EQ(reader.open(false), PgMapFiles::OPENED);
        std::map<std::string, std::string> got = records(reader, ROOT);
        ASSERT_EQ(got.size(), 50u);
        for (auto &r : got)
            EXPECT_EQ(r.second, "pass1") << r.first;
    }
}

TEST_F(PgMap, ALostConnectionIsMadeAnewAndAFailedPassStoresNothing) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> files = newWorld(&conninfo);
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(files->createDir(ROOT));
    ASSERT_TRUE(files->replaceFile(std::string(ROOT) + "/a", "1"));

    // The database restarts between two calls: the next call reconnects.
    ASSERT_TRUE(sharedPgCluster().stop());
    ASSERT_TRUE(sharedPgCluster().start());
    EXPECT_EQ(readAll(*files, std::string(ROOT) + "/a"), "1") << files->lastError();

    // While it is down, a pass fails as a whole, every file listed; after it is back the same pass stores.
    ASSERT_TRUE(sharedPgCluster().stop());
    files->beginBatch();
    files->replaceFile(std::string(ROOT) + "/a", "2");
    files->replaceFile(std::string(ROOT) + "/b", "2");
    std::vector<MapFiles::Failure> failed;
    // The files were staged while the database was down, so the commit is where the failure is
    // reported, with one entry for each staged file.
    EXPECT_FALSE(files->commitBatch(&failed));
    EXPECT_EQ(failed.size(), 2u);
    EXPECT_FALSE(files->lastError().empty());
    ASSERT_TRUE(sharedPgCluster().start());
    // The read reconnects and finds the state from before the failed pass: the old a, and no b.
    EXPECT_EQ(readAll(*files, std::string(ROOT) + "/a"), "1");
    EXPECT_FALSE(files->pathExists(std::string(ROOT) + "/b"));
    // The failed commit has ended its batch, so its files are not carried over and have to be
    // staged again.
    files->beginBatch();
    files->replaceFile(std::string(ROOT) + "/a", "2");
    EXPECT_TRUE(files->commitBatch(nullptr)) << files->lastError();
    EXPECT_EQ(readAll(*files, std::string(ROOT) + "/a"), "2");
}

TEST_F(PgMap, ASectorThatCannotBeReadWhileTheDatabaseIsDownIsNotGeneratedAnew) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> files = newWorld(&conninfo);
    ASSERT_NE(files, nullptr);
    // Gives up the lock, so that the backend made next can open the world for writing.
    files.reset();
    auto *saving = new PgMapFiles(conninfo, ROOT);
    ASSERT_EQ(saving->open(), PgMapFiles::OPENED);
    makeSavedMapIn(ROOT, saving);

    auto *map_files = new PgMapFiles(conninfo, ROOT);
    // Succeeds only when the backend used for saving has let go of the world's lock.
    ASSERT_EQ(map_files->open(), PgMapFiles::OPENED);
    // Loads sector (0, 0) while the database is up. Sector (-1, 2) is not in memory yet and has to
    // come from the store.
    TestMap map(ROOT, map_files);
    ASSERT_TRUE(sharedPgCluster().stop());
    // Generating a sector here would put a new one in the place of the stored one, and a later
    // save would overwrite it. An unreachable store therefore has to be told apart from a sector
    // that was never stored.
    EXPECT_THROW(map.emergeSector(v2s16(-1, 2)), InvalidPositionException);
    EXPECT_THROW(map.getSectorNoGenerate(v2s16(-1, 2)), InvalidPositionException) << "nothing in its place";
    EXPECT_TRUE(contains(m_log.text(), "Cannot reach the world's store")) << m_log.text();
    ASSERT_TRUE(sharedPgCluster().start());
    // The same call works once the database is back: the failure left no mark on the map, and the
    // stored blocks come with the sector.
    map.emergeSector(v2s16(-1, 2));
    for (s16 y : {-3, 5})
        EXPECT_NE(map.getBlockNoCreateNoEx(v3s16(-1, y, 2)), nullptr) << "the stored block " << y;
}

TEST_F(PgMap, WhatAListingReadsAheadIsNeverOlderThanTheStore) {
    const std::string s = std::string(ROOT) + "/s";
    std::unique_ptr<PgMapFiles> files = newWorldWith(s);
    ASSERT_NE(files, nullptr);
    PgMapFiles &f = *files;
    ASSERT_TRUE(f.createDir(s + "/d"));
    for (const char *name : {"a", "b", "c", ".hidden"})
        ASSERT_TRUE(f.replaceFile(s + "/" + name, std::string("old ") + name));
    // Each change comes between a listing of s and the read of a file in it.
    const struct {
        const char *what;
        std::function<void()> change;
        const char *name;
        std::string expected;
    } cases[] = {
        {"nothing", [] {}, "a", "old a"},
        {"a file replaced", [&] { f.replaceFile(s + "/a", "new a"); }, "a", "new a"},
        {"a save pass",
         [&] {
             f.beginBatch();
             f.replaceFile(s + "/b", "new b");
             f.replaceFile(s + "/c", "new c");
             EXPECT_EQ(readAll(f, s + "/c"), "old c") << "a batch shows the content from before it";
             EXPECT_TRUE(f.commitBatch(nullptr)) << f.lastError();
         },
         "b", "new b"},
        {"a file kept aside", [&] { f.moveFile(s + "/a", s + "/.a.damaged-1"); }, "a", "<missing>"},
        {"the file kept aside", [] {}, ".a.damaged-1", "new a"},
        {"a file made where it was", [&] { f.replaceFile(s + "/a", "newer a"); }, "a", "newer a"},
    };
    for (const auto &c : cases) {
        // A listing also fetches the contents of the files it names and holds them for the reads
        // that follow. It is repeated for each case, so there is something held that the change
        // could make stale.
        EXPECT_FALSE(f.getDirListing(s).empty()) << c.what;
        // Without this a backend that reads nothing ahead would pass each case trivially.
        EXPECT_GT(f.readAheadBytes(), 0u) << c.what;
        c.change();
        EXPECT_EQ(readAll(f, s + "/" + c.name), c.expected) << c.what;
    }
}

TEST_F(PgMap, AListingReadsAheadWithinItsBoundAndTheRestIsReadAsStored) {
    const std::string s = std::string(ROOT) + "/s";
    std::unique_ptr<PgMapFiles> files = newWorldWith(s);
    ASSERT_NE(files, nullptr);
    PgMapFiles &f = *files;
    // Three files of 3/8 of the bound each: two fit, the third is read on its own.
    std::vector<std::string> contents;
    for (int i = 0; i < 3; i++) {
        // Two files take 6/8 of the bound and a third would make 9/8. Each has a letter of its
        // own, so contents mixed up between files would show.
        contents.push_back(std::string(PgMapFiles::READ_AHEAD_BYTES / 8 * 3, (char)('a' + i)));
        ASSERT_TRUE(f.replaceFile(s + "/" + std::to_string(i), contents.back())) << f.lastError();
    }
    ASSERT_EQ(f.getDirListing(s).size(), 3u);
    EXPECT_EQ(f.readAheadBytes(), contents[0].size() * 2);

    // While the database is down, what was not read ahead is not taken for missing.
    ASSERT_TRUE(sharedPgCluster().stop());
    // openRead gives null for a missing file too; unreachable() is what tells the two apart. File
    // 2 is the one that did not fit, so it has to be fetched.
    EXPECT_EQ(f.openRead(s + "/2"), nullptr);
    EXPECT_TRUE(f.unreachable()) << f.lastError();
    ASSERT_TRUE(sharedPgCluster().start());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(readAll(f, s + "/" + std::to_string(i)), contents[i]) << i;
    // Once the files have been read, no content read ahead is still held in memory.
    EXPECT_EQ(f.readAheadBytes(), 0u);
}

TEST_F(PgMap, PlayersAreStoredInTheDatabase) {
    std::string conninfo;
    std::unique_ptr<PgMapFiles> files = newWorld(&conninfo);
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(files->createDir(ROOT));
    {
        PlayerStore store(*files, ROOT);
        ServerRemotePlayer player;
        player.updateName("digger");
        player.setPosition(v3f(10, 20, 30));
        EXPECT_TRUE(store.save(player));
    }
    PgMapFiles reader(conninfo, ROOT);
    // Opened as a reader, because files still holds the world's lock.
    ASSERT_EQ(reader.open(false), PgMapFiles::OPENED);
    PlayerStore store(reader, ROOT);
    ServerRemotePlayer back;
    // The name is what the record is found by; the position is left unset, so that load() has to
    // fill it in.
    back.updateName("digger");
    ASSERT_TRUE(store.load(back));
    EXPECT_EQ(back.getPosition(), v3f(10, 20, 30));
}

TEST(PgConninfo, ThePasswordIsNeverShown) {
    // The password appears as a plain value, inside a URL and in quotes with a blank. The last is
    // searched for by "cret" as well, which would be left over if the value were cut at the blank.
    struct Case {
        const char *conninfo;
        const char *shown;
    } cases[] = {
        {"host=db port=5432 dbname=w user=u password=secret", "user=u password"},
        {"postgresql://u:secret@db:5432/w", "user=u"},
        {"host=db password='se cret'", "host=db"},
    };
    for (const Case &c : cases) {
        std::string shown = PgMapFiles::redactConninfo(c.conninfo);
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("cret"), std::string::npos) << shown;
        // Just the first six characters of shown are looked for: "user=u password" is checked as
        // "user=u". For the URL this also means that the parts are shown as key=value pairs.
        EXPECT_NE(shown.find(std::string(c.shown).substr(0, 6)), std::string::npos) << shown;
    }
}

} // namespace

#else

// Built when the PostgreSQL backend is not compiled in. It fails on purpose, so that a build
// without the backend cannot pass for one whose tests succeeded.
TEST(PgMapFiles, IsBuilt) {
    FAIL()
        << "the PostgreSQL map backend was not built: install the Debian packages postgresql and libpq-dev";
}

#endif
