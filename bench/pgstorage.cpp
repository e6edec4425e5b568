// The cost of keeping the world in PostgreSQL beside the map directory's (bench_storage): a full save of a
// few hundred blocks as one transaction, and loading the same sectors back, against a throwaway cluster on
// loopback started here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <string>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "storage/mapfiles.h"
#include "world/map.h"

#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/pgmapfiles.h"
#include "support/pgcluster.h"
#endif

namespace {

#ifdef CUBEYARD_HAVE_POSTGRESQL

// Generated sectors (1..4, 0..3), blocks -8 to 10 in each: 304 blocks, as in bench_storage.
const s16 SECTORS_X = 4, SECTORS_Z = 4, BLOCK_Y_MIN = -8, BLOCK_Y_MAX = 10;
const s64 BLOCKS = SECTORS_X * SECTORS_Z * (BLOCK_Y_MAX - BLOCK_Y_MIN + 1);

PgCluster *g_cluster = nullptr;

class BenchMap : public ServerMap {
public:
    explicit BenchMap(const std::string &dir) : ServerMap(dir, HMParams(), MapParams()) {}
    void fill() {
        std::map<v3s16, MapBlock *> changed, invalidated;
        for (s16 sx = 1; sx <= SECTORS_X; sx++)
            for (s16 sz = 0; sz < SECTORS_Z; sz++)
                for (s16 y = BLOCK_Y_MIN; y <= BLOCK_Y_MAX; y++)
                    emergeBlock(v3s16(sx, y, sz), false, changed, invalidated);
    }
    void unload() {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        std::list<v2s16> list;
        for (auto &i : m_sectors)
            if (i.first != v2s16(0, 0))
                list.push_back(i.first);
        deleteSectors(list, false);
    }
};

// A map generated in a temporary directory whose files are then kept in a fresh database; null with the
// benchmark skipped when the database cannot be had.
PgMapFiles *openWorld(benchmark::State &state, const std::string &root) {
    std::string db = g_cluster && g_cluster->ok() ? g_cluster->createDatabase() : "";
    if (db.empty()) {
        state.SkipWithError(g_cluster ? g_cluster->error().c_str() : PG_MISSING);
        return nullptr;
    }
    PgMapFiles *files = new PgMapFiles(g_cluster->conninfo(db), root);
    if (files->open() != PgMapFiles::OPENED) {
        state.SkipWithError(files->lastError().c_str());
        delete files;
        return nullptr;
    }
    return files;
}

void BM_PgSaveFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
    set_default_settings(g_settings);
    TempDir dir;
    BenchMap map(dir.path() + "/map");
    map.fill();
    PgMapFiles *files = openWorld(state, dir.path() + "/map");
    if (!files)
        return;
    map.setFiles(files);
    for (auto _ : state)
        map.save(false);
    state.SetItemsProcessed(state.iterations() * BLOCKS);
    state.SetLabel("blocks/s");
    map.setFiles(new MemoryMapFiles());
}
BENCHMARK(BM_PgSaveFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgLoadSectorFull(benchmark::State &state) {
    g_debugstreams[0] = nullptr;
    set_default_settings(g_settings);
    TempDir dir;
    BenchMap map(dir.path() + "/map");
    map.fill();
    PgMapFiles *files = openWorld(state, dir.path() + "/map");
    if (!files)
        return;
    map.setFiles(files);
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
    map.setFiles(new MemoryMapFiles());
}
BENCHMARK(BM_PgLoadSectorFull)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

} // namespace

int main(int argc, char **argv) {
#ifdef CUBEYARD_HAVE_POSTGRESQL
    g_cluster = new PgCluster();
    if (!g_cluster->ok())
        fprintf(stderr, "%s\n", g_cluster->error().c_str());
#else
    fprintf(stderr, "built without libpq (Debian package libpq-dev): nothing to measure\n");
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef CUBEYARD_HAVE_POSTGRESQL
    delete g_cluster;
#endif
    return 0;
}
