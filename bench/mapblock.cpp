// Block serialization against zlib alone on the same 12288 bytes: the difference is what the block format
// costs over its compression. The vs_zlib counter of the block benchmarks is their time per block divided
// by the time of the matching raw zlib operation, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "world/mapblock.h"

namespace {

// Rolling ground: stone, then mud under a grass top, a water pool, a cave, sunlit air above.
void fillTerrain(MapBlock &b) {
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++) {
            // (x * 3 + z * 5) % 5 lies in 0 to 4, so the top lies at 6 to 10: x = 1, z = 1 gives 8
            // % 5 = 3 and a grass node at y = 9.
            s16 ground = 6 + (x * 3 + z * 5) % 5;
            for (s16 y = 0; y < 16; y++) {
                MapNode n;
                if (y < ground - 3)
                    n = MapNode((x * 7 + y * 11 + z * 13) % 29 == 0 ? CONTENT_COALSTONE : CONTENT_STONE);
                else if (y < ground)
                    n = MapNode(CONTENT_MUD);
                else if (y == ground)
                    n = MapNode(CONTENT_GRASS);
                else if (y <= 8 && x > 9 && z > 9)
                    n = MapNode(CONTENT_WATER, 0x0c, 8 - y);
                else
                    n = MapNode(CONTENT_AIR, 0x0f);
                // Applied last, so it overrides the stone or mud chosen above. The tunnel runs
                // through every z at y 2 and 3; the ground is never below 6, so a roof remains and
                // its air is dark.
                if (x > 2 && x < 6 && y > 1 && y < 4)
                    n = MapNode(CONTENT_AIR, 0x00);
                b.setNode(v3s16(x, y, z), n);
            }
        }
    b.updateDayNightDiff();
}

// Lays the nodes out as three planes of 4096 bytes, one per field, not node by node: node 5 fills
// bytes 5, 4101 and 8197.
std::string rawBytes(MapBlock &b) {
    std::string raw(12288, '\0');
    for (u32 i = 0; i < MapBlock::nodecount; i++) {
        raw[i] = (char)b.getData()[i].d;
        raw[4096 + i] = (char)b.getData()[i].param;
        raw[8192 + i] = (char)b.getData()[i].pressure;
    }
    return raw;
}

std::string zlibDeflate(const std::string &raw) {
    // The worst-case size, so the output always fits. compress2 takes len as the capacity and sets
    // it to the bytes written, to which the string is then cut.
    uLongf len = compressBound(raw.size());
    std::string out(len, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(raw.data()),
              raw.size(), Z_DEFAULT_COMPRESSION);
    out.resize(len);
    return out;
}

// The caller sizes out to the full unpacked length beforehand; reusing it keeps allocation out of
// the measured time.
void zlibInflate(const std::string &packed, std::vector<u8> &out) {
    uLongf len = out.size();
    uncompress(out.data(), &len, reinterpret_cast<const Bytef *>(packed.data()), packed.size());
}

// Mean wall-clock seconds over 300 calls of f, for the ratios that the benchmark loop itself does
// not provide.
template <typename F> double secondsPerCall(F f) {
    const int n = 300;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

struct Fixture {
    MapBlock block{nullptr, v3s16(0, 0, 0)};
    std::string raw, packed, serialized;
    // Each step feeds on the one before: the terrain must be in place before raw is taken, and raw
    // before packed.
    Fixture() {
        fillTerrain(block);
        raw = rawBytes(block);
        packed = zlibDeflate(raw);
        std::ostringstream os(std::ios_base::binary);
        block.serialize(os, 11);
        serialized = os.str();
    }
};

// Built on the first call and then shared, so all benchmarks work on the same block and bytes.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_ZlibDeflate12288(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(zlibDeflate(f.raw));
    state.counters["bytes_out"] = (double)f.packed.size();
}

void BM_ZlibInflate12288(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<u8> out(12288);
    for (auto _ : state) {
        zlibInflate(f.packed, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_MapBlockSerializeV11(benchmark::State &state) {
    Fixture &f = fixture();
    // Runs before the loop, where the benchmark's timer is not yet running.
    double base = secondsPerCall([&] { benchmark::DoNotOptimize(zlibDeflate(f.raw)); });
    for (auto _ : state) {
        std::ostringstream os(std::ios_base::binary);
        f.block.serialize(os, 11);
        benchmark::DoNotOptimize(os.str());
    }
    // Times the loop's work again in the same way as base, so that the two can be divided: 330 us
    // against 300 us gives 1.1.
    double own = secondsPerCall([&] {
        std::ostringstream os(std::ios_base::binary);
        f.block.serialize(os, 11);
        benchmark::DoNotOptimize(os.str());
    });
    state.counters["vs_zlib"] = own / base;
    state.counters["bytes_out"] = (double)f.serialized.size();
}

void BM_MapBlockDeserializeV11(benchmark::State &state) {
    Fixture &f = fixture();
    // A separate block, overwritten by each call, which leaves the fixture's block as it was.
    MapBlock target(nullptr, v3s16(0, 0, 0));
    std::vector<u8> out(12288);
    double base = secondsPerCall([&] {
        zlibInflate(f.packed, out);
        benchmark::DoNotOptimize(out.data());
    });
    auto once = [&] {
        std::istringstream is(f.serialized, std::ios_base::binary);
        target.deSerialize(is, 11);
        benchmark::DoNotOptimize(target.getData());
    };
    for (auto _ : state)
        once();
    state.counters["vs_zlib"] = secondsPerCall(once) / base;
}

} // namespace

BENCHMARK(BM_ZlibDeflate12288);
BENCHMARK(BM_MapBlockSerializeV11);
BENCHMARK(BM_ZlibInflate12288);
BENCHMARK(BM_MapBlockDeserializeV11);

BENCHMARK_MAIN();
