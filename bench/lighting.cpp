// The cost of light: relighting a freshly made block column, and the local update after one node is placed
// or dug at the surface.
//
// The world is built by hand to look generated: rolling ground of stone, mud and grass around y = 0,
// caves winding through the stone, sunlit air above. The column under test stands in the middle of a 3 x 3
// patch of such columns, so the floods cross into loaded neighbours as they do in a running world.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "world/map.h"
#include "support/blankmap.h"

namespace {

const s16 COLUMN_BOTTOM = -3; // block Y range of every column
const s16 COLUMN_TOP = 1;

s16 groundHeight(s16 x, s16 z) {
    return (s16)(4.0 * std::sin(x * 0.15) + 3.0 * std::cos(z * 0.11) + 2.0 * std::sin((x + z) * 0.07));
}

// A cave: a tube winding through the stone.
bool inCave(s16 x, s16 y, s16 z) {
    double cy = -20.0 + 6.0 * std::sin(x * 0.09) + 4.0 * std::cos(z * 0.13);
    double cz = 5.0 * std::sin(x * 0.05);
    double dy = y - cy, dz = std::fmod(std::fabs(z - cz), 24.0) - 12.0;
    return dy * dy + dz * dz < 9.0;
}

MapNode terrainNode(s16 x, s16 y, s16 z) {
    s16 ground = groundHeight(x, z);
    if (y > ground)
        return MapNode(CONTENT_AIR);
    if (inCave(x, y, z))
        return MapNode(CONTENT_AIR);
    if (y == ground)
        return MapNode(CONTENT_GRASS);
    if (y > ground - 3)
        return MapNode(CONTENT_MUD);
    return MapNode((x * 7 + y * 11 + z * 13) % 31 == 0 ? CONTENT_COALSTONE : CONTENT_STONE);
}

// Fills the column at (bx, bz) with unlit terrain.
void fillColumn(BlankMap &map, s16 bx, s16 bz) {
    MapSector *sector = map.emergeSector(v2s16(bx, bz));
    for (s16 by = COLUMN_BOTTOM; by <= COLUMN_TOP; by++) {
        MapBlock *block = sector->getBlockBuffered(by);
        if (block == nullptr)
            block = sector->createBlankBlock(by);
        v3s16 base = block->getPosRelative();
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
                for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                    block->getData()[MapBlock::index(v3s16(x, y, z))] =
                        terrainNode(base.X + x, base.Y + y, base.Z + z);
    }
}

std::map<v3s16, MapBlock *> columnBlocks(BlankMap &map, s16 bx, s16 bz) {
    std::map<v3s16, MapBlock *> blocks;
    for (s16 by = COLUMN_BOTTOM; by <= COLUMN_TOP; by++)
        blocks[v3s16(bx, by, bz)] = map.getBlockNoCreate(v3s16(bx, by, bz));
    return blocks;
}

// The 3 x 3 patch of columns around (0, 0), all lit.
void buildLitPatch(BlankMap &map) {
    std::map<v3s16, MapBlock *> all, modified;
    for (s16 bz = -1; bz <= 1; bz++)
        for (s16 bx = -1; bx <= 1; bx++) {
            fillColumn(map, bx, bz);
            std::map<v3s16, MapBlock *> column = columnBlocks(map, bx, bz);
            all.insert(column.begin(), column.end());
        }
    map.updateLighting(all, modified);
}

// Relighting the middle column after it was made anew, as the emerge thread does after generation.
void BM_UpdateLightingColumn(benchmark::State &state) {
    BlankMap map;
    buildLitPatch(map);
    size_t modified_count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fillColumn(map, 0, 0);
        std::map<v3s16, MapBlock *> a_blocks = columnBlocks(map, 0, 0), modified;
        state.ResumeTiming();
        map.updateLighting(a_blocks, modified);
        modified_count = modified.size();
    }
    const int blocks = COLUMN_TOP - COLUMN_BOTTOM + 1;
    state.counters["blocks"] = blocks;
    state.counters["modified"] = (double)modified_count;
    state.counters["per_block"] = benchmark::Counter(
        (double)state.iterations() * blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateLightingColumn)->Unit(benchmark::kMillisecond);

// The surface of the middle of the patch: the grass node and the sunlit air above it.
v3s16 surfaceNode() {
    return v3s16(8, groundHeight(8, 8), 8);
}

// Placing a node into the sunlit air on the ground (timed), then digging it out again (not timed).
void BM_AddNodeAndUpdate(benchmark::State &state) {
    BlankMap map;
    buildLitPatch(map);
    const v3s16 p = surfaceNode() + v3s16(0, 1, 0);
    size_t modified_count = 0;
    for (auto _ : state) {
        std::map<v3s16, MapBlock *> modified;
        map.addNodeAndUpdate(p, MapNode(CONTENT_WOOD), modified);
        modified_count = modified.size();
        state.PauseTiming();
        map.removeNodeAndUpdate(p, modified);
        state.ResumeTiming();
    }
    state.counters["modified"] = (double)modified_count;
}
BENCHMARK(BM_AddNodeAndUpdate)->Unit(benchmark::kMicrosecond);

// Digging the grass node at the surface (timed), then putting it back (not timed).
void BM_RemoveNodeAndUpdate(benchmark::State &state) {
    BlankMap map;
    buildLitPatch(map);
    const v3s16 p = surfaceNode();
    size_t modified_count = 0;
    for (auto _ : state) {
        std::map<v3s16, MapBlock *> modified;
        map.removeNodeAndUpdate(p, modified);
        modified_count = modified.size();
        state.PauseTiming();
        map.addNodeAndUpdate(p, MapNode(CONTENT_GRASS), modified);
        state.ResumeTiming();
    }
    state.counters["modified"] = (double)modified_count;
}
BENCHMARK(BM_RemoveNodeAndUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
