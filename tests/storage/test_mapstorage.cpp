// Saving and loading the map, the same cases on each backend: the map directory and PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "common/defaultsettings.h"
#include "common/settings.h"
#include "common/utility.h"
#include "storage/filesys.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "storageworld.h"
#include "support/testutil.h"

namespace {

// The text of the InvalidFilenameException f throws, or "" when it throws none.
std::string invalidNameText(const std::function<void()> &f) {
    // An exception of another type is not caught here, so it reaches the test and fails it instead
    // of passing for a wrong text.
    try {
        f();
    } catch (InvalidFilenameException &e) {
        return e.what();
    }
    return "";
}

// Nodes are compared one by one, so a failure names the first that differs; objects are compared
// through their serialized bytes. A failed ASSERT ends this helper alone, and the calling test
// runs on.
void expectSameBlock(MapBlock *a, MapBlock *b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        ASSERT_EQ(a->getData()[i], b->getData()[i]) << "node " << i << " of block " << a->getPos();
    std::ostringstream oa(std::ios_base::binary), ob(std::ios_base::binary);
    a->m_objects.serialize(oa, SER_FMT_VER_HIGHEST);
    b->m_objects.serialize(ob, SER_FMT_VER_HIGHEST);
    EXPECT_EQ(oa.str(), ob.str()) << "objects of block " << a->getPos();
}

// Saving and loading the map on each backend.
class MapStorage : public BackendTest {
protected:
    // The map made here has to be gone when this returns, because the tests then open the same
    // world again and a plain open() takes the world's lock.
    void makeSavedMap() { makeSavedMapIn(dir(), world().open()); }
};

// A sector directory is named by X and then Z, a block file by Y, each as four hexadecimal digits
// of the 16-bit two's complement value. For example -1937 is 65536 - 1937 = 63599, which is f86f,
// and 1937 is 0791, so sector (-1937, 1937) is f86f0791. The cases include both ends of the range,
// 7fff and 8000.
TEST_P(MapStorage, SectorAndBlockNamesReadBack) {
    TestMap map(dir(), world().open());
    const struct {
        v2s16 sector;
        s16 y;
        const char *dirname, *blockfile;
    } cases[] = {
        {{-1, 2}, -3, "ffff0002", "fffd"},
        {{0, 0}, 0, "00000000", "0000"},
        {{32767, -32768}, -1, "7fff8000", "ffff"},
        {{-1937, 1937}, 1937, "f86f0791", "0791"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(map.getSectorSubDir(c.sector), c.dirname);
        EXPECT_EQ(map.getSectorDir(c.sector), dir() + "/sectors/" + c.dirname);
        EXPECT_EQ(map.getSectorPos(c.dirname), c.sector);
        // The sector's second coordinate is the block's Z; the block file supplies the Y between
        // them.
        EXPECT_EQ(map.getBlockPos(c.dirname, c.blockfile), v3s16(c.sector.X, c.y, c.sector.Y));
    }
    EXPECT_EQ(map.getSectorPos("FFFF0002"), v2s16(-1, 2)); // hexadecimal digits of either case
}

TEST_P(MapStorage, OtherNamesAreRejected) {
    TestMap map(dir(), world().open());
    // Several of these have the right length of eight and would pass a lenient number parser: a
    // minus sign, a 0x prefix or a leading blank. Length alone, or parsing alone, is therefore not
    // enough to tell a sector name.
    for (const char *name : {"0000000", "000000000", "", "heightmap", "0000000g", "-0010002", "0x010002",
                             " 0010002", ".0000000"}) {
        EXPECT_EQ(invalidNameText([&] { map.getSectorPos(name); }), "Invalid sector directory name") << name;
        // The block name is valid here, so the error has to come from the sector part.
        EXPECT_EQ(invalidNameText([&] { map.getBlockPos(name, "0000"); }), "Invalid sector directory name")
            << name;
    }
    // Here the sector name is valid and the block name is at fault. "-001", "0x01", "+001" and "
    // 001" are four characters long and read as numbers, yet a block file is named by four bare
    // hexadecimal digits.
    for (const char *name :
         {"000", "00000", "heightmap", ".0001.tmp", "0001.tmp", "-001", "0x01", "+001", " 001", "zzzz", ""}) {
        EXPECT_EQ(invalidNameText([&] { map.getBlockPos("00000000", name); }), "Invalid block filename")
            << name;
    }
}

TEST_P(MapStorage, MissingOrEmptyDirectoryStartsANewMap) {
    // In the first round the directory does not exist, in the second it is there but empty. Both
    // must end in a new map that is saved; the log differs in the line about the empty directory.
    for (bool exists : {false, true}) {
        std::unique_ptr<World> w = newWorld();
        std::string d = w->root();
        if (exists) {
            ASSERT_TRUE(w->makeDir(""));
        }
        // The captured log grows through the whole test, so the text after this offset is what the
        // next map wrote, from its construction to its destruction.
        size_t before = m_log.text().size();
        { TestMap map(d, w->open()); }
        std::string log = m_log.text().substr(before);
        EXPECT_EQ(contains(log, ": Server: Empty save directory is valid.\n"), exists) << log;
        EXPECT_TRUE(contains(log, ": Initializing new map.\n")) << log;
        EXPECT_TRUE(contains(log, ": ServerMap: Saving whole map, this can take time.\n")) << log;
        EXPECT_TRUE(contains(log, ": Server: saved map to " + d + "\n")) << log;
        EXPECT_FALSE(contains(log, "WARNING")) << log;
        EXPECT_TRUE(w->exists("/master_heightmap"));
        EXPECT_TRUE(w->exists("/sectors/00000000/heightmap"));
    }
}

TEST_P(MapStorage, ASectorNotStoredIsAnsweredWithoutAnException) {
    makeSavedMap();
    TestMap map(dir(), world().open());
    // Generation asks for every sector it enters: not being stored is the normal answer there.
    EXPECT_NO_THROW(EXPECT_EQ(map.loadSectorMeta("00050005"), nullptr));
    // The same question asked by position instead of by directory name: 00050005 is sector (5, 5).
    // Here the answer is false, above it is a null pointer.
    EXPECT_NO_THROW(EXPECT_FALSE(map.loadSectorFull(v2s16(5, 5))));
    EXPECT_FALSE(contains(m_log.text(), "WARNING")) << m_log.text();
}

TEST_P(MapStorage, SaveAndReloadGiveTheSameWorld) {
    makeSavedMap();
    // The expected blocks come from a second world, because addBlock gives the same content for
    // the same sector and height. Comparing with them shows that the stored bytes were read
    // correctly, not merely that two reads agree.
    std::unique_ptr<World> expected_world = newWorld();
    TestMap expected_map(expected_world->root(), expected_world->open()); // the same content, built again
    ServerMapSector *expected_other = expected_map.addSector(v2s16(-1, 2));
    MapSector *expected_origin = expected_map.getSectorNoGenerate(v2s16(0, 0));

    size_t before = m_log.text().size();
    TestMap map(dir(), world().open());
    std::string log = m_log.text().substr(before);
    EXPECT_TRUE(contains(log, ": Server: Successfully loaded master heightmap and sector (0,0) from " +
                                  dir() + ", assuming valid save directory.\n"))
        << log;
    EXPECT_FALSE(contains(log, "Initializing new map.")) << log;

    // Sector (0,0) comes with the map; the other one when asked for.
    for (s16 y : {0, 1})
        expectSameBlock(map.getBlockNoCreateNoEx(v3s16(0, y, 0)), TestMap::addBlock(expected_origin, y));
    // The block is stored, but its sector (-1, 2) has not been loaded yet, and this lookup does
    // not load it.
    EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(-1, -3, 2)), nullptr);
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
    auto *other = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(-1, 2)));
    for (s16 y : {-3, 5}) {
        MapBlock *block = map.getBlockNoCreateNoEx(v3s16(-1, y, 2));
        expectSameBlock(block, TestMap::addBlock(expected_other, y));
        // A freshly loaded block must not count as changed, or a save of changes alone would write
        // it again.
        EXPECT_FALSE(block->getChangedFlag());
    }
    EXPECT_FALSE(other->m_differs_from_disk);
    EXPECT_EQ(*other->m_objects, *expected_other->m_objects);
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            ASSERT_EQ(other->getGroundHeight(v2s16(x, z)), expected_other->getGroundHeight(v2s16(x, z)));
    // A sector that was never saved is not there.
    EXPECT_FALSE(map.loadSectorFull(v2s16(5, 5)));

    // Writing what was read gives the same files.
    std::map<std::string, std::string> saved = world().snapshot();
    map.save(false);
    EXPECT_EQ(world().snapshot(), saved);
}

