// The master heightmap file in its current layout, written out by hand: version, blocksize, the three
// generator lines, the window count, then per window its key and its heights x 1000.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "terrain/heightmap.h"

TEST(GoldenMasterHeightmap, Version11File) {
    const std::string file = std::string("\x0b"      // version 11
                                         "\x00\x01", // blocksize 1
                                         3) +
                             "constant 2\nconstant 0.5\nconstant 7\n" +
                             std::string("\x00\x00\x00\x01"  // one window
                                         "\xff\xff\x00\x03"  // key (-1, 3)
                                         "\x00\x00\x1b\x58"  // (0, 0): 7
                                         "\xff\xff\xfe\x0c"  // (1, 0): -0.5
                                         "\x00\x00\x00\x00"  // (0, 1): 0
                                         "\x00\x01\xe2\x40", // (1, 1): 123.456
                                         24);
    std::istringstream is(file, std::ios_base::binary);
    std::unique_ptr<UnlimitedHeightmap> hm(UnlimitedHeightmap::deSerialize(is));
    EXPECT_EQ(hm->getBlockSize(), 1);
    EXPECT_FLOAT_EQ(hm->getRandmaxGenerator()->getValue(v2s16(0, 0)), 2);
    EXPECT_FLOAT_EQ(hm->getRandfactorGenerator()->getValue(v2s16(0, 0)), 0.5f);
    EXPECT_FLOAT_EQ(hm->getBaseGenerator()->getValue(v2s16(0, 0)), 7);
    FixedHeightmap *window = hm->getHeightmap(v2s16(-1, 3), false);
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->getGroundHeight(v2s16(0, 0)), 7);
    EXPECT_FLOAT_EQ(window->getGroundHeight(v2s16(1, 0)), -0.5f);
    EXPECT_FLOAT_EQ(window->getGroundHeight(v2s16(0, 1)), 0);
    EXPECT_FLOAT_EQ(window->getGroundHeight(v2s16(1, 1)), 123.456f);
    // Master point (-1, 3) is the window's local (0, 0).
    EXPECT_FLOAT_EQ(hm->getGroundHeight(v2s16(-1, 3), false), 7);

    std::ostringstream os(std::ios_base::binary);
    hm->serialize(os, 11);
    EXPECT_EQ(os.str(), file);
}
