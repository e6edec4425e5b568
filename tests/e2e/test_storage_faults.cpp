// The real server on a map directory that holds damaged files, that fills up (a file size limit) or that
// turns read-only while it runs: the damaged files are kept aside byte for byte, the intact stored blocks
// stay as they are, every failed write is reported with its cause, and the server goes on and stops cleanly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server_process.h"
#include "storage/filesys.h"
#include "support/mapdir.h"
#include "world/map.h"
#include "world/mapblockobject.h"

namespace {

const int TIMEOUT_MS = 60000;

// Makes a map directory unwritable and writable again. A normal user takes the write permission away from
// its directories; root is not stopped by permissions, so the directory is a small tmpfs of its own that
// is remounted read-only.
class ReadOnlySwitch {
public:
    explicit ReadOnlySwitch(const std::string &dir) : m_dir(dir) {
        if (!fs::CreateDir(dir)) {
            m_error = "cannot create " + dir + ": " + strerror(errno);
            return;
        }
        if (geteuid() != 0) {
            m_ready = true;
            return;
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m,mode=0775") != 0) {
            m_error =
                std::string("running as root, where permissions do not stop writes, and a tmpfs cannot be "
                            "mounted for the map directory (") +
                strerror(errno) + "): run this test as a normal user or with CAP_SYS_ADMIN";
            return;
        }
        m_mounted = m_ready = true;
    }
    ~ReadOnlySwitch() {
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
    }

    bool ready() const { return m_ready; }
    const std::string &error() const { return m_error; }
    // The system error a write then meets.
    std::string writeError() const { return m_mounted ? strerror(EROFS) : strerror(EACCES); }

    bool setReadOnly(bool read_only) {
        if (!m_mounted)
            return chmodTree(m_dir, read_only ? 0555 : 0775);
        unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        // A save pass may hold a file open for writing just then (EBUSY): try again a little later.
        for (int i = 0; i < 500; i++) {
            if (mount("tmpfs", m_dir.c_str(), "tmpfs", flags, "size=16m,mode=0775") == 0)
                return true;
            if (errno != EBUSY)
                break;
            usleep(10000);
        }
        m_error = std::string("remount: ") + strerror(errno);
        return false;
    }

private:
    bool chmodTree(const std::string &dir, mode_t mode) {
        if (chmod(dir.c_str(), mode) != 0) {
            m_error = "chmod " + dir + ": " + strerror(errno);
            return false;
        }
        for (const fs::DirListNode &node : fs::GetDirListing(dir))
            if (node.dir && !chmodTree(dir + "/" + node.name, mode))
                return false;
        return true;
    }

    std::string m_dir;
    bool m_ready = false, m_mounted = false;
    std::string m_error;
};

} // namespace

TEST(StorageFaultsEndToEnd, DamagedFilesAreKeptAsideAndTheIntactBlocksStayAsStored) {
    ServerProcess server("server_map_save_interval = 3600\n");
    const std::string d = server.mapDir();
    {
        // Blocks with nodes of their own and one sign each.
        ServerMap map(d, HMParams(), MapParams());
        MapSector *origin = map.emergeSector(v2s16(0, 0));
        for (s16 y : {0, 1, 2, 3}) {
            MapBlock *block = origin->createBlankBlock(y);
            for (s16 i = 0; i < 16; i++) {
                MapNode n((u8)((y * 7 + i) & 7), (u8)i, (u8)(i * 3));
                block->setNode(v3s16(i, (i * 5) & 15, (i * 11) & 15), n);
            }
            SignObject *sign = new SignObject(nullptr, -1, v3f(12, 34, 56));
            sign->setText("sign at " + std::to_string(y));
            block->addObject(sign);
        }
        map.save(false);
    }
    const std::string sd = d + "/sectors/00000000/";
    const struct {
        std::string name, content, line;
    } damaged[] = {
        {"heightmap", std::string("\x63\x02\x00\x00", 4) + "metadata of a newer server",
         "WARNING: Invalid sector metadata on disk ("},
        {"0002", "\x0c" + readFile(sd + "0002").substr(1),
         "WARNING: Invalid block data on disk (VersionMismatchException): unsupported version 12"},
        {"0003", readFile(sd + "0003").substr(0, 100),
         "WARNING: Invalid block data on disk (SerializationError): "},
    };
    for (const auto &f : damaged)
        std::ofstream(sd + f.name, std::ios_base::binary) << f.content;
    const std::string intact0 = readFile(sd + "0000"), intact1 = readFile(sd + "0001");

    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
    std::string out = server.output();
    EXPECT_TRUE(contains(out, "Server: Successfully loaded master heightmap and sector (0,0)")) << out;
    for (const auto &f : damaged) {
        std::string kept = sd + "." + f.name + ".damaged-1";
        EXPECT_TRUE(contains(out, f.line)) << f.name << "\n" << out;
        EXPECT_TRUE(contains(out, "in \"" + sd + f.name + "\", kept as \"" + kept + "\"")) << f.name << "\n"
                                                                                           << out;
        EXPECT_EQ(readFile(kept), f.content) << f.name;
    }
    EXPECT_TRUE(contains(out, "the sector gets new metadata, its stored blocks are loaded as they are."))
        << out;
    EXPECT_EQ(readFile(sd + "0000"), intact0);
    EXPECT_EQ(readFile(sd + "0001"), intact1);

    // The new metadata is stored and reads back without a warning.
    size_t from = server.output().size();
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
    out = server.output().substr(from);
    EXPECT_FALSE(contains(out, "WARNING")) << out;
    EXPECT_EQ(readFile(sd + "0000"), intact0);
    EXPECT_EQ(readFile(sd + "0001"), intact1);
}