// Every block of the sectors with its nodes and objects, and every sector's metadata, as stored bytes.
std::map<std::string, std::string> worldBytes(Map &map, const std::vector<v2s16> &sectors) {
    // Sector metadata is keyed by "x,z" and a block by its printed position. Serializing both in
    // the highest version makes two maps comparable with one ==, and a block present in just one
    // of them shows up as a missing key.
    std::map<std::string, std::string> bytes;
    for (v2s16 p : sectors) {
        // serialize() and the metadata belong to the server's kind of sector, hence the cast; the
        // sector must already be in memory, since this lookup neither loads nor generates it.
        auto *sector = static_cast<ServerMapSector *>(map.getSectorNoGenerate(p));
        std::ostringstream meta(std::ios_base::binary);
        sector->serialize(meta, SER_FMT_VER_HIGHEST);
        bytes[std::to_string(p.X) + "," + std::to_string(p.Y)] = meta.str();
        std::list<MapBlock *> blocks;
        sector->getBlocks(blocks);
        for (MapBlock *block : blocks) {
            std::ostringstream os;
            os << block->getPos();
            bytes[os.str()] = blockFile(block, SER_FMT_VER_HIGHEST);
        }
    }
    return bytes;
}

TEST_P(MapStorage, GeneratedAreaReloadsTheSame) {
    // The four sectors around the origin, so that negative and positive coordinates are both
    // generated, stored and named.
    const std::vector<v2s16> sectors = {{-1, -1}, {-1, 0}, {0, -1}, {0, 0}};
    set_default_settings(g_settings); // block generation reads its settings
    std::map<std::string, std::string> generated;
    {
        // This map lives in its own scope: it has to be destroyed, and the world's lock with it,
        // before the second map can open the same world.
        ServerMap map(dir(), HMParams(), MapParams(), world().open());
        std::map<v3s16, MapBlock *> changed, invalidated;
        // Four sectors with heights -2 to 1 make 16 blocks asked for. The two maps that
        // emergeBlock fills are not looked at; worldBytes later takes whatever blocks the sectors
        // hold.
        for (v2s16 p : sectors)
            for (s16 y = -2; y <= 1; y++)
                map.emergeBlock(v3s16(p.X, y, p.Y), false, changed, invalidated);
        map.save(false);
        generated = worldBytes(map, sectors);
    }
    ServerMap map(dir(), HMParams(), MapParams(), world().open());
    for (v2s16 p : sectors) {
        // Sector (0, 0) was already loaded by the map's constructor.
        if (p != v2s16(0, 0)) {
            ASSERT_TRUE(map.loadSectorFull(p)) << p;
        }
    }
    EXPECT_EQ(worldBytes(map, sectors), generated);
}

