/*
 * Checks the map's light flooding on small hand-built worlds whose results can be worked out by
 * hand. A test makes blocks, places nodes without lighting them, usually relights once to get a
 * consistent start, then runs one lighting operation. It then compares single light values, whole
 * blocks of nodes and the positions reported as modified. Day and night light are separate banks,
 * so many tests check one for change and the other for staying as it was. Each test builds its own
 * maps, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "world/map.h"
#include "support/blankmap.h"

namespace {

// A blank map with the lighting helpers of these tests.
class LightMap : public BlankMap {
public:
    // Relights the listed blocks in both banks and returns what changed.
    std::map<v3s16, MapBlock *> relight(const std::vector<v3s16> &blocks) {
        // a_blocks is what to relight and modified is what the map reports back. The second can be
        // larger: light that changes at a block's edge pulls in blocks that were not listed.
        std::map<v3s16, MapBlock *> a_blocks, modified;
        for (v3s16 p : blocks)
            a_blocks[p] = getBlockNoCreate(p);
        updateLighting(a_blocks, modified);
        return modified;
    }
    u8 day(v3s16 p) { return getNode(p).getLight(LIGHTBANK_DAY); }
    u8 night(v3s16 p) { return getNode(p).getLight(LIGHTBANK_NIGHT); }
};

// The nodes of a block, for comparing whole blocks.
std::vector<MapNode> nodesOf(MapBlock *block) {
    // This is a copy, so a snapshot taken before an operation keeps the old nodes while the block
    // itself changes.
    return std::vector<MapNode>(block->getData(), block->getData() + MapBlock::nodecount);
}

// The positions come out in the map's key order, X first, then Y, then Z. Expected lists must be
// written in that order, because the vectors are compared element by element.
std::vector<v3s16> keysOf(const std::map<v3s16, MapBlock *> &blocks) {
    std::vector<v3s16> keys;
    for (const auto &i : blocks)
        keys.push_back(i.first);
    return keys;
}

// Block (0,0,0) with a stone floor at y 0..3 under open sky, lit.
void makeSunlitFloor(LightMap &map) {
    map.makeBlock(v3s16(0, 0, 0));
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            for (s16 y = 0; y < 4; y++)
                map.setContent(v3s16(x, y, z), CONTENT_STONE);
    // Setting content does not light anything, so without this call the air over the floor would
    // not yet hold the sunlight the tests start from.
    map.relight({v3s16(0, 0, 0)});
}

// Block (0,0,0) of stone with no sky, holding an air room from (2,2,2) to (12,12,12), lit.
void makeClosedRoom(LightMap &map) {
    // The room is 11 nodes wide on each axis, with 2 layers of stone on its low sides and 3 on its
    // high sides, so light placed inside cannot reach the block's faces.
    map.makeBlock(v3s16(0, 0, 0), CONTENT_STONE)->setIsUnderground(true);
    for (s16 z = 2; z <= 12; z++)
        for (s16 x = 2; x <= 12; x++)
            for (s16 y = 2; y <= 12; y++)
                map.setContent(v3s16(x, y, z), CONTENT_AIR);
    map.relight({v3s16(0, 0, 0)});
}

} // namespace

TEST(Lighting, StoneIntoSunlitAirAndRemovedAgain) {
    LightMap map;
    makeSunlitFloor(map);
    MapBlock *block = map.getBlockNoCreate(v3s16(0, 0, 0));
    ASSERT_EQ(map.day(v3s16(8, 4, 8)), LIGHT_SUN);
    const std::vector<MapNode> before = nodesOf(block);

    // The stone hangs in the air: the floor ends at y 3, so nodes 4 to 7 below it lose the open
    // sky while y 9 above keeps it.
    const v3s16 p(8, 8, 8);
    std::map<v3s16, MapBlock *> modified;
    map.addNodeAndUpdate(p, MapNode(CONTENT_STONE), modified);
    EXPECT_EQ(keysOf(modified), std::vector<v3s16>{v3s16(0, 0, 0)});
    EXPECT_EQ(map.getNode(p).d, CONTENT_STONE);
    // The shaded column is lit from its sunlit sides, one step down from sunlight; nights stay dark.
    for (s16 y = 4; y <= 7; y++) {
        EXPECT_EQ(map.day(v3s16(8, y, 8)), 13) << y;
        EXPECT_EQ(map.night(v3s16(8, y, 8)), 0) << y;
    }
    for (v3s16 beside : {v3s16(8, 9, 8), v3s16(7, 8, 8), v3s16(9, 8, 8), v3s16(8, 8, 7), v3s16(8, 8, 9),
                         v3s16(7, 4, 8), v3s16(8, 4, 9)}) {
        EXPECT_EQ(map.day(beside), LIGHT_SUN) << beside;
        EXPECT_EQ(map.night(beside), 0) << beside;
    }

    // The same world lit from scratch has the same light.
    LightMap fresh;
    makeSunlitFloor(fresh);
    // The nodes under p still hold sunlight from the first lighting, so the relight must take old
    // light away as well as add new light to match the updated map.
    fresh.setContent(p, CONTENT_STONE);
    fresh.relight({v3s16(0, 0, 0)});
    EXPECT_EQ(nodesOf(block), nodesOf(fresh.getBlockNoCreate(v3s16(0, 0, 0))));

    // The updates add to the map they are given. Without clearing, the entry left by the placement
    // would satisfy the next check whatever the removal reported.
    modified.clear();
    map.removeNodeAndUpdate(p, modified);
    EXPECT_EQ(keysOf(modified), std::vector<v3s16>{v3s16(0, 0, 0)});
    EXPECT_EQ(nodesOf(block), before) << "every node is as it was before the stone";
    EXPECT_TRUE(block->getDayNightDiff()) << "sunlit air over stone";
}

TEST(Lighting, TorchInClosedRoomLightsBothBanksAndLeavesNothing) {
    LightMap map;
    makeClosedRoom(map);
    MapBlock *block = map.getBlockNoCreate(v3s16(0, 0, 0));
    const std::vector<MapNode> dark = nodesOf(block);
    // param holds the light of both banks, so zero here means dark by day and by night.
    for (const MapNode &n : dark)
        ASSERT_EQ(n.param, 0);

    const v3s16 torch(7, 7, 7);
    std::map<v3s16, MapBlock *> modified;
    map.addNodeAndUpdate(torch, MapNode(CONTENT_TORCH), modified);
    EXPECT_EQ(keysOf(modified), std::vector<v3s16>{v3s16(0, 0, 0)});
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            for (s16 y = 0; y < 16; y++) {
                v3s16 p(x, y, z);
                bool room = x >= 2 && x <= 12 && y >= 2 && y <= 12 && z >= 2 && z <= 12;
                // Light loses one level per step through a node face, and nothing stands in the
                // room, so the distance is the sum of the axis differences. With LIGHT_MAX at 14,
                // the torch's own node has 14, (12,12,10) is 5 + 5 + 3 = 13 steps away and has 1,
                // and the corner (12,12,12) at 15 steps has 0.
                int steps = std::abs(x - 7) + std::abs(y - 7) + std::abs(z - 7);
                u8 expected = room && steps < LIGHT_MAX ? (u8)(LIGHT_MAX - steps) : 0;
                ASSERT_EQ(map.day(p), expected) << p;
                ASSERT_EQ(map.night(p), expected) << p;
            }
    // The torch lights both banks equally, so no node differs between day and night.
    EXPECT_FALSE(block->getDayNightDiff());

    // A relight of the whole block keeps the torch's light.
    const std::vector<MapNode> lit = nodesOf(block);
    map.relight({v3s16(0, 0, 0)});
    EXPECT_EQ(nodesOf(block), lit);

    modified.clear();
    map.removeNodeAndUpdate(torch, modified);
    EXPECT_EQ(keysOf(modified), std::vector<v3s16>{v3s16(0, 0, 0)});
    EXPECT_EQ(nodesOf(block), dark);
}

TEST(Lighting, TorchLightCrossesIntoNeighbourBlocksAndSkipsDummies) {
    LightMap map;
    map.makeBlock(v3s16(0, 0, 0), CONTENT_STONE)->setIsUnderground(true);
    map.makeBlock(v3s16(0, 0, 1), CONTENT_STONE)->setIsUnderground(true);
    // The dummy holds no nodes to light. The tunnel runs at x 15, the last layer of its block, so
    // from z 10 to 15 every tunnel node touches the dummy and the flood has to step past it.
    map.emergeSector(v2s16(1, 0))->insertBlock(new MapBlock(&map, v3s16(1, 0, 0), true));
    // A tunnel along Z through both blocks, ending at the dummy's face.
    for (s16 z = 10; z < 20; z++)
        map.setContent(v3s16(15, 5, z), CONTENT_AIR);
    map.relight({v3s16(0, 0, 0), v3s16(0, 0, 1)});

    std::map<v3s16, MapBlock *> modified;
    map.addNodeAndUpdate(v3s16(15, 5, 12), MapNode(CONTENT_TORCH), modified);
    EXPECT_EQ(keysOf(modified), (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 0, 1)}));
    // The torch at z 12 has 14, so z 16, across the block face, is 4 steps away with 10, z 19 has
    // 14 - 7 = 7, and z 10 on the other side has 14 - 2 = 12.
    EXPECT_EQ(map.night(v3s16(15, 5, 16)), 10);
    EXPECT_EQ(map.night(v3s16(15, 5, 19)), 7);
    EXPECT_EQ(map.day(v3s16(15, 5, 10)), 12);
}

TEST(Lighting, PlacingOnGrassMakesMudExceptATorch) {
    const struct {
        u8 placed, below, after;
    } cases[] = {
        {CONTENT_STONE, CONTENT_GRASS, CONTENT_MUD},
        {CONTENT_WOOD, CONTENT_GRASS_FOOTSTEPS, CONTENT_MUD},
        {CONTENT_TORCH, CONTENT_GRASS, CONTENT_GRASS},
        {CONTENT_STONE, CONTENT_STONE, CONTENT_STONE},
    };
    // The node below changes only if it is one of the two grass kinds and the placed node is not a
    // torch. The last row shows that other ground is left alone.
    for (const auto &c : cases) {
        LightMap map;
        map.makeBlock(v3s16(0, 0, 0));
        map.setContent(v3s16(5, 5, 5), c.below);
        map.relight({v3s16(0, 0, 0)});
        std::map<v3s16, MapBlock *> modified;
        map.addNodeAndUpdate(v3s16(5, 6, 5), MapNode(c.placed), modified);
        EXPECT_EQ(map.getNode(v3s16(5, 5, 5)).d, c.after) << (int)c.placed << " on " << (int)c.below;
        EXPECT_EQ(map.getNode(v3s16(5, 6, 5)).d, c.placed);
    }
}

TEST(Lighting, BrightestNeighbourPrefersTheFirstOfEqualLights) {
    // Lights of the six neighbours in the visiting order: +Z, +Y, +X, -Z, -Y, -X.
    const struct {
        // A later neighbour wins only by being strictly brighter: in {5, 0, 5, ...} +Z beats the
        // equal +X, while in {3, 7, 2, 7, 1, 9} the last one, -X, wins with 9.
        u8 lights[6];
        v3s16 expected;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, {0, 0, 1}},  {{5, 0, 5, 0, 0, 0}, {0, 0, 1}}, {{0, 0, 5, 0, 5, 0}, {1, 0, 0}},
        {{3, 7, 2, 7, 1, 9}, {-1, 0, 0}}, {{0, 4, 0, 0, 0, 4}, {0, 1, 0}},
    };
    const v3s16 dirs[6] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}};
    const v3s16 p(8, 8, 8);
    for (const auto &c : cases) {
        LightMap map;
        map.makeBlock(v3s16(0, 0, 0));
        for (int i = 0; i < 6; i++) {
            MapNode n(CONTENT_AIR);
            // Only the night bank is set, so the day query on the same nodes sees six equal zeros
            // and must fall back to the first direction.
            n.setLight(LIGHTBANK_NIGHT, c.lights[i]);
            map.setNode(p + dirs[i], n);
        }
        EXPECT_EQ(map.getBrightestNeighbour(LIGHTBANK_NIGHT, p), p + c.expected) << c.expected;
        EXPECT_EQ(map.getBrightestNeighbour(LIGHTBANK_DAY, p), p + dirs[0]) << "all dark: the first";
    }

    LightMap edge;
    edge.makeBlock(v3s16(0, 0, 0));
    // The low four bits of param are day light and the high four are night light, so 0x09 is 9 by
    // day and 0 by night. That is why the two queries below give different answers.
    MapNode bright(CONTENT_AIR, 0x09);
    edge.setNode(v3s16(1, 0, 0), bright);
    // Neighbours in missing blocks are skipped; the first readable one is +Z.
    EXPECT_EQ(edge.getBrightestNeighbour(LIGHTBANK_NIGHT, v3s16(0, 0, 0)), v3s16(0, 0, 1));
    EXPECT_EQ(edge.getBrightestNeighbour(LIGHTBANK_DAY, v3s16(0, 0, 0)), v3s16(1, 0, 0));
    // All six neighbours of this position lie in a missing block, so there is no position to
    // return.
    EXPECT_THROW(edge.getBrightestNeighbour(LIGHTBANK_DAY, v3s16(-5, -5, -5)), InvalidPositionException);
}

TEST(Lighting, UpdateLightingOfOneBlock) {
    LightMap map;
    MapBlock *block = map.makeBlock(v3s16(0, 0, 0));
    EXPECT_EQ(keysOf(map.relight({v3s16(0, 0, 0)})), std::vector<v3s16>{v3s16(0, 0, 0)});
    for (u32 i = 0; i < MapBlock::nodecount; i++) {
        ASSERT_EQ(block->getData()[i].getLight(LIGHTBANK_DAY), LIGHT_SUN) << i;
        ASSERT_EQ(block->getData()[i].getLight(LIGHTBANK_NIGHT), 0) << i;
    }
    // The banks differ in every node here, yet a block of nothing but air does not set the flag.
    // The single stone placed next is enough to set it.
    EXPECT_FALSE(block->getDayNightDiff()) << "only air";

    map.setContent(v3s16(3, 3, 3), CONTENT_STONE);
    map.relight({v3s16(0, 0, 0)});
    EXPECT_TRUE(block->getDayNightDiff());
    EXPECT_EQ(map.day(v3s16(3, 2, 3)), 13) << "shaded by the stone, lit from the side";
    // The value does not fall with depth, since each shaded node has sunlit nodes beside it at its
    // own height.
    EXPECT_EQ(map.day(v3s16(3, 0, 3)), 13);
}

TEST(Lighting, UpdateLightingRelightsTheBlocksBelowThatNoLongerAgree) {
    LightMap map;
    MapBlock *top = map.makeBlock(v3s16(0, 1, 0));
    MapBlock *below = map.makeBlock(v3s16(0, 0, 0));
    map.relight({v3s16(0, 1, 0), v3s16(0, 0, 0)});
    ASSERT_EQ(map.day(v3s16(4, 0, 4)), LIGHT_SUN);

    // Roof the top block without lighting, then relight only the top: the block below follows.
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            map.setContent(v3s16(x, 31, z), CONTENT_STONE);
    std::map<v3s16, MapBlock *> modified = map.relight({v3s16(0, 1, 0)});
    EXPECT_EQ(keysOf(modified), (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(0, 1, 0)}));
    EXPECT_EQ(modified[v3s16(0, 0, 0)], below);
    EXPECT_EQ(modified[v3s16(0, 1, 0)], top);
    // The roof covers the whole 16 by 16 layer and the blocks around are missing, so no light can
    // come in from the side as it does under a single stone.
    EXPECT_EQ(map.day(v3s16(4, 0, 4)), 0);
    EXPECT_EQ(map.day(v3s16(4, 30, 4)), 0);
}

TEST(Lighting, SpreadCountsABrighterNeighbourBlockAsModified) {
    LightMap map;
    map.makeBlock(v3s16(0, 0, 0), CONTENT_STONE);
    map.makeBlock(v3s16(1, 0, 0), CONTENT_STONE);
    map.setContent(v3s16(15, 5, 5), CONTENT_AIR);
    MapNode lit(CONTENT_AIR);
    lit.setLight(LIGHTBANK_DAY, 10);
    // x 16 is the first layer of block (1,0,0). All else around the dark node is stone, so its 9
    // can only be 10 less one step from here.
    map.setNode(v3s16(16, 5, 5), lit);

    std::map<v3s16, MapBlock *> modified;
    map.lightNeighbors(LIGHTBANK_DAY, v3s16(15, 5, 5), modified);
    EXPECT_EQ(map.day(v3s16(15, 5, 5)), 9) << "lit back by its brighter neighbour";
    EXPECT_EQ(keysOf(modified), (std::vector<v3s16>{v3s16(0, 0, 0), v3s16(1, 0, 0)}));
}

TEST(Lighting, PropagateSunlightDownAColumn) {
    LightMap map;
    map.makeBlock(v3s16(0, 0, 0));
    map.makeBlock(v3s16(0, -1, 0));
    map.setContent(v3s16(2, -4, 2), CONTENT_STONE);
    map.setContent(v3s16(3, 9, 3), CONTENT_STONE);
    // ybottom is the lowest y that was lit. Starting on the stone at y 9 gives 10, one above the
    // start, so the checking loop below runs zero times for that case.
    const struct {
        v3s16 start;
        s16 ybottom;
        size_t blocks;
    } cases[] = {
        {{2, 10, 2}, -3, 2}, // down to the stone in the lower block
        {{3, 9, 3}, 10, 0},  // starts at stone: nothing lit
        {{4, 5, 4}, -16, 2}, // down to the missing block
    };
    for (const auto &c : cases) {
        std::map<v3s16, MapBlock *> modified;
        EXPECT_EQ(map.propagateSunlight(c.start, modified), c.ybottom) << c.start;
        EXPECT_EQ(modified.size(), c.blocks) << c.start;
        for (s16 y = c.ybottom; y <= c.start.Y; y++)
            EXPECT_EQ(map.day(v3s16(c.start.X, y, c.start.Z)), LIGHT_SUN) << c.start << " " << y;
    }
}

TEST(Lighting, ChangesNeedTheNodesBlock) {
    LightMap map;
    map.makeBlock(v3s16(0, 0, 0));
    // y 15 is the top layer of the only block, so the node above it at y 16 belongs to a missing
    // block.
    map.setContent(v3s16(4, 15, 4), CONTENT_GRASS);
    std::map<v3s16, MapBlock *> modified;
    EXPECT_THROW(map.removeNodeAndUpdate(v3s16(4, 16, 4), modified), InvalidPositionException);
    EXPECT_THROW(map.addNodeAndUpdate(v3s16(4, 16, 4), MapNode(CONTENT_STONE), modified),
                 InvalidPositionException);
    EXPECT_EQ(map.getNode(v3s16(4, 15, 4)).d, CONTENT_MUD) << "the grass below turned before the failure";
    // An empty map after a throw does not mean that no node changed: the mud at y 15 is not
    // recorded here.
    EXPECT_TRUE(modified.empty());
}

TEST(LightingDeathTest, BadBankAsserts) {
    LightMap map;
    map.makeBlock(v3s16(0, 0, 0));
    // EXPECT_DEATH runs its statement in a child process, so the failed assertion ends the child
    // and the test itself goes on.
    std::map<v3s16, MapBlock *> a_blocks{{v3s16(0, 0, 0), map.getBlockNoCreate(v3s16(0, 0, 0))}}, modified;
    EXPECT_DEATH(map.updateLighting((LightBank)2, a_blocks, modified), "Assertion '0' failed");
}