TEST(StorageFaultsEndToEnd, AFileSizeLimitIsAReportedWriteError) {
    ServerProcess server("server_map_save_interval = 1\n");
    const std::string d = server.mapDir();
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_EQ(server.stop(), 0) << server.output();
    std::map<std::string, std::string> stored = storedFiles(d);

    // Smaller than any map file: every write of one fails with EFBIG (SIGXFSZ would end the server).
    server.setFileSizeLimit(16);
    size_t from = server.output().size();
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_TRUE(server.waitForOutput(": ERROR: ServerMap: Cannot open master heightmap: write \"" + d +
                                         "/.master_heightmap.tmp\": File too large; kept for the next save",
                                     TIMEOUT_MS, from))
        << server.output().substr(from);
    // The final save failed too, and the exit status says so.
    EXPECT_EQ(server.stop(), 1) << server.output().substr(from);
    std::string out = server.output().substr(from);
    EXPECT_TRUE(contains(out, ": Server: Failed to save map to " + d + ", exception: ")) << out;
    EXPECT_TRUE(contains(out, ": The final save failed: what changed since the last save is lost")) << out;
    EXPECT_EQ(storedFiles(d), stored);

    // Without the limit the same directory is used and saved again.
    from = server.output().size();
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.stop(), 0);
    out = server.output().substr(from);
    EXPECT_TRUE(contains(out, "Server: Successfully loaded master heightmap and sector (0,0)")) << out;
    EXPECT_TRUE(contains(out, ": Server: saved map to " + d + "\n")) << out;
}

TEST(StorageFaultsEndToEnd, ADiskThatTurnsReadOnlyIsReportedAndSurvived) {
    ServerProcess server("server_map_save_interval = 1\n");
    const std::string d = server.mapDir();
    ReadOnlySwitch disk(d);
    ASSERT_TRUE(disk.ready()) << disk.error();
    ASSERT_TRUE(server.start()) << server.output();
    std::map<std::string, std::string> stored = storedFiles(d);
    ASSERT_FALSE(stored.empty());

    size_t from = server.output().size();
    ASSERT_TRUE(disk.setReadOnly(true)) << disk.error();
    EXPECT_TRUE(server.waitForOutput(": ERROR: ServerMap: Cannot open master heightmap: open \"" + d +
                                         "/.master_heightmap.tmp\": " + disk.writeError() +
                                         "; kept for the next save",
                                     TIMEOUT_MS, from))
        << server.output().substr(from);
    EXPECT_EQ(storedFiles(d), stored);

    // Writable again: the server is still there, and its last save stores the map.
    ASSERT_TRUE(disk.setReadOnly(false)) << disk.error();
    from = server.output().size();
    EXPECT_EQ(server.stop(), 0) << server.output().substr(from);
    std::string out = server.output().substr(from);
    EXPECT_TRUE(contains(out, ": Server: saved map to " + d + "\n")) << out;
    for (const auto &f : stored)
        if (f.first != "/master_heightmap") {
            EXPECT_EQ(readFile(d + f.first), f.second) << f.first;
        }

    from = server.output().size();
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_EQ(server.stop(), 0);
    out = server.output().substr(from);
    EXPECT_TRUE(contains(out, "Server: Successfully loaded master heightmap and sector (0,0)")) << out;
}