TEST_P(MapStorage, SavingOnlyChangesWritesWhatChanged) {
    makeSavedMap();
    TestMap map(dir(), world().open());
    ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));

    // Nothing changed: only the master heightmap is written, and nothing is logged.
    ASSERT_TRUE(world().remove("/master_heightmap"));
    size_t before = m_log.text().size();
    map.save(true);
    EXPECT_EQ(m_log.text().substr(before), "");
    EXPECT_TRUE(world().exists("/master_heightmap"));

    MapNode n(CONTENT_MESE);
    // Node (3, 4, 5) of block (-1, -3, 2): each block coordinate times 16 plus the offset gives
    // (-13, -44, 37). The height set next changes the metadata of the same sector, so one file of
    // each kind is due.
    map.setNode(v3s16(-16 + 3, -3 * 16 + 4, 2 * 16 + 5), n);
    map.getSectorNoGenerate(v2s16(-1, 2))->setGroundHeight(v2s16(1, 1), 77);
    before = m_log.text().size();
    map.save(true);
    EXPECT_TRUE(contains(m_log.text().substr(before),
                         ": ServerMap: Written: 1 sector metadata files, 1 block files\n"))
        << m_log.text().substr(before);
    // The first byte of a block file is its version, which deSerialize takes as an argument, so it
    // is cut off. The file fffd is the block at height -3.
    std::istringstream is(world().read("/sectors/ffff0002/fffd").substr(1), std::ios_base::binary);
    MapBlock back(nullptr, v3s16(-1, -3, 2));
    back.deSerialize(is, SER_FMT_VER_HIGHEST);
    EXPECT_EQ(back.getNode(v3s16(3, 4, 5)).d, CONTENT_MESE);
}

