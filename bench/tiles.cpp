// The web map's tiles for a world of N x N stored sectors (two blocks each, hills over water): a full run
// of `cubeyard-mapper MAPDIR --tiles OUTDIR` into an empty directory, and an incremental run after one
// block file of one sector changed. The world is written once per size, outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <ftw.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mapper/mapperargs.h"
#include "storage/filesys.h"
#include "tilesite.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/mapsector.h"

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

std::string tempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/cubeyard-bench-XXXXXX";
    char *made = mkdtemp(&templ[0]);
    return made ? made : "";
}

void removeTree(const std::string &dir) {
    if (!dir.empty())
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Writes the block at (sx, by, sz) of a world of hills between heights -12 and 12 with water below 0;
// variant shifts the hills so that rewriting a block changes it.
void writeBlock(const std::string &sectordir, s16 sx, s16 by, s16 sz, int variant) {
    MapBlock block(nullptr, v3s16(sx, by, sz));
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
        for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
            const f32 wx = sx * MAP_BLOCKSIZE + x + variant, wz = sz * MAP_BLOCKSIZE + z;
            const s32 h = (s32)(8 * std::sin(wx / 23.0f) + 6 * std::cos(wz / 17.0f) - 1);
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
                const s32 wy = by * MAP_BLOCKSIZE + y;
                u8 c = wy <= h ? (wy == h ? CONTENT_GRASS : CONTENT_STONE) : wy <= 0 ? CONTENT_WATER : CONTENT_AIR;
                MapNode n(c);
                block.setNode(v3s16(x, y, z), n);
            }
        }
    }
    std::ostringstream os(std::ios_base::binary);
    os.put((char)SER_FMT_VER_HIGHEST);
    block.serialize(os, SER_FMT_VER_HIGHEST);
    block.m_objects.serialize(os, SER_FMT_VER_HIGHEST);
    char name[8];
    snprintf(name, sizeof(name), "%.4x", (unsigned)(u16)by);
    fs::WriteFile(sectordir + "/" + name, os.str(), false);
}

// A map directory of n x n sectors around the origin, kept for the whole run.
class BenchWorld {
public:
    explicit BenchWorld(int n) : m_n(n), m_dir(tempDir()) {
        fs::CreateDir(m_dir + "/sectors");
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                const s16 sx = (s16)(i - n / 2), sz = (s16)(j - n / 2);
                const std::string sd = sectorDir(sx, sz);
                fs::CreateDir(sd);
                ServerMapSector sector(nullptr, v2s16(sx, sz), 0);
                sector.m_objects = new std::map<v3s16, u8>;
                std::ostringstream os(std::ios_base::binary);
                sector.serialize(os, SER_FMT_VER_HIGHEST);
                fs::WriteFile(sd + "/heightmap", os.str(), false);
                writeBlock(sd, sx, 0, sz, 0);
                writeBlock(sd, sx, -1, sz, 0);
            }
        }
    }
    ~BenchWorld() { removeTree(m_dir); }

    std::string path() const { return m_dir; }
    std::string sectorDir(s16 sx, s16 sz) const {
        return m_dir + "/sectors/" + ServerMap::getSectorSubDir(v2s16(sx, sz));
    }
    // Rewrites the top block of the k-th sector, as the server's save would.
    void change(int k) {
        const s16 sx = (s16)(k % m_n - m_n / 2), sz = (s16)((k / m_n) % m_n - m_n / 2);
        writeBlock(sectorDir(sx, sz), sx, 0, sz, k + 1);
    }

private:
    int m_n;
    std::string m_dir;
};

BenchWorld &world(int n) {
    static std::map<int, std::unique_ptr<BenchWorld>> worlds;
    auto &w = worlds[n];
    if (!w)
        w.reset(new BenchWorld(n));
    return *w;
}

bool run(BenchWorld &w, const std::string &out, TileRunStats &stats, benchmark::State &state) {
    std::ostringstream warnings, progress;
    std::string error;
    if (!renderTileSite(w.path(), out, MAPPER_LEAFLET_DIR, warnings, progress, stats, error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

void label(benchmark::State &state, int n, const TileRunStats &stats) {
    state.SetLabel("world of " + std::to_string(n) + "x" + std::to_string(n) + " sectors (" +
                   std::to_string(n * 16) + "x" + std::to_string(n * 16) + " nodes), " +
                   std::to_string(stats.rendered) + " tiles rendered");
}

// Everything, into an empty directory.
void BM_TilesFull(benchmark::State &state) {
    const int n = (int)state.range(0);
    BenchWorld &w = world(n);
    TileRunStats stats;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = tempDir();
        state.ResumeTiming();
        bool ok = run(w, out + "/site", stats, state);
        state.PauseTiming();
        removeTree(out);
        state.ResumeTiming();
        if (!ok)
            return;
    }
    state.counters["sectors/s"] = benchmark::Counter((double)stats.sectors * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    label(state, n, stats);
}
BENCHMARK(BM_TilesFull)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

// After one sector's block changed: its tile, the neighbours shaded from it, and their coarser tiles.
void BM_TilesIncremental(benchmark::State &state) {
    const int n = (int)state.range(0);
    BenchWorld &w = world(n);
    const std::string out = tempDir();
    TileRunStats stats;
    if (!run(w, out + "/site", stats, state))
        return;
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.change(k += 37);
        state.ResumeTiming();
        if (!run(w, out + "/site", stats, state))
            break;
    }
    removeTree(out);
    label(state, n, stats);
}
BENCHMARK(BM_TilesIncremental)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
