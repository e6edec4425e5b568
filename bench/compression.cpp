// Compression and decompression of a block's node data (12288 bytes) in both formats.
#include <benchmark/benchmark.h>
#include <sstream>

#include "common/compression.h"

namespace {

// Contents (a stone floor under air), light and pressure bytes, as a typical block holds them.
SharedBuffer<u8> blockData() {
    SharedBuffer<u8> data(12288);
    for (u32 i = 0; i < 4096; i++) {
        data[i] = i < 1024 ? 0 : i < 1100 ? 2 : 254;
        data[4096 + i] = i < 1024 ? 0 : i % 97 == 0 ? 0x0f : 0xff;
        data[8192 + i] = (u8)(i % 16);
    }
    return data;
}

void BM_Compress(benchmark::State &state) {
    SharedBuffer<u8> data = blockData();
    u8 version = (u8)state.range(0);
    for (auto _ : state) {
        std::ostringstream os(std::ios_base::binary);
        compress(data, os, version);
        benchmark::DoNotOptimize(os.str().size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * data.getSize());
}

void BM_Decompress(benchmark::State &state) {
    SharedBuffer<u8> data = blockData();
    u8 version = (u8)state.range(0);
    std::ostringstream packed(std::ios_base::binary);
    compress(data, packed, version);
    std::string bytes = packed.str();
    for (auto _ : state) {
        std::istringstream is(bytes, std::ios_base::binary);
        std::ostringstream os(std::ios_base::binary);
        decompress(is, os, version, data.getSize());
        benchmark::DoNotOptimize(os.str().size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * data.getSize());
}

} // namespace

BENCHMARK(BM_Compress)->Arg(10)->Arg(11);
BENCHMARK(BM_Decompress)->Arg(10)->Arg(11);

BENCHMARK_MAIN();