TEST_P(MapStorage, OldBlockVersionsAreRewrittenInTheCurrentOne) {
    makeSavedMap();
    // Version 4 stores no objects; from 9 on they follow the node data in the same stream. That is
    // why source reads them with a second call, and why the object count expected below is 0 for
    // version 4 and 1 for the others.
    for (u8 version : {4, 9, 10}) {
        // The block as the older format keeps it: written and read back in that version.
        MapBlock source(nullptr, v3s16(0, 2, 0));
        // The scratch sector owns the block added to it, so the block's bytes have to be taken
        // before the sector is deleted.
        MapSector *scratch = new ServerMapSector(nullptr, v2s16(0, 0), 0);
        MapBlock *made = TestMap::addBlock(scratch, 2);
        std::string old_file = blockFile(made, version);
        delete scratch;
        std::istringstream is(old_file.substr(1), std::ios_base::binary);
        source.deSerialize(is, version);
        if (version >= 9)
            source.m_objects.update(is, version, nullptr, 0);

        std::string path = "/sectors/00000000/0002";
        world().write(path, old_file);
        TestMap map(dir(), world().open());
        MapBlock *block = map.getBlockNoCreateNoEx(v3s16(0, 2, 0));
        // Compared with source and not with the block first made, because the old format may keep
        // less than the block held.
        expectSameBlock(block, &source);
        EXPECT_EQ(block->m_objects.getCount(), version >= 9 ? 1u : 0u);
        // Loading has already stored the block in the current version, so nothing is left for a
        // later save; the file read next is checked to hold those new bytes.
        EXPECT_FALSE(block->getChangedFlag());
        EXPECT_EQ(world().read(path), blockFile(block, SER_FMT_VER_HIGHEST)) << (int)version;
    }
}

TEST_P(MapStorage, DamagedBlockFilesLeaveNoBlockAndAreKeptAside) {
    makeSavedMap();
    // On PostgreSQL a damaged block is whatever bytes are stored under its path.
    std::string rel = "/sectors/00000000/0001", path = world().at(rel);
    std::string good = world().read(rel);
    // Two cases cut the data short, at 100 bytes and three bytes before the end. The empty file
    // has no version byte and is reported as version 255. The last two keep the data but replace
    // the version byte with 1 and with 12, neither of which can be read.
    const struct {
        std::string content, warning;
    } cases[] = {
        {good.substr(0, 100), "WARNING: Invalid block data on disk (SerializationError): "},
        {good.substr(0, good.size() - 3), "WARNING: Invalid block data on disk (SerializationError): "},
        {"", "WARNING: Invalid block data on disk (VersionMismatchException): unsupported version 255"},
        {"\x01" + good.substr(1), "(VersionMismatchException): unsupported version 1 in \"" + path + "\""},
        {"\x0c" + good.substr(1), "(VersionMismatchException): unsupported version 12 in \"" + path + "\""},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Overwrites the sound block that the previous round's map saved under this name.
        world().write(rel, c.content);
        size_t before = m_log.text().size();
        {
            TestMap map(dir(), world().open());
            EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 1, 0)), nullptr);
            // A neighbour in the same sector still loads: one damaged block does not cost the rest
            // of the sector.
            EXPECT_NE(map.getBlockNoCreateNoEx(v3s16(0, 0, 0)), nullptr);
            // A block made anew there is saved under the name, the damaged one stays where it was put.
            map.emergeSector(v2s16(0, 0))->createBlankBlock(1);
        }
        // Each damaged copy gets a name of its own: no earlier one is overwritten.
        std::string kept = dir() + "/sectors/00000000/.0001.damaged-" + std::to_string(++n);
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, c.warning)) << log;
        EXPECT_TRUE(contains(log, " in \"" + path + "\", kept as \"" + kept + "\". Ignoring.\n")) << log;
        EXPECT_TRUE(world().exists(rel));
        // The blank block was written when the map went out of scope, so the name now holds other
        // bytes than the damaged ones.
        EXPECT_NE(world().read(rel), c.content);
    }
    // Checked again after the last round, when a later copy would already have overwritten an
    // earlier one.
    n = 0;
    for (const auto &c : cases)
        EXPECT_EQ(world().read("/sectors/00000000/.0001.damaged-" + std::to_string(++n)), c.content) << n;
}

