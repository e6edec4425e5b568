/*
 * Checks compress() and decompress() in both section formats, which the version argument selects:
 * run-length coding at version 10 and below, a zlib stream at 11. Most tests go through two
 * helpers that turn the stream calls into string-to-string calls, each on a fresh stream. The test
 * of consecutive sections builds its own stream instead, because the read position left behind is
 * what it checks. Failures are compared by exception type or exact text, and zerr() by what it
 * leaves on standard error and in the log.
 */
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <zlib.h>

#include "common/compression.h"
#include "support/testutil.h"

namespace {

std::string compressed(const std::string &data, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    compress(SharedBuffer<u8>(reinterpret_cast<const u8 *>(data.data()), (u32)data.size()), os, version);
    return os.str();
}

// Tests that pass no max_size still expect 12288 bytes back, so 0 sets no limit. When decompress()
// throws, the exception goes on to the caller and the partial output is lost.
std::string decompressed(const std::string &bytes, u8 version, u32 max_size = 0) {
    std::istringstream is(bytes, std::ios_base::binary);
    std::ostringstream os(std::ios_base::binary);
    decompress(is, os, version, max_size);
    return os.str();
}

// Node data of a block as it usually looks: a stone floor under air, then light and pressure bytes.
std::string blockLikeData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // Every 4096 bytes are one layer. Index 5163 is layer 1, node 1067 = 11 * 97, so it gets
        // 0x0f; index 9000 is layer 2, node 808, and gets 808 % 16 = 8.
        size_t node = i % 4096, layer = i / 4096;
        if (layer == 0)
            data[i] = node < 1024 ? 0 : node < 1100 ? 2 : (char)254;
        else if (layer == 1)
            data[i] = (char)(node < 1024 ? 0 : node % 97 == 0 ? 0x0f : 0xff);
        else
            data[i] = (char)(node % 16);
    }
    return data;
}

// An empty result means that nothing was thrown. Only SerializationError is turned into text;
// another exception type escapes and fails the test.
std::string thrownBy(const std::string &bytes, u8 version) {
    try {
        decompressed(bytes, version);
    } catch (SerializationError &e) {
        return e.what();
    }
    return "";
}

} // namespace

// The output is a four-byte total, high byte first, then pairs of run length minus one and value.
// 1 5 5 1 gives total 4 and the pairs (0,1), (1,5), (0,1). A pair covers at most 256 bytes, so 257
// times 'a' needs a second pair. The literals are split after \xff because the following 'a' would
// otherwise be read as another hex digit.
TEST(Compression, RunLengthExamples) {
    const struct {
        std::string in, out;
    } cases[] = {
        {std::string("\1\5\5\1", 4), std::string("\0\0\0\4\0\1\1\5\0\1", 10)},
        {std::string(256, 'a'), std::string("\0\0\1\0\xff"
                                            "a",
                                            6)},
        {std::string(257, 'a'), std::string("\0\0\1\1\xff"
                                            "a\0a",
                                            8)},
        {"", ""},
    };
    for (const auto &c : cases) {
        for (u8 version : {0, 5, 10}) {
            EXPECT_EQ(compressed(c.in, version), c.out) << c.in.size();
            // Empty data is written as no bytes at all, without even a total, and the run-length
            // reader throws on such input, so there is nothing to read back.
            if (!c.in.empty()) {
                EXPECT_EQ(decompressed(c.out, version), c.in) << c.in.size();
            }
        }
    }
}

TEST(Compression, RoundTripBothFormats) {
    for (const std::string &data : {std::string("\1\5\5\1", 4), blockLikeData(4096), blockLikeData(12288)}) {
        for (u8 version : {10, 11, 12}) {
            EXPECT_EQ(decompressed(compressed(data, version), version), data)
                << data.size() << " v" << +version;
        }
    }
    // Unlike the run-length format, version 11 also reads empty input back as empty data.
    EXPECT_EQ(compressed("", 11), "");
    EXPECT_EQ(decompressed("", 11), "");
}

