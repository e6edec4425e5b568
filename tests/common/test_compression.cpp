#include <gtest/gtest.h>
#include <sstream>

#include "common/compression.h"

TEST(Compression, RunLengthExample) {
    const u8 in[] = {1, 5, 5, 1};
    std::ostringstream os;
    compress(SharedBuffer<u8>(in, 4), os, 10);
    EXPECT_EQ(os.str(), std::string("\0\0\0\4\0\1\1\5\0\1", 10));
    std::istringstream is(os.str());
    std::ostringstream out;
    decompress(is, out, 10);
    EXPECT_EQ(out.str(), std::string("\1\5\5\1", 4));
}
