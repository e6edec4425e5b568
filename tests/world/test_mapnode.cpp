/*
 * Checks a single node: the properties of its content, the light held in its param, and its bytes
 * in each format version. Day and night light share the param, but content decides whether stored
 * light counts at all, so the light tests pair air with a torch and stone. The block tests build
 * on these rules, since they use the node's accessors as their reference.
 */
#include <gtest/gtest.h>

#include "world/mapnode.h"

TEST(MapNode, DefaultIsDarkAir) {
    MapNode n;
    EXPECT_EQ(n.d, CONTENT_AIR);
    // The number is pinned as well as the name because the content is written to stored data as it
    // is.
    EXPECT_EQ(n.d, 254);
    EXPECT_EQ(n.param, 0);
    EXPECT_EQ(n.pressure, 0);
    EXPECT_EQ(n.getLight(LIGHTBANK_DAY), 0);
    EXPECT_EQ(n.getLight(LIGHTBANK_NIGHT), 0);
}

TEST(MapNode, ContentTable) {
    // light passes, sunlight passes, source, ground, walkable, diggable, replaceable, liquid
    const struct {
        u8 d;
        bool light, sun;
        u8 source;
        bool ground, walkable, diggable, replaceable, liquid;
    } cases[] = {
        {CONTENT_STONE, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_GRASS, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_WATER, 1, 0, 0, 0, 0, 0, 1, 1},
        {CONTENT_TORCH, 1, 1, LIGHT_MAX, 0, 0, 1, 0, 0},
        {CONTENT_TREE, 0, 0, 0, 0, 1, 1, 0, 0},
        {CONTENT_LEAVES, 0, 0, 0, 0, 1, 1, 0, 0},
        {CONTENT_GRASS_FOOTSTEPS, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_MESE, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_MUD, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_ENDLESS_WATER, 1, 0, 0, 0, 0, 0, 1, 1},
        {CONTENT_CLOUD, 0, 0, 0, 0, 1, 1, 0, 0},
        {CONTENT_COALSTONE, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_WOOD, 0, 0, 0, 1, 1, 1, 0, 0},
        {13, 0, 0, 0, 1, 1, 1, 0, 0},
        {100, 0, 0, 0, 1, 1, 1, 0, 0},
        {253, 0, 0, 0, 1, 1, 1, 0, 0},
        {CONTENT_AIR, 1, 1, 0, 0, 0, 0, 1, 0},
        {CONTENT_UNKNOWN, 0, 0, 0, 0, 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        MapNode n(c.d);
        SCOPED_TRACE(int(c.d));
        EXPECT_EQ(n.lightPropagates(), c.light);
        EXPECT_EQ(n.sunlightPropagates(), c.sun);
        EXPECT_EQ(n.lightSource(), c.source);
        EXPECT_EQ(content_is_ground(c.d), c.ground);
        EXPECT_EQ(content_walkable(c.d), c.walkable);
        EXPECT_EQ(content_diggable(c.d), c.diggable);
        EXPECT_EQ(content_replaceable(c.d), c.replaceable);
        EXPECT_EQ(content_liquid(c.d), c.liquid);
    }
}

TEST(MapNode, LightNibbles) {
    MapNode air;
    air.setLight(LIGHTBANK_DAY, 15);
    air.setLight(LIGHTBANK_NIGHT, 3);
    // Night light is in the high four bits and day light in the low four: 3 * 16 + 15 = 0x3f.
    // Setting one leaves the other alone, as 0x32 shows next.
    EXPECT_EQ(air.param, 0x3f);
    EXPECT_EQ(air.getLight(LIGHTBANK_DAY), 15);
    EXPECT_EQ(air.getLight(LIGHTBANK_NIGHT), 3);
    air.setLight(LIGHTBANK_DAY, 2);
    EXPECT_EQ(air.param, 0x32);

    // A torch reports its own source light even with param 0, and storing a weaker light does not
    // dim it.
    MapNode torch(CONTENT_TORCH);
    EXPECT_EQ(torch.getLight(LIGHTBANK_DAY), 14);
    EXPECT_EQ(torch.getLight(LIGHTBANK_NIGHT), 14);
    torch.setLight(LIGHTBANK_DAY, 5);
    EXPECT_EQ(torch.getLight(LIGHTBANK_DAY), 14);

    MapNode stone(CONTENT_STONE);
    stone.setLight(LIGHTBANK_DAY, 9);
    stone.setLight(LIGHTBANK_NIGHT, 9);
    EXPECT_EQ(stone.param, 0);
    EXPECT_EQ(stone.getLight(LIGHTBANK_DAY), 0);
    // Stone never reports stored light, whatever its param holds.
    EXPECT_EQ(MapNode(CONTENT_STONE, 0xff).getLight(LIGHTBANK_NIGHT), 0);
}

TEST(MapNode, LightBlend) {
    // The ratio is the share of day light in thousandths, and the division rounds down: 0x0f at
    // 500 gives 7500 / 1000 = 7.
    const struct {
        u8 param;
        u32 ratio;
        u8 expected;
    } cases[] = {
        {0x0f, 1000, 15}, {0x0f, 0, 0},  {0x0f, 500, 7},
        {0xee, 1000, 14}, {0xee, 0, 14}, {0x3b, 250, 5}, // (250*11 + 750*3)/1000 = 5
    };
    for (const auto &c : cases)
        EXPECT_EQ(MapNode(CONTENT_AIR, c.param).getLightBlend(c.ratio), c.expected)
            << int(c.param) << " at " << c.ratio;
}

TEST(MapNode, DiminishLight) {
    // Light 0 stays 0 instead of wrapping round, and 15 drops by two, so light that has moved one
    // node is at most 13.
    const u8 cases[][2] = {{0, 0}, {1, 0}, {13, 12}, {14, 13}, {15, 13}};
    for (const auto &c : cases)
        EXPECT_EQ(diminish_light(c[0]), c[1]) << int(c[0]);
}

TEST(MapNode, LightDecodeTable) {
    // Index 14 is the brightest entry; index 15 gives 0 and does not continue the rise.
    const u8 expected[16] = {0, 6, 8, 11, 14, 19, 26, 34, 45, 61, 81, 108, 143, 191, 255, 0};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(light_decode_table[i], expected[i]);
}

TEST(MapNode, SerializationPerVersion) {
    for (u8 v = 2; v <= 11; v++) {
        u32 len = MapNode::serializedLength(v);
        EXPECT_EQ(len, v >= 10 ? 3u : 2u) << int(v);
        // The filler shows that versions below 10 leave the third byte alone.
        u8 buf[3] = {0xaa, 0xaa, 0xaa};
        MapNode(7, 0x35, 9).serialize(buf, v);
        EXPECT_EQ(buf[0], 7);
        EXPECT_EQ(buf[1], 0x35);
        EXPECT_EQ(buf[2], v >= 10 ? 9 : 0xaa) << int(v);

        // Starts with pressure 4 so that a kept value can be told from one set to 0.
        MapNode back(CONTENT_AIR, 0, 4);
        back.deSerialize(buf, v);
        EXPECT_EQ(back.d, 7);
        EXPECT_EQ(back.param, 0x35);
        EXPECT_EQ(back.pressure, v >= 10 ? 9 : 4) << "older versions keep the pressure";
    }
}

TEST(MapNode, UnsupportedVersionsThrow) {
    u8 buf[3] = {0, 0, 0};
    MapNode n;
    // The nearest values on both sides of the supported range 2 to 11, and the two ends of a byte.
    for (u8 v : {0, 1, 12, 255}) {
        EXPECT_THROW(MapNode::serializedLength(v), VersionMismatchException) << int(v);
        EXPECT_THROW(n.serialize(buf, v), VersionMismatchException);
        try {
            n.deSerialize(buf, v);
            ADD_FAILURE();
        } catch (VersionMismatchException &e) {
            EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
        }
    }
}

TEST(MapNodeDeathTest, BadLightBankAsserts) {
    MapNode n;
    // The pattern includes the function's full signature as the assertion prints it, so a change
    // to the return or parameter types needs a change here too.
    EXPECT_DEATH(n.getLight((LightBank)2), "irr::u8 MapNode::getLight\\(LightBank\\)");
    EXPECT_DEATH(n.setLight((LightBank)7, 1), "void MapNode::setLight\\(LightBank, irr::u8\\)");
}
