// Arbitrary bytes as a compressed section of both formats: decompressing must end in output or a
// SerializationError, never in a crash or output beyond the bound; and compressing the bytes must round-trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/compression.h"

static const u32 MAX_SIZE = 65536;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // zerr and the log streams would print a line for nearly every input; the sanitizers and the fuzzer
    // itself report through their own handles, so crashes still show.
    g_debugstreams[0] = nullptr;
    FILE *null = fopen("/dev/null", "w");
    if (null)
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    for (u8 version : {10, 11}) {
        std::istringstream is(input, std::ios_base::binary);
        std::ostringstream os(std::ios_base::binary);
        try {
            decompress(is, os, version, MAX_SIZE);
        } catch (SerializationError &) {
        }
        if (os.str().size() > MAX_SIZE)
            abort();
    }
    if (size <= MAX_SIZE) {
        for (u8 version : {10, 11}) {
            std::ostringstream packed(std::ios_base::binary);
            compress(SharedBuffer<u8>(data, (u32)size), packed, version);
            std::istringstream is(packed.str() + "tail", std::ios_base::binary);
            std::ostringstream os(std::ios_base::binary);
            if (size > 0)
                decompress(is, os, version, MAX_SIZE);
            std::string rest;
            is >> rest;
            if (os.str() != input || (size > 0 && rest != "tail"))
                abort();
        }
    }
    return 0;
}
