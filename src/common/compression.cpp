/*
 * Packs and unpacks byte buffers for streams in one of two formats chosen by version: run-length
 * pairs below 11, a zlib stream from 11 on. The data carries no mark of its format, so both sides
 * must pass the same version. Failures surface as SerializationError, by which time the output
 * stream may already hold part of the result. A max_size of 0 means no limit on the unpacked size.
 */
#include "common/compression.h"

#include <cstdio>
#include <vector>
#include <zlib.h>

#ifdef CUBEYARD_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

static const size_t ZLIB_BUFSIZE = 16384;

// Writes the total size, then pairs of run length minus one and value. 300 equal bytes become the
// pairs 255 and 43, for runs of 256 and 44. Empty data writes nothing, not even the size.
static void compressRunLength(SharedBuffer<u8> &data, std::ostream &os) {
    u32 size = data.getSize();
    if (size == 0)
        return;
    writeU32(os, size);
    u8 value = data[0];
    u8 count = 0;
    for (u32 i = 1; i < size; i++) {
        if (data[i] != value || count == 255) {
            writeU8(os, count);
            writeU8(os, value);
            value = data[i];
            count = 0;
        } else {
            count++;
        }
    }
    writeU8(os, count);
    writeU8(os, value);
}

static void decompressRunLength(std::istream &is, std::ostream &os, u32 max_size) {
    u8 size_bytes[4] = {0, 0, 0, 0};
    is.read(reinterpret_cast<char *>(size_bytes), 4);
    u32 total = readU32(size_bytes);
    // Rejects an announced size over the limit before any output; the test in the loop holds each
    // run to it as well.
    if (max_size != 0 && total > max_size)
        throw SerializationError("decompress: too much data");
    u32 produced = 0;
    char run[256];
    do {
        char count_value[2];
        is.read(count_value, 2);
        if (is.eof())
            throw SerializationError("decompress: stream ended halfway");
        // The cast keeps lengths above 127 from turning negative. The result is 1 to 256, which
        // just fits run.
        u32 count = (u8)count_value[0] + 1;
        if (max_size != 0 && produced + count > max_size)
            throw SerializationError("decompress: too much data");
        memset(run, count_value[1], count);
        os.write(run, count);
        produced += count;
    } while (produced != total);
}

void compress(SharedBuffer<u8> data, std::ostream &os, u8 version) {
    if (version >= 11)
        compressZlib(data, os);
    else
        compressRunLength(data, os);
}

void decompress(std::istream &is, std::ostream &os, u8 version, u32 max_size) {
    if (version >= 11)
        decompressZlib(is, os, max_size);
    else
        decompressRunLength(is, os, max_size);
}

void zerr(int ret) {
    fputs("zerr: ", stderr);
    switch (ret) {
    case Z_ERRNO:
        if (ferror(stdin))
            fputs("error reading stdin\n", stderr);
        if (ferror(stdout))
            fputs("error writing stdout\n", stderr);
        break;
    case Z_STREAM_ERROR:
        fputs("invalid compression level\n", stderr);
        break;
    case Z_DATA_ERROR:
        fputs("invalid or incomplete deflate data\n", stderr);
        break;
    case Z_MEM_ERROR:
        fputs("out of memory\n", stderr);
        break;
    case Z_VERSION_ERROR:
        fputs("zlib version mismatch!\n", stderr);
        break;
    default:
        dstream << "return value = " << ret << "\n";
    }
}

#ifdef CUBEYARD_HAVE_LIBDEFLATE
namespace {

// One compressor per thread, made on first use (the emerge, server and storage threads all compress).
struct DeflateCompressor {
    // Freed by the destructor when its thread ends, since the one instance is thread_local.
    libdeflate_compressor *c = nullptr;
    ~DeflateCompressor() {
        if (c != nullptr)
            libdeflate_free_compressor(c);
    }
};

} // namespace
#endif

