// The cost of the map directory: a full save of a few hundred blocks with each way of flushing the files
// to the disk, and loading the same sectors back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

#include "common/debug.h"
#include "storage/mapfiles.h"
#include "world/map.h"
#include "world/mapblockobject.h"

namespace {

const s16 SECTORS = 10;           // sectors (i, 0)
const s16 BLOCKS_PER_SECTOR = 30; // blocks -15 to 14 in each

// Replaces every file on its own even inside a save pass: one fsync per file and one per directory.
class UnbatchedFiles : public DiskMapFiles {
public:
    void beginBatch() override {}
    bool commitBatch() override { return true; }
    void abortBatch() override {}
    bool inBatch() const override { return false; }
};

class BenchMap : public ServerMap {
public:
    explicit BenchMap(const std::string &dir) : ServerMap(dir, HMParams(), MapParams()) {}

    // Terrain-like blocks: stone under a sloping surface, mud and grass on it, air above, a sign per block.
    void fill() {
        for (s16 sx = 0; sx < SECTORS; sx++) {
            v2s16 p(sx, 1);
            ServerMapSector *sector = new ServerMapSector(this, p, 1);
            sector->setHeightmap(v2s16(0, 0), new FixedHeightmap(&m_heightmap_wrapper, p, 16));
            sector->m_objects = new std::map<v3s16, u8>;
            {
                std::lock_guard<std::mutex> lock(m_sector_mutex);
                m_sectors[p] = sector;
            }
            for (s16 by = -BLOCKS_PER_SECTOR / 2; by < BLOCKS_PER_SECTOR / 2; by++) {
                MapBlock *block = sector->createBlankBlock(by);
                MapNode *data = block->getData();
                for (s16 z = 0; z < 16; z++)
                    for (s16 y = 0; y < 16; y++)
                        for (s16 x = 0; x < 16; x++) {
                            s16 wy = by * 16 + y, surface = (x + z) / 4 - 2 + sx;
                            u8 d = wy < surface - 3 ? CONTENT_STONE
                                   : wy < surface   ? CONTENT_MUD
                                   : wy == surface  ? CONTENT_GRASS
                                                    : CONTENT_AIR;
                            data[MapBlock::index(v3s16(x, y, z))] = MapNode(d, d == CONTENT_AIR ? 0xff : 0);
                        }
                block->addObject(new SignObject(nullptr, -1, v3f(5, 5, 5)));
            }
        }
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

// Full save of SECTORS * BLOCKS_PER_SECTOR blocks. Argument: 0 one flush per file, 1 a batch flushing each
// file, 2 a batch flushing the file system once, 3 in memory (the serialization alone).
void BM_SaveFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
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
        state.SetItemsProcessed(state.iterations() * SECTORS * BLOCKS_PER_SECTOR);
        state.SetLabel("blocks/s");
        map.setFiles(new MemoryMapFiles());
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_SaveFull)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// loadSectorFull of the saved sectors (files in the page cache).
void BM_LoadSectorFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
    std::string dir = makeTempDir();
    {
        BenchMap map(dir + "/map");
        map.fill();
        map.save(false);
        for (auto _ : state) {
            state.PauseTiming();
            map.unload();
            state.ResumeTiming();
            for (s16 sx = 0; sx < SECTORS; sx++)
                if (!map.loadSectorFull(v2s16(sx, 1)))
                    state.SkipWithError("sector not loaded");
        }
        state.SetItemsProcessed(state.iterations() * SECTORS * BLOCKS_PER_SECTOR);
        state.SetLabel("blocks/s");
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_LoadSectorFull)->Unit(benchmark::kMillisecond);

} // namespace

// Sector generation stands in until the generator is linked: sector (0,0) of a new map, empty.
__attribute__((weak)) MapSector *ServerMap::emergeSector(v2s16 p) {
    ServerMapSector *sector = new ServerMapSector(this, p, 0);
    sector->m_objects = new std::map<v3s16, u8>;
    std::lock_guard<std::mutex> lock(m_sector_mutex);
    m_sectors[p] = sector;
    return sector;
}

BENCHMARK_MAIN();
