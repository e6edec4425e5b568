// The cost of the map directory: a full save of a few hundred blocks with each way of flushing the files
// to the disk, and loading the same sectors back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "storage/mapfiles.h"
#include "world/map.h"

namespace {

// Generated sectors (1..4, 0..3), blocks -8 to 10 in each: 304 blocks.
const s16 SECTORS_X = 4, SECTORS_Z = 4, BLOCK_Y_MIN = -8, BLOCK_Y_MAX = 10;
const s64 BLOCKS = SECTORS_X * SECTORS_Z * (BLOCK_Y_MAX - BLOCK_Y_MIN + 1);

// Replaces every file on its own even inside a save pass: one fsync per file and one per directory.
class UnbatchedFiles : public DiskMapFiles {
public:
    void beginBatch() override {}
    bool commitBatch(std::vector<Failure> *) override { return true; }
    void abortBatch() override {}
    bool inBatch() const override { return false; }
};

class BenchMap : public ServerMap {
public:
    explicit BenchMap(const std::string &dir) : ServerMap(dir, HMParams(), MapParams()) {}

    // Generates the benchmark's blocks.
    void fill() {
        std::map<v3s16, MapBlock *> changed, invalidated;
        for (s16 sx = 1; sx <= SECTORS_X; sx++)
            for (s16 sz = 0; sz < SECTORS_Z; sz++)
                for (s16 y = BLOCK_Y_MIN; y <= BLOCK_Y_MAX; y++)
                    emergeBlock(v3s16(sx, y, sz), false, changed, invalidated);
    }
    // Drops every sector but (0,0) from memory.
    void unload() {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        std::list<v2s16> list;
        for (auto &i : m_sectors)
            if (i.first != v2s16(0, 0))
                list.push_back(i.first);
        deleteSectors(list, false);
    }
};

std::string makeTempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/cubeyard-bench-XXXXXX";
    char *made = mkdtemp(&templ[0]);
    return made ? made : "";
}

// Full save of the blocks. Argument: 0 one flush per file, 1 a batch flushing each
// file, 2 a batch flushing the file system once, 3 in memory (the serialization alone).
void BM_SaveFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
    set_default_settings(g_settings);
    std::string dir = makeTempDir();
    {
        BenchMap map(dir + "/map");
        map.fill();
        switch (state.range(0)) {
        case 0:
            map.setFiles(new UnbatchedFiles());
            break;
        case 1:
            map.setFiles(new DiskMapFiles(DiskMapFiles::BATCH_SYNC_EACH_FILE));
            break;
        case 2:
            map.setFiles(new DiskMapFiles(DiskMapFiles::BATCH_SYNC_FILESYSTEM));
            break;
        default:
            map.setFiles(new MemoryMapFiles());
            break;
        }
        for (auto _ : state)
            map.save(false);
        state.SetItemsProcessed(state.iterations() * BLOCKS);
        state.SetLabel("blocks/s");
        map.setFiles(new MemoryMapFiles());
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_SaveFull)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// loadSectorFull of the saved sectors (files in the page cache).
void BM_LoadSectorFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
    set_default_settings(g_settings);
    std::string dir = makeTempDir();
    {
        BenchMap map(dir + "/map");
        map.fill();
        map.save(false);
        for (auto _ : state) {
            state.PauseTiming();
            map.unload();
            state.ResumeTiming();
            for (s16 sx = 1; sx <= SECTORS_X; sx++)
                for (s16 sz = 0; sz < SECTORS_Z; sz++)
                    if (!map.loadSectorFull(v2s16(sx, sz)))
                        state.SkipWithError("sector not loaded");
        }
        state.SetItemsProcessed(state.iterations() * BLOCKS);
        state.SetLabel("blocks/s");
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_LoadSectorFull)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