void compressZlib(SharedBuffer<u8> data, std::ostream &os) {
#ifdef CUBEYARD_HAVE_LIBDEFLATE
    // A complete zlib stream (header, deflate data, Adler-32) at zlib's default level, which every zlib
    // reader inflates; the bytes may differ from zlib's own.
    if (data.getSize() == 0)
        return;
    thread_local DeflateCompressor compressor;
    // Zlib's default level is the marker -1, so it is replaced by 6, the level zlib takes it to
    // mean.
    if (compressor.c == nullptr)
        compressor.c = libdeflate_alloc_compressor(Z_DEFAULT_COMPRESSION < 0 ? 6 : Z_DEFAULT_COMPRESSION);
    if (compressor.c == nullptr)
        throw SerializationError("compressZlib: deflateInit failed");
    // The bound is the worst case for this input, so the output cannot fail for lack of room.
    size_t bound = libdeflate_zlib_compress_bound(compressor.c, data.getSize());
    std::vector<u8> out(bound);
    size_t n = libdeflate_zlib_compress(compressor.c, *data, data.getSize(), out.data(), out.size());
    if (n == 0)
        throw SerializationError("compressZlib: deflate failed");
    os.write(reinterpret_cast<const char *>(out.data()), (std::streamsize)n);
    return;
#endif
    z_stream z;
    // Zeroed allocator fields make zlib use its own default allocator.
    memset(&z, 0, sizeof(z));
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw SerializationError("compressZlib: deflateInit failed");
    // Empty data writes no bytes at all, as in the libdeflate branch; deflate itself would emit a
    // short but non-empty stream.
    if (data.getSize() == 0) {
        deflateEnd(&z);
        return;
    }
    u8 output[ZLIB_BUFSIZE];
    z.next_in = *data;
    z.avail_in = data.getSize();
    for (;;) {
        z.next_out = output;
        z.avail_out = ZLIB_BUFSIZE;
        // All input is already supplied, so Z_FINISH is right from the first pass and the loop
        // only drains output: 40000 compressed bytes take three passes of 16384, 16384 and 7232.
        int ret = deflate(&z, Z_FINISH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
            zerr(ret);
            deflateEnd(&z);
            throw SerializationError("compressZlib: deflate failed");
        }
        os.write(reinterpret_cast<char *>(output), (std::streamsize)(ZLIB_BUFSIZE - z.avail_out));
        if (ret == Z_STREAM_END)
            break;
    }
    deflateEnd(&z);
}

void decompressZlib(std::istream &is, std::ostream &os, u32 max_size) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit(&z) != Z_OK)
        throw SerializationError("compressZlib: inflateInit failed");
    char input[ZLIB_BUFSIZE];
    u8 output[ZLIB_BUFSIZE];
    u64 produced = 0;
    for (;;) {
        if (z.avail_in == 0) {
            // readsome takes a short remainder without setting failbit, as read would; the unget
            // calls below need a stream that has not failed. Running out of input returns without
            // an error, so the nothing that compressZlib writes for empty data unpacks to nothing.
            std::streamsize n = is.readsome(input, ZLIB_BUFSIZE);
            if (n <= 0) {
                inflateEnd(&z);
                return;
            }
            z.next_in = reinterpret_cast<u8 *>(input);
            z.avail_in = (uInt)n;
        }
        z.next_out = output;
        z.avail_out = ZLIB_BUFSIZE;
        int ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
            // zerr words Z_STREAM_ERROR as a bad compression level, which makes no sense when
            // unpacking.
            zerr(ret == Z_STREAM_ERROR ? Z_DATA_ERROR : ret);
            inflateEnd(&z);
            throw SerializationError("compressZlib: inflate failed");
        }
        size_t got = ZLIB_BUFSIZE - z.avail_out;
        produced += got;
        // Tested before the write, so os never gets more than max_size bytes. With a limit of
        // 20000, a first full buffer of 16384 is written and a second one throws.
        if (max_size != 0 && produced > max_size) {
            inflateEnd(&z);
            throw SerializationError("decompress: too much data");
        }
        os.write(reinterpret_cast<char *>(output), (std::streamsize)got);
        if (ret == Z_STREAM_END)
            break;
        // With no input left, Z_BUF_ERROR only asks for more, and the next pass refills.
        if (ret == Z_BUF_ERROR && z.avail_in != 0 && got == 0) {
            // No progress although input remains: the stream is not valid deflate data.
            zerr(Z_DATA_ERROR);
            inflateEnd(&z);
            throw SerializationError("compressZlib: inflate failed");
        }
    }
    // The inflater may have taken bytes beyond the end of the stream: give them back.
    for (uInt i = 0; i < z.avail_in; i++) {
        is.unget();
        if (is.fail() || is.bad()) {
            dstream << "unget #" << i << " failed" << std::endl;
            dstream << "fail=" << is.fail() << " bad=" << is.bad() << std::endl;
            inflateEnd(&z);
            throw SerializationError("compressZlib: unget failed");
        }
    }
    inflateEnd(&z);
}