TEST_P(MapStorage, NamesThatAreNoBlocksAreSkipped) {
    makeSavedMap();
    std::string sd = "/sectors/00000000/";
    // If one of these names were taken for a block, this content would fail to load and leave a
    // warning in the log. "-002" and "00002" would then be the heights -2 and 2, which are looked
    // up below.
    std::string garbage = "\x0b garbage";
    for (const char *name : {".0002.tmp", "0002.tmp", "notes", "00002", "-002"})
        world().write(sd + name, garbage);
    // A valid block name, but on a directory, so the name alone must not decide.
    ASSERT_TRUE(world().makeDir(sd + "0003"));
    size_t before = m_log.text().size();
    TestMap map(dir(), world().open());
    EXPECT_FALSE(contains(m_log.text().substr(before), "WARNING")) << m_log.text().substr(before);
    for (s16 y : {2, 3, -2})
        EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, y, 0)), nullptr) << y;
    EXPECT_NE(map.getBlockNoCreateNoEx(v3s16(0, 1, 0)), nullptr);
}

TEST_P(MapStorage, UnloadableDirectoryDisablesSaving) {
    const struct {
        const char *what;
        std::function<void(World &)> prepare;
        // The start of the exception's text. An empty string accepts whatever text the exception
        // has.
        std::string error;
    } cases[] = {
        {"unrelated file", [](World &w) { w.makeDir(""), w.write("/notes.txt", "hi"); },
         "Cannot open master heightmap"},
        {"broken master heightmap", [](World &w) { w.makeDir(""), w.write("/master_heightmap", "\x0b"); },
         ""},
        // Reading it went well; generating its nine windows of 16385 x 16385 heights ran out of memory.
        {"master heightmap with a blocksize too large to generate",
         [](World &w) {
             { TestMap map(w.root(), w.open()); }
             // The length 3 is given because the literal contains a zero byte, which would
             // otherwise end it. After the version byte, 40 00 is the blocksize 0x4000 = 16384,
             // and a window has one height more per side, the 16385 named above.
             w.write("/master_heightmap", std::string("\x0b\x40\x00", 3) +
                                              "constant 45.0\nconstant 0.6\nlinear 0 0 0\n" +
                                              std::string(4, '\0'));
         },
         "UnlimitedHeightmap::deSerialize: invalid blocksize"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<World> w = newWorld();
        std::string d = w->root();
        c.prepare(*w);
        // Taken after the damage is done, as the state that the map must leave untouched.
        std::map<std::string, std::string> before_files = w->snapshot();
        size_t before = m_log.text().size();
        {
            TestMap map(d, w->open());
            // One save asked for by the test, on top of those of the constructor and the
            // destructor.
            map.save(true);
        }
        std::string log = m_log.text().substr(before);
        EXPECT_TRUE(contains(log, ": Server: Failed to load map from " + d + ", exception: " + c.error))
            << log;
        EXPECT_TRUE(contains(log, ": Please remove the map or fix it.\n")) << log;
        EXPECT_TRUE(contains(log, ": WARNING: Map saving will be disabled.\n")) << log;
        EXPECT_TRUE(contains(log, ": Initializing new map.\n")) << log;
        // Counts the occurrences by searching on from one place past the last hit. The destructor
        // does not add a third warning; it logs "map not saved" instead.
        size_t warnings = 0;
        for (size_t at = log.find("WARNING: Not saving map, saving disabled."); at != std::string::npos;
             at = log.find("WARNING: Not saving map, saving disabled.", at + 1))
            warnings++;
        EXPECT_EQ(warnings, 2u) << log; // the new map's first save and ours
        EXPECT_TRUE(contains(log, ": Server: map not saved\n")) << log;
        EXPECT_EQ(w->snapshot(), before_files) << c.what;
    }
}

TEST_P(MapStorage, BrokenMasterHeightmapKeepsTheLoadedOne) {
    makeSavedMap();
    TestMap map(dir(), world().open());
    std::string saved = world().read("/master_heightmap");
    // Three bytes are too few for a heightmap, so reading must fail part of the way through.
    world().write("/master_heightmap", saved.substr(0, 3));
    EXPECT_THROW(map.loadMasterHeightmap(), SerializationError);
    // The failed load neither replaced the heightmap in memory nor disabled saving, so this save
    // puts the original bytes back.
    map.save(true);
    EXPECT_EQ(world().read("/master_heightmap"), saved);
}

TEST_P(MapStorage, AFileThatFailsStaysChangedAndTheRestIsWritten) {
    makeSavedMap();
    // The calls of a full save: master heightmap, then per sector (in position order) its metadata and its
    // blocks.
    const char *calls[] = {"/master_heightmap",      "/sectors/ffff0002/heightmap", "/sectors/ffff0002/fffd",
                           "/sectors/ffff0002/0005", "/sectors/00000000/heightmap", "/sectors/00000000/0000",
                           "/sectors/00000000/0001"};
    // The files whose content the edits below change. The master heightmap and the metadata of
    // sector (0, 0) are written by a full save too, but with the same bytes as before.
    const char *changed[] = {"/sectors/00000000/0000", "/sectors/00000000/0001", "/sectors/ffff0002/fffd",
                             "/sectors/ffff0002/0005", "/sectors/ffff0002/heightmap"};
    for (int fail_at = 0; fail_at < 7; fail_at++) {
        TestMap map(dir(), world().open());
        ASSERT_TRUE(map.loadSectorFull(v2s16(-1, 2)));
        std::map<std::string, std::string> saved = world().snapshot();
        MapNode n(CONTENT_COALSTONE);
        // One node in each of the four stored blocks. Dividing by 16 gives the block: (-16, -48,
        // 32) lies in (-1, -3, 2), file fffd, and (-16, 80, 32) in (-1, 5, 2), file 0005.
        for (v3s16 p : {v3s16(0, 0, 0), v3s16(0, 16, 0), v3s16(-16, -48, 32), v3s16(-16, 80, 32)})
            map.setNode(p, n);
        ServerMapSector *other = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(-1, 2)));
        other->setGroundHeight(v2s16(0, 0), 99);

        // Swapped into the running map: the map's own backend still holds the world's lock.
        auto *failing = new FailingFiles(world().open(false), fail_at);
        map.setFiles(failing);
        size_t before = m_log.text().size();
        map.save(false);
        // All seven writes are attempted: a failure does not end the pass. The pointer is read
        // here, before the map is given another backend.
        EXPECT_EQ(failing->calls(), 7);
        std::string log = m_log.text().substr(before);
        std::string failed = calls[fail_at];
        EXPECT_TRUE(contains(log, ": ERROR: ServerMap: ")) << log;
        EXPECT_TRUE(contains(log, "; kept for the next save\n")) << log;
        std::map<std::string, std::string> now = world().snapshot();
        // The file whose write failed still has its old content, neither empty nor cut short.
        EXPECT_EQ(now[failed], saved[failed]) << failed;
        for (const char *f : changed)
            if (f != failed) {
                EXPECT_NE(now[f], saved[f]) << f << " with " << failed << " failing";
            }
        EXPECT_EQ(now.size(), saved.size()) << "no temporary file is left";
        // The one that failed is still to be written, and the next save writes it (and only it).
        bool is_block = failed.find("heightmap") == std::string::npos;
        if (failed == "/sectors/ffff0002/heightmap") {
            EXPECT_TRUE(other->m_differs_from_disk);
        }
        map.setFiles(world().open(false));
        before = m_log.text().size();
        // Saves changes alone, so the log line counts exactly what the failed pass left over. No
        // "Written:" line is expected for the master heightmap, which such a save writes without
        // counting it, nor for the metadata of sector (0, 0), which had no edit.
        map.save(true);
        log = m_log.text().substr(before);
        if (is_block && failed != "/master_heightmap")
            EXPECT_TRUE(contains(log, "Written: 0 sector metadata files, 1 block files")) << log;
        else if (failed == "/sectors/ffff0002/heightmap")
            EXPECT_TRUE(contains(log, "Written: 1 sector metadata files, 0 block files")) << log;
        else
            EXPECT_FALSE(contains(log, "Written:")) << log;
        // Now the five edited files all differ from the start, the one that failed before
        // included.
        now = world().snapshot();
        for (const char *f : changed)
            EXPECT_NE(now[f], saved[f]) << f;
        // Put the original back for the next case.
        for (auto &f : saved)
            world().write(f.first, f.second);
        // The destructor's save must not write either.
        map.setFiles(new FailingFiles(world().open(false), 0, true));
    }
}

// Runs every TEST_P above once for each backend that allBackends() yields, with the backend's name
// in the test's name.
INSTANTIATE_TEST_SUITE_P(Storage, MapStorage, allBackends(), backendTestName);

} // namespace