// Whichever library writes them, version 11 sections are whole zlib streams that zlib's own one-shot
// reader (as a client uses) inflates to the data.
TEST(Compression, ZlibSectionsInflateWithZlibItself) {
    // The fixed seed makes the noise the same on every run; it stands for data that hardly
    // compresses.
    std::mt19937 rng(7);
    std::string noise(12288, '\0');
    for (char &c : noise)
        c = (char)rng();
    for (const std::string &data :
         {std::string("\1", 1), blockLikeData(12288), noise, std::string(65536, '\0'), blockLikeData(100000)}) {
        std::string bytes = compressed(data, 11);
        // A zlib stream has at least a two-byte header and a four-byte checksum.
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ((u8)bytes[0], 0x78) << data.size();
        // The spare byte leaves room for output that is one byte too long, which then shows up as
        // a difference in length. uncompress() takes the capacity in len and replaces it with the
        // length produced.
        std::string out(data.size() + 1, '\0');
        uLongf len = (uLongf)out.size();
        ASSERT_EQ(::uncompress(reinterpret_cast<Bytef *>(&out[0]), &len,
                               reinterpret_cast<const Bytef *>(bytes.data()), (uLong)bytes.size()),
                  Z_OK)
            << data.size();
        out.resize(len);
        EXPECT_EQ(out, data) << data.size();
    }
}

// Each call must leave the stream exactly behind its own section, even if the reader fetched input
// in larger chunks. Otherwise the second section or the final 'Z' would be lost.
TEST(Compression, SectionFollowedByOtherBytes) {
    for (u8 version : {10, 11}) {
        std::string data = blockLikeData(12288);
        std::istringstream is(compressed(data, version) + compressed("\1\2\3", version) + "Z",
                              std::ios_base::binary);
        std::ostringstream first(std::ios_base::binary), second(std::ios_base::binary);
        decompress(is, first, version);
        decompress(is, second, version);
        EXPECT_EQ(first.str(), data);
        EXPECT_EQ(second.str(), "\1\2\3");
        EXPECT_EQ(is.get(), 'Z') << +version;
    }
}

TEST(Compression, TruncatedRunLength) {
    const std::string full("\0\0\0\4\0\1\1\5\0\1", 10);
    // The cuts fall inside the total (0, 2), right after it (4) and between the two bytes of a
    // pair (5, 7, 9).
    for (size_t cut : {0, 2, 4, 5, 7, 9})
        EXPECT_EQ(thrownBy(full.substr(0, cut), 10), "decompress: stream ended halfway") << cut;
    // Runs that jump past the total keep reading until the input ends.
    EXPECT_EQ(thrownBy(std::string("\0\0\0\3\1\1\1\1", 8), 10), "decompress: stream ended halfway");
}

TEST(Compression, TruncatedZlibKeepsWhatWasProduced) {
    std::string data = blockLikeData(12288);
    std::string z = compressed(data, 11);
    // The last four bytes are the stream's checksum. Losing them must not throw, and whatever
    // comes out must be the beginning of the data.
    std::string out = decompressed(z.substr(0, z.size() - 4), 11);
    EXPECT_EQ(out, data.substr(0, out.size()));
}

TEST(Compression, CorruptedZlib) {
    std::string z = compressed(blockLikeData(4096), 11);
    z[z.size() / 2] ^= 0x55;
    z[z.size() / 2 + 1] ^= 0x55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrownBy(z, 11), "compressZlib: inflate failed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zerr: invalid or incomplete deflate data\n");

    testing::internal::CaptureStderr();
    // The low four bits of 'n' (0x6e) are 14 where a zlib header needs 8, so this input already
    // fails at its first byte.
    EXPECT_EQ(thrownBy("not a zlib stream", 11), "compressZlib: inflate failed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zerr: invalid or incomplete deflate data\n");
}

TEST(Compression, MaxSizeBoundsOutsideData) {
    std::string data = blockLikeData(12288);
    for (u8 version : {10, 11}) {
        std::string bytes = compressed(data, version);
        // The bound is inclusive: exactly 12288 bytes still pass.
        EXPECT_EQ(decompressed(bytes, version, 12288), data);
        EXPECT_THROW(decompressed(bytes, version, 4096), SerializationError) << +version;
    }
    // A run-length total far beyond the bound is refused before any run is read.
    EXPECT_THROW(decompressed(std::string("\xff\xff\xff\xff\xff\1", 6), 10, 4096), SerializationError);
}

TEST(Compression, Zerr) {
    const struct {
        int code;
        const char *err;
    } cases[] = {{-2, "zerr: invalid compression level\n"},
                 {-3, "zerr: invalid or incomplete deflate data\n"},
                 {-4, "zerr: out of memory\n"},
                 {-6, "zerr: zlib version mismatch!\n"},
                 {-1, "zerr: "}};
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        zerr(c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.code;
    }
    // Codes without a message of their own leave only the prefix on standard error, and their
    // number goes to the log instead.
    for (int code : {2, -5}) {
        LogCapture log;
        testing::internal::CaptureStderr();
        zerr(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "zerr: ");
        EXPECT_EQ(log.text(), "return value = " + std::to_string(code) + "\n");
    }
}
