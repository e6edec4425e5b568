/*
 * Checks what digging a node costs with a given tool, and how that cost adds up on a tool until it
 * breaks. The property table is global and has to be filled before a lookup, so the tests that
 * read it initialize it first, and the last one checks that a lookup without this aborts.
 */
#include <gtest/gtest.h>

#include "items/inventory.h"
#include "items/materials.h"
#include "world/mapnode.h"

TEST(Materials, DiggingPropertiesPerContentAndTool) {
    initializeMaterialProperties();
    const struct {
        u8 content;
        const char *tool;
        bool diggable;
        float time;
        // Wear is on a scale that ends at 65535: 3276 is a twentieth of it rounded down, 1310 a
        // fiftieth.
        u16 wear;
    } cases[] = {
        {CONTENT_STONE, "", true, 15.0f, 0},
        {CONTENT_STONE, "WPick", true, 2.0f, 3276},
        {CONTENT_STONE, "STPick", true, 1.0f, 1310},
        {CONTENT_STONE, "MesePick", true, 0.0f, 3276},
        {CONTENT_STONE, "Shovel", true, 15.0f, 0}, // unknown tool: the hand
        {CONTENT_MESE, "", true, 7.5f, 0},
        {CONTENT_MESE, "WPick", true, 1.0f, 1638},
        {CONTENT_MESE, "STPick", true, 0.5f, 655},
        {CONTENT_COALSTONE, "", true, 22.5f, 0},
        {CONTENT_COALSTONE, "WPick", true, 3.0f, 4915},
        {CONTENT_COALSTONE, "STPick", true, 1.5f, 1966},
        {CONTENT_GRASS, "STPick", true, 0.5f, 0},
        {CONTENT_TORCH, "", true, 0.0f, 0},
        {CONTENT_TREE, "WPick", true, 1.5f, 0},
        {CONTENT_LEAVES, "", true, 0.5f, 0},
        {CONTENT_GRASS_FOOTSTEPS, "", true, 0.5f, 0},
        {CONTENT_MUD, "", true, 0.5f, 0},
        {CONTENT_WOOD, "STPick", true, 1.0f, 0},
        {CONTENT_WATER, "", false, 0.0f, 0},
        {CONTENT_WATER, "WPick", false, 0.0f, 0},
        {CONTENT_WATER, "MesePick", true, 0.0f, 3276},
        {CONTENT_AIR, "", false, 0.0f, 0},
        {CONTENT_CLOUD, "STPick", false, 0.0f, 0},
        {200, "MesePick", true, 0.0f, 3276},
        {CONTENT_UNKNOWN, "MesePick", true, 0.0f, 3276},
    };
    for (const auto &c : cases) {
        DiggingProperties p = getDiggingProperties(c.content, c.tool);
        SCOPED_TRACE(testing::Message() << (int)c.content << " " << c.tool);
        EXPECT_EQ(p.diggable, c.diggable);
        EXPECT_FLOAT_EQ(p.time, c.time);
        EXPECT_EQ(p.wear, c.wear);
    }
}

TEST(Materials, ToolEntriesAreOnlyWhereSet) {
    initializeMaterialProperties();
    // No entry of its own, yet the table above expects 0.5 s for this pair: getDiggingProperties
    // falls back to the hand's entry "".
    EXPECT_EQ(getMaterialProperties(CONTENT_GRASS)->getDiggingProperties("STPick"), nullptr);
    EXPECT_NE(getMaterialProperties(CONTENT_GRASS)->getDiggingProperties(""), nullptr);
    EXPECT_EQ(getMaterialProperties(CONTENT_WATER)->getDiggingProperties(""), nullptr);
}

TEST(Materials, WoodenPickBreaksOnTheTwentyFirstStoneDig) {
    initializeMaterialProperties();
    ToolItem pick("WPick", 0);
    u16 wear = getDiggingProperties(CONTENT_STONE, pick.getToolName()).wear;
    for (int dig = 1; dig <= 20; dig++)
        ASSERT_FALSE(pick.addWear(wear)) << dig;
    // 65520, just 15 short of the maximum, so the next dig must break the pick.
    EXPECT_EQ(pick.getWear(), 20 * 3276);
    EXPECT_TRUE(pick.addWear(wear));
    // 65520 + 3276 = 68796 would wrap to 3260 in a u16; the wear stops at the maximum instead.
    EXPECT_EQ(pick.getWear(), 65535);
}

TEST(MaterialsDeathTest, LookupBeforeTheTableIsFilled) {
    // The statement runs in a child process, so the cleared flag does not leak into other tests.
    EXPECT_DEATH(
        {
            g_material_properties_initialized = false;
            getDiggingProperties(CONTENT_STONE, "");
        },
        "g_material_properties_initialized");
}
