/*
 * Checks a map block of 16x16x16 nodes: access by position, the parent behind it, light, ground
 * level, the day/night flag and the stored format. FakeParent stands in for the surrounding world,
 * and what it knows and answers decides what a block sees beyond its edges. Functions that handle
 * many nodes at once are compared with a plain loop over MapNode's own accessors, which serve as
 * the reference. The format tests write a block to a string and read it back, whole, damaged or
 * under another version. Tests share no state; each builds its own blocks and parent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/compression.h"
#include "world/mapblock.h"

namespace {

// A parent that answers world positions through a function; positions it does not know throw.
struct FakeParent : public NodeContainer {
    // Knows no position until a test replaces it, so a block with a fresh parent sees nothing
    // beyond its own nodes.
    std::function<bool(v3s16)> knows = [](v3s16) { return false; };
    // One node for all known positions: it is what getNode returns everywhere, and setNode
    // overwrites it, so a test can read a forwarded write back from here.
    MapNode answer;
    bool isValidPosition(v3s16 p) override { return knows(p); }
    MapNode getNode(v3s16 p) override {
        if (!knows(p))
            throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
        return answer;
    }
    // The position is not stored with the node. A test that wants it has to catch it in knows,
    // which is called first.
    void setNode(v3s16 p, MapNode &n) override {
        if (!knows(p))
            throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
        answer = n;
    }
    u16 nodeContainerId() const override { return 2; }
};

// The node for value v of 0..65535: every content with every param once over all values, the contents of
// consecutive values far apart (an odd factor permutes the values), so that a node read in place of its
// neighbour shows.
MapNode nodeOfValue(u32 v) {
    // The step from one value to the next adds 55 to the content modulo 256: value 1 gives w =
    // 0x9e37, so content 0x37 and param 0x9e, and value 2 gives w = 0x3c6e, so content 0x6e.
    const u32 w = (v * 40503u) & 0xffff;
    return MapNode((u8)w, (u8)(w >> 8), (u8)(w * 31));
}

// Fills the block with nodes that differ in content, param and pressure, so that a format that
// drops or swaps one of the three is noticed.
void fillTerrain(MapBlock &b) {
    for (s16 z = 0; z < 16; z++)
        for (s16 y = 0; y < 16; y++)
            for (s16 x = 0; x < 16; x++) {
                MapNode n;
                // The ground is 5 to 8 nodes high: at x + z = 0 the nodes 0 to 4 are solid, at x +
                // z = 3 the nodes 0 to 7. The lowest three are stone, the rest mud.
                if (y < 5 + (x + z) % 4)
                    n = MapNode(y < 3 ? CONTENT_STONE : CONTENT_MUD);
                else if (y == 12 && x == 3)
                    n = MapNode(CONTENT_WATER, 0x5a, (u8)z);
                else
                    n = MapNode(CONTENT_AIR, (u8)((y & 0x0f) | ((x & 0x0f) << 4)));
                b.setNode(v3s16(x, y, z), n);
            }
}

// Returns the bytes of this block alone. An exception from serialize passes through to the caller,
// which the tests of bad versions need.
std::string serialized(MapBlock &b, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    b.serialize(os, version);
    return os.str();
}

// Returns the message of the exception that reading ends with, or an empty string when reading
// succeeds. Exceptions not derived from BaseException are not caught and fail the test.
std::string errorOf(MapBlock &b, const std::string &data, u8 version) {
    std::istringstream is(data, std::ios_base::binary);
    try {
        b.deSerialize(is, version);
    } catch (BaseException &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MapBlock, NewBlock) {
    FakeParent parent;
    MapBlock b(&parent, v3s16(1, 1, 1));
    EXPECT_EQ(b.getPosRelative(), v3s16(16, 16, 16));
    EXPECT_EQ(b.getBox().MinEdge, v3s16(16, 16, 16));
    // The box includes its far corner: 16 + 15 = 31, not 32.
    EXPECT_EQ(b.getBox().MaxEdge, v3s16(31, 31, 31));
    EXPECT_TRUE(b.isValidPosition(v3s16(0, 0, 0)));
    EXPECT_TRUE(b.getChangedFlag());
    EXPECT_FALSE(b.getIsUnderground());
    EXPECT_FALSE(b.getDayNightDiff());
    EXPECT_FALSE(b.isDummy());
    EXPECT_EQ(b.nodeContainerId(), 0);
    for (u32 i = 0; i < MapBlock::nodecount; i++) {
        const MapNode &n = b.getData()[i];
        ASSERT_EQ(n, MapNode(CONTENT_AIR, 0, 0)) << i;
    }
}

TEST(MapBlock, NodeIndexOrder) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    MapNode n(CONTENT_MESE);
    b.setNode(v3s16(1, 2, 3), n);
    // The array runs along x first, then y, then z, so (1, 2, 3) is node 801. The stored format
    // and the row masks of the light functions rely on this order.
    EXPECT_EQ(b.getData()[3 * 256 + 2 * 16 + 1].d, CONTENT_MESE);
    EXPECT_EQ(MapBlock::index(v3s16(15, 15, 15)), 4095u);
}

TEST(MapBlock, InBlockAccessOutOfRangeThrows) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    MapNode n;
    // Just past the edge in x on both sides, above in y and below in z. Coordinates are signed, so
    // the lower bound needs its own test.
    for (v3s16 p : {v3s16(-1, 0, 0), v3s16(16, 0, 0), v3s16(0, 16, 0), v3s16(0, 0, -1)}) {
        EXPECT_FALSE(b.isValidPosition(p)) << p;
        EXPECT_THROW(b.getNode(p), InvalidPositionException) << p;
        EXPECT_THROW(b.setNode(p, n), InvalidPositionException) << p;
    }
}

TEST(MapBlock, ParentAccess) {
    FakeParent parent;
    MapBlock b(&parent, v3s16(0, 0, 0));
    const struct {
        v3s16 p;
        bool inside;
    } cases[] = {
        {{0, 0, 0}, true},     {{15, 15, 15}, true},     {{-1, 0, 0}, false},
        {{15, 15, 16}, false}, {{-121, 2341, 0}, false},
    };
    // The parent knows nothing yet, so a position is valid exactly when the block itself holds it.
    for (const auto &c : cases)
        EXPECT_EQ(b.isValidPositionParent(c.p), c.inside) << c.p;
    EXPECT_THROW(b.getNodeParent(v3s16(0, 0, -1)), InvalidPositionException);
    // The NoEx variant gives a node of unknown content where getNodeParent throws.
    EXPECT_EQ(b.getNodeParentNoEx(v3s16(0, 0, -1)), MapNode(CONTENT_UNKNOWN, 0, 0));

    parent.knows = [](v3s16) { return true; };
    parent.answer = MapNode(5);
    for (const auto &c : cases)
        EXPECT_TRUE(b.isValidPositionParent(c.p)) << c.p;
    EXPECT_EQ(b.getNodeParent(v3s16(0, 0, -1)).d, 5);
    // Positions inside the block are answered from its own nodes even when the parent knows them
    // too; otherwise this would read 5.
    EXPECT_EQ(b.getNodeParent(v3s16(0, 0, 0)).d, CONTENT_AIR);

    // A dummy reads nothing, not even through its parent.
    MapBlock dummy(&parent, v3s16(0, 0, 0), true);
    EXPECT_EQ(dummy.getNodeParentNoEx(v3s16(0, 0, 0)).d, CONTENT_UNKNOWN);
}

TEST(MapBlock, SetNodeParentForwardsOutside) {
    FakeParent parent;
    v3s16 seen;
    // Records the world position the block asks for, since FakeParent keeps only the node.
    parent.knows = [&](v3s16 p) {
        seen = p;
        return true;
    };
    MapBlock b(&parent, v3s16(2, -1, 0));
    MapNode n(CONTENT_WOOD);
    b.setNodeParent(v3s16(16, 0, 0), n);
    // Block (2, -1, 0) starts at node (32, -16, 0), so x = 16 in the block is x = 48 in the world.
    // The negative block coordinate shows that the sign is kept.
    EXPECT_EQ(seen, v3s16(48, -16, 0));
    EXPECT_EQ(parent.answer.d, CONTENT_WOOD);
}

TEST(MapBlock, DummyAndUnDummify) {
    MapBlock b(nullptr, v3s16(0, 0, 0), true);
    EXPECT_TRUE(b.isDummy());
    EXPECT_FALSE(b.isValidPosition(v3s16(0, 0, 0)));
    EXPECT_THROW(b.getNode(v3s16(0, 0, 0)), InvalidPositionException);
    // Without nodes the ground level is -3, the same answer as for a column outside the block.
    EXPECT_EQ(b.getGroundLevel(v2s16(0, 0)), -3);
    std::ostringstream os;
    // Caught by hand instead of with EXPECT_THROW because the message is compared as well;
    // ADD_FAILURE covers the case that nothing is thrown.
    try {
        b.serialize(os, 11);
        ADD_FAILURE();
    } catch (SerializationError &e) {
        EXPECT_STREQ(e.what(), "ERROR: Not writing dummy block.");
    }
    // A block starts out changed, so the flag has to be cleared first to show that unDummify sets
    // it.
    b.resetChangedFlag();
    b.unDummify();
    EXPECT_FALSE(b.isDummy());
    EXPECT_TRUE(b.getChangedFlag());
    EXPECT_EQ(b.getNode(v3s16(15, 15, 15)), MapNode());
}

TEST(MapBlockDeathTest, UnDummifyRealBlockAsserts) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    // The pattern has to match the asserted expression in the output of the dying process. The
    // parentheses are escaped because they would form a group in a regular expression.
    EXPECT_DEATH(b.unDummify(), "isDummy\\(\\)");
}

TEST(MapBlock, SunlightUnderOpaqueNode) {
    FakeParent parent;
    parent.knows = [](v3s16) { return true; };
    // Sunlit air on all sides: the block gets its sunlight from the nodes above it and also has
    // sunlit nodes beneath.
    parent.answer = MapNode(CONTENT_AIR, LIGHT_SUN);
    MapBlock b(&parent, v3s16(0, 0, 0));
    MapNode stone(CONTENT_STONE);
    b.setNode(v3s16(1, 2, 0), stone);

    std::map<v3s16, bool> sources;
    // The result is false here, where the column under the stone is dark at the bottom while the
    // parent's node right below it holds sunlight.
    EXPECT_FALSE(b.propagateSunlight(sources));
    // The two nodes under the stone keep the 0 they started with although their neighbours are
    // sunlit: this step goes straight down and does not spread light sideways.
    const struct {
        v3s16 p;
        u8 light;
    } cases[] = {{{1, 4, 0}, 15}, {{1, 3, 0}, 15}, {{1, 2, 0}, 0},
                 {{1, 1, 0}, 0},  {{1, 0, 0}, 0},  {{1, 2, 3}, 15}};
    for (const auto &c : cases)
        EXPECT_EQ(b.getNode(c.p).getLight(LIGHTBANK_DAY), c.light) << c.p;
    // Sunlit nodes are entered as sources, the places from which light can be spread later; shaded
    // ones are not.
    EXPECT_EQ(sources.count(v3s16(1, 3, 0)), 1u);
    EXPECT_EQ(sources.count(v3s16(1, 1, 0)), 0u);
    EXPECT_EQ(sources.size(), 4096u - 16u + 13u); // column (1, *, 0) is sunlit from 15 down to 3

    MapNode n = b.getNode(v3s16(1, 2, 0));
    // The light on the stone's face towards dir, taken from the neighbour on that side. A ratio of
    // 1000 is full day, 0 full night.
    auto face = [&](v3s16 dir, u32 ratio) {
        return MapBlock::getFaceLight(ratio, n, b.getNodeParent(v3s16(1, 2, 0) + dir), dir);
    };
    // The same 15 in the neighbour gives 15 on the top face but 13 on the side face below, which
    // matches one step of diminish_light.
    EXPECT_EQ(face(v3s16(0, 1, 0), 1000), 15);
    EXPECT_EQ(face(v3s16(0, -1, 0), 1000), 0);
    EXPECT_EQ(face(v3s16(0, -1, 0), 0), 0);
    EXPECT_EQ(face(v3s16(0, 0, 1), 1000), 13);
}

TEST(MapBlock, SunlightUndergroundBlockStaysDark) {
    FakeParent parent;
    parent.knows = [](v3s16) { return true; };
    // The nodes above answer with light 7, which is not sunlight, so none enters the block from
    // the top.
    parent.answer = MapNode(CONTENT_AIR, 7);
    MapBlock b(&parent, v3s16(0, 0, 0));
    MapNode stone(CONTENT_STONE);
    b.setNode(v3s16(1, 2, 0), stone);
    b.setIsUnderground(true);
    MapNode lit(CONTENT_AIR, 9);
    // Given light beforehand to show that old day light in an open column is cleared, not merely
    // left unlit.
    b.setNode(v3s16(1, 2, 3), lit);

    std::map<v3s16, bool> sources;
    // True here: no column brings sunlight to the bottom, and the node below holds none either.
    EXPECT_TRUE(b.propagateSunlight(sources));
    EXPECT_EQ(b.getNode(v3s16(1, 2, 3)).getLight(LIGHTBANK_DAY), 0);
    EXPECT_TRUE(sources.empty());
}

TEST(MapBlock, SunlightWithOnlyTheRowBelowKnown) {
    FakeParent parent;
    // The row above is unknown. The block is not marked as underground, so its columns count as
    // open to the sky and are sunlit down to y = 0.
    parent.knows = [](v3s16 p) { return p.Y == -1; };
    parent.answer = MapNode(CONTENT_AIR, 7);
    MapBlock b(&parent, v3s16(0, 0, 0));
    std::map<v3s16, bool> sources;
    // False because the bottom nodes are sunlit while the known node beneath them has light 7.
    EXPECT_FALSE(b.propagateSunlight(sources));
    EXPECT_EQ(b.getNode(v3s16(0, 0, 0)).getLight(LIGHTBANK_DAY), 15);
}

TEST(MapBlock, SunlightStopsAtWater) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    // Light passes water but sunlight does not, so the column below it goes dark instead of ending
    // there. Param 0x0c is day light 12, which makes it visible which nodes are cleared.
    MapNode water(CONTENT_WATER, 0x0c);
    MapNode lit_air(CONTENT_AIR, 0x0c);
    MapNode stone(CONTENT_STONE);
    b.setNode(v3s16(0, 10, 0), water);
    b.setNode(v3s16(0, 9, 0), lit_air);
    b.setNode(v3s16(0, 8, 0), stone);
    b.setNode(v3s16(0, 7, 0), lit_air);
    std::map<v3s16, bool> sources;
    b.propagateSunlight(sources);
    EXPECT_EQ(b.getNode(v3s16(0, 11, 0)).getLight(LIGHTBANK_DAY), 15);
    EXPECT_EQ(b.getNode(v3s16(0, 10, 0)).getLight(LIGHTBANK_DAY), 0);
    EXPECT_EQ(b.getNode(v3s16(0, 9, 0)).getLight(LIGHTBANK_DAY), 0);
    // The walk down ends at the stone at y = 8, so old light below an opaque node survives.
    // Whoever needs it gone has to clear it separately.
    EXPECT_EQ(b.getNode(v3s16(0, 7, 0)).getLight(LIGHTBANK_DAY), 12) << "left alone under opaque node";
}

// Every content and param, in every place of a row of 16 nodes, in a row of the array and in a column
// (step 16), for both banks: each bit as the node's own light says.
TEST(MapBlock, LightBitsOfSixteenNodesAsEachNodeSays) {
    // Room for both layouts: with step 16 the last of the 16 nodes sits at index 240.
    std::vector<MapNode> nodes(16 * 16);
    for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT})
        for (u32 step : {1u, 16u})
            for (u32 turn = 0; turn < 16; turn++) // node k holds value base + (k + turn) % 16
                for (u32 base = 0; base < 65536; base += 16) {
                    MapBlock::LightBits want{0, 0, 0, 0};
                    for (u32 k = 0; k < 16; k++) {
                        const MapNode n = nodeOfValue(base + (k + turn) % 16);
                        nodes[k * step] = n;
                        const u8 light = n.getLight(bank);
                        // A node has enough when a neighbour cannot make it brighter: light does
                        // not enter it, or it already has LIGHT_MAX - 1 = 13, the most that
                        // diminish_light gives.
                        want.enough |= (u16)((!n.lightPropagates() || light >= LIGHT_MAX - 1) << k);
                        want.passes |= (u16)(n.lightPropagates() << k);
                        want.sunlit |= (u16)((n.lightPropagates() && light == LIGHT_SUN) << k);
                        want.lit |= (u16)((light != 0) << k);
                    }
                    const MapBlock::LightBits got = MapBlock::lightBitsOf16(nodes.data(), step, bank);
                    // The loops compare 262144 rows, so the test stops at the first difference
                    // instead of reporting each one.
                    if (got.enough != want.enough || got.passes != want.passes || got.sunlit != want.sunlit ||
                        got.lit != want.lit) {
                        ADD_FAILURE() << "bank " << bank << ", step " << step << ", values from " << base
                                      << " turned by " << turn << ": enough " << got.enough << " for "
                                      << want.enough << ", passes " << got.passes << " for " << want.passes
                                      << ", sunlit " << got.sunlit << " for " << want.sunlit << ", lit "
                                      << got.lit << " for " << want.lit;
                        return;
                    }
                }
}

// One node of every content and param in every place of 16 nodes that are dark in the bank (air lit only
// in the other bank, stone): the cheap test is false exactly when that node holds no light of the bank
// and is no torch, so never when the node is lit. The same for a row among the rows of a block.
TEST(MapBlock, MayBeLitIsFalseOnlyWithoutLightOrTorch) {
    std::vector<MapNode> nodes(16 * 16);
    for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
        // The half of the param that belongs to the bank: day in the low four bits, night in the
        // high four.
        const u8 bank_bits = bank == LIGHTBANK_DAY ? 0x0f : 0xf0;
        // For the day bank this air has param 0xf0, full night light and no day light. A test that
        // looked at the whole param would take it for lit.
        const MapNode other_lit(CONTENT_AIR, (u8)~bank_bits), stone(CONTENT_STONE);
        for (u32 step : {1u, 16u})
            for (u32 k = 0; k < 16; k++)
                for (u32 v = 0; v < 65536; v += 7) {
                    // All 16 places are set again on each turn, because the node under test
                    // replaced one of them. The step of 7 in the values is odd, so each content
                    // and each param still turns up.
                    for (u32 j = 0; j < 16; j++)
                        nodes[j * step] = j % 2 == 0 ? other_lit : stone;
                    const MapNode n((u8)v, (u8)(v >> 8));
                    nodes[k * step] = n;
                    const bool may = MapBlock::mayBeLit16(nodes.data(), step, bank);
                    // The raw param is looked at, so stone with param 0x0f counts as maybe lit
                    // although its light is 0. Such a false alarm only costs time; the opposite
                    // error would lose light.
                    ASSERT_EQ(may, (n.param & bank_bits) != 0 || n.d == CONTENT_TORCH)
                        << "bank " << bank << ", step " << step << ", node " << k << ", value " << v;
                    ASSERT_TRUE(may || MapBlock::lightBitsOf16(nodes.data(), step, bank).lit == 0);
                }
        MapBlock block(nullptr, v3s16(0, 0, 0));
        for (u32 i = 0; i < MapBlock::nodecount; i++)
            block.getData()[i] = i % 3 == 0 ? stone : other_lit;
        // Bit y of rows[z] asks for the row at that y and z.
        u16 rows[16] = {};
        for (u32 z = 0; z < 16; z++)
            rows[z] = 0xffff;
        EXPECT_FALSE(MapBlock::mayBeLitRows(block.getData(), rows, bank));
        block.getData()[MapBlock::index(v3s16(5, 9, 12))] = MapNode(CONTENT_TORCH);
        EXPECT_TRUE(MapBlock::mayBeLitRows(block.getData(), rows, bank));
        // The torch at (5, 9, 12) lies in row y = 9 of layer z = 12, so clearing that single bit
        // takes it out of the search.
        rows[12] = (u16)~(1u << 9);
        EXPECT_FALSE(MapBlock::mayBeLitRows(block.getData(), rows, bank))
            << "the torch's row is not asked for";
    }
}

// Every content and param in every place of a row: the lights read 16 at a time are getLight's, and the
// nodes light passes are reported where they are.
TEST(MapBlock, LightsOfARowAreThoseOfItsNodes) {
    for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT})
        for (u32 first = 0; first < 65536; first += 13) {
            MapNode row[16];
            // The values in a row lie 4099 apart, so the 16 nodes are mixed and a light read from
            // the wrong place is likely to differ.
            for (u32 k = 0; k < 16; k++)
                row[k] = nodeOfValue((first + k * 4099) % 65536);
            u8 lights[16];
            // The lights go into the array, one byte per node, while the return value has bit k
            // set when light passes node k.
            const u16 passes = MapBlock::lightsOf16(row, bank, lights);
            for (u32 k = 0; k < 16; k++)
                if (lights[k] != row[k].getLight(bank) || ((passes >> k) & 1) != row[k].lightPropagates()) {
                    ADD_FAILURE() << "bank " << bank << ", content " << (int)row[k].d << ", param "
                                  << (int)row[k].param << ": light " << (int)lights[k] << ", passes "
                                  << ((passes >> k) & 1);
                    return;
                }
        }
}

// Every content and param in every place of a row: the bank's light goes from the nodes light passes and
// nothing else changes; the torches and the nodes light passes are reported where they are.
TEST(MapBlock, ClearLightClearsTheBankOfNodesLightPasses) {
    for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT})
        for (u32 turn = 0; turn < 16; turn++) // node i holds value first + (i + turn) % 65536
            for (u32 first = 0; first < 65536; first += MapBlock::nodecount) {
                MapBlock block(nullptr, v3s16(0, 0, 0));
                std::vector<MapNode> before(MapBlock::nodecount);
                for (u32 i = 0; i < MapBlock::nodecount; i++) {
                    // Keeps a copy, since clearLight changes the nodes in place.
                    before[i] = block.getData()[i] = nodeOfValue((first + i + turn) % 65536);
                }
                // The two masks are prepared differently: torches is handed over zeroed, passes
                // full of stray bits. The test therefore requires overwriting for passes only.
                u16 torches[16][16] = {}, passes[16][16];
                memset(passes, 0xa5, sizeof passes); // whatever was there is overwritten
                block.clearLight(bank, torches, passes);
                for (u32 i = 0; i < MapBlock::nodecount; i++) {
                    MapNode want = before[i];
                    // setLight does nothing to a node that light does not pass, so stone keeps its
                    // param here, as clearLight must leave it.
                    want.setLight(bank, 0);
                    const MapNode &got = block.getData()[i];
                    // Splits the index into z, y and x: node 801 is bit 1 of torches[3][2].
                    const bool torch = (torches[i / 256][i / 16 % 16] >> (i % 16)) & 1;
                    const bool passing = (passes[i / 256][i / 16 % 16] >> (i % 16)) & 1;
                    if (got != want || torch != (want.d == CONTENT_TORCH) || passing != want.lightPropagates()) {
                        ADD_FAILURE()
                            << "bank " << bank << ", node " << i << ": content " << (int)got.d << ", param "
                            << (int)got.param << " for " << (int)want.param << ", pressure "
                            << (int)got.pressure << " for " << (int)want.pressure << ", torch " << torch
                            << ", passes " << passing;
                        return;
                    }
                }
            }
}

TEST(MapBlock, GroundLevel) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    MapNode stone(CONTENT_STONE), tree(CONTENT_TREE), mud(CONTENT_MUD);
    b.setNode(v3s16(0, 15, 0), stone);
    b.setNode(v3s16(2, 7, 3), mud);
    b.setNode(v3s16(2, 9, 3), tree); // not ground
    // Columns are given as x and z. The level is the y of the highest ground node, -1 if there is
    // none, -2 if the topmost node itself is ground, so the surface may lie higher up, and -3
    // outside the block. The tree at y = 9 is passed over and the mud at 7 found.
    const struct {
        v2s16 p;
        s16 level;
    } cases[] = {{{0, 0}, -2}, {{1, 1}, -1}, {{2, 3}, 7}, {{16, 0}, -3}, {{0, -1}, -3}};
    for (const auto &c : cases)
        EXPECT_EQ(b.getGroundLevel(c.p), c.level) << c.p;
}

TEST(MapBlock, DayNightDiff) {
    MapBlock b(nullptr, v3s16(0, 0, 0));
    // Day light 15, night light 0.
    MapNode differing(CONTENT_AIR, 0x0f);
    b.setNode(v3s16(4, 4, 4), differing);
    // setNode does not refresh the flag in this test's use of it; each change is followed by an
    // update before the flag is read.
    b.updateDayNightDiff();
    EXPECT_FALSE(b.getDayNightDiff()) << "all air";
    MapNode stone(CONTENT_STONE);
    // A single node that is not air is enough for the differing light elsewhere in the block to
    // count.
    b.setNode(v3s16(0, 9, 15), stone);
    b.updateDayNightDiff();
    EXPECT_TRUE(b.getDayNightDiff());
    MapNode same(CONTENT_AIR, 0x77);
    b.setNode(v3s16(4, 4, 4), same);
    b.updateDayNightDiff();
    EXPECT_FALSE(b.getDayNightDiff());
}

// One node of every content and param in a block of dark air and in one of stone, each at another place:
// the flag as that node's day and night light (and, among air, its content) say.
TEST(MapBlock, DayNightDiffOfEveryNode) {
    MapBlock air(nullptr, v3s16(0, 0, 0)), stone(nullptr, v3s16(0, 0, 0));
    for (u32 i = 0; i < MapBlock::nodecount; i++)
        stone.getData()[i] = MapNode(CONTENT_STONE);
    for (u32 v = 0; v < 65536; v++) {
        const MapNode n = nodeOfValue(v);
        // The factor is odd, so 4096 consecutive values visit each place of the block once.
        const u32 at = (v * 7) % MapBlock::nodecount;
        const bool differs = n.getLight(LIGHTBANK_DAY) != n.getLight(LIGHTBANK_NIGHT);
        air.getData()[at] = n;
        stone.getData()[at] = n;
        air.updateDayNightDiff();
        stone.updateDayNightDiff();
        // Puts the plain node back so that the next value is again the sole exception. The flag
        // keeps the result of the update above.
        air.getData()[at] = MapNode(CONTENT_AIR);
        stone.getData()[at] = MapNode(CONTENT_STONE);
        // Among stone, differing air sets the flag; among air it does not, since the block is then
        // all air. Water with unequal day and night light sets it in both.
        if (air.getDayNightDiff() != (differs && n.d != CONTENT_AIR) || stone.getDayNightDiff() != differs) {
            ADD_FAILURE() << "content " << (int)n.d << ", param " << (int)n.param << " at " << at << ": "
                          << air.getDayNightDiff() << " among air, " << stone.getDayNightDiff()
                          << " among stone";
            return;
        }
    }
}

TEST(MapBlock, RoundTripEveryVersion) {
    for (u8 v = 2; v <= 11; v++) {
        SCOPED_TRACE(int(v));
        MapBlock a(nullptr, v3s16(0, 0, 0));
        fillTerrain(a);
        a.setIsUnderground(true);
        a.updateDayNightDiff();
        // Without a set flag at this point the check for version 11 below would prove nothing.
        ASSERT_TRUE(a.getDayNightDiff());
        std::string data = serialized(a, v);
        EXPECT_TRUE(a.getChangedFlag()) << "writing changes nothing";

        MapBlock b(nullptr, v3s16(0, 0, 0));
        // More data may follow a block in the same stream, so the reader has to stop exactly at
        // its end, also when it decompresses.
        std::istringstream is(data + "tail", std::ios_base::binary);
        b.deSerialize(is, v);
        std::string rest;
        is >> rest;
        EXPECT_EQ(rest, "tail") << "nothing read past the block data";
        EXPECT_TRUE(b.getIsUnderground());
        // Reading an older version does not work the flag out from the nodes, even though they
        // differ in light; that takes a call of updateDayNightDiff.
        EXPECT_EQ(b.getDayNightDiff(), v == 11) << "only version 11 stores the flag";
        for (u32 i = 0; i < MapBlock::nodecount; i++) {
            const MapNode &x = a.getData()[i], &y = b.getData()[i];
            ASSERT_EQ(x.d, y.d) << i;
            ASSERT_EQ(x.param, y.param) << i;
            ASSERT_EQ(y.pressure, v >= 10 ? x.pressure : 0) << i;
        }
    }
}

TEST(MapBlock, UncompressedLayout) {
    MapBlock a(nullptr, v3s16(0, 0, 0));
    MapNode n(CONTENT_MESE, 0x21, 7);
    a.setNode(v3s16(1, 0, 0), n);
    std::string data = serialized(a, 2);
    // One byte of flags and two bytes for each of the 4096 nodes. Content and param alternate, so
    // node 1 starts at byte 3, and its pressure of 7 is not written.
    ASSERT_EQ(data.size(), 8193u);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ((u8)data[1], CONTENT_AIR);
    EXPECT_EQ((u8)data[3], CONTENT_MESE);
    EXPECT_EQ((u8)data[4], 0x21);
}

TEST(MapBlock, Version11Layout) {
    MapBlock a(nullptr, v3s16(0, 0, 0));
    fillTerrain(a);
    a.setIsUnderground(true);
    a.updateDayNightDiff();
    std::string data = serialized(a, 11);
    // Both flags are set, which gives two bits in the first byte.
    EXPECT_EQ((u8)data[0], 0x03);

    // The flag byte stands before the compressed data and has to be skipped.
    std::istringstream is(data.substr(1), std::ios_base::binary);
    std::ostringstream raw(std::ios_base::binary);
    decompress(is, raw, 11);
    std::string s = raw.str();
    // Three bytes per node, but not side by side: first the contents of all nodes, then the
    // params, then the pressures.
    ASSERT_EQ(s.size(), 12288u);
    for (u32 i = 0; i < MapBlock::nodecount; i++) {
        const MapNode &n = a.getData()[i];
        ASSERT_EQ((u8)s[i], n.d);
        ASSERT_EQ((u8)s[4096 + i], n.param);
        ASSERT_EQ((u8)s[8192 + i], n.pressure);
    }

    MapBlock plain(nullptr, v3s16(0, 0, 0));
    EXPECT_EQ((u8)serialized(plain, 11)[0], 0x00);
}

TEST(MapBlock, BadData) {
    // Builds a compressed stream of n equal bytes; the version handed to compress picks the
    // method, so 11 here and 9 below give different ones.
    auto zlib = [](size_t n) {
        std::ostringstream os(std::ios_base::binary);
        std::string raw(n, 'x');
        compress(SharedBuffer<u8>((const u8 *)raw.data(), (u32)n), os, 11);
        return os.str();
    };
    auto rle = [](size_t n) {
        std::ostringstream os(std::ios_base::binary);
        std::string raw(n, 'x');
        compress(SharedBuffer<u8>((const u8 *)raw.data(), (u32)n), os, 9);
        return os.str();
    };
    MapBlock a(nullptr, v3s16(0, 0, 0));
    const std::string v2 = serialized(a, 2);
    const std::string v11 = serialized(a, 11);
    // The lengths lie just beside the right ones: 8192 for 8193 bytes, 12287 and 12289 for 12288,
    // 4095 for 4096. Version 9 needs two streams of 4096 bytes and version 10 a third for the
    // pressure, so two are too few there. The leading zero byte is given with its length, as a
    // string made from the literal alone would be empty.
    const struct {
        std::string data;
        u8 version;
        const char *error;
    } cases[] = {
        {v2.substr(0, 100), 2, "MapBlock::deSerialize: no enough input data"},
        {v2.substr(0, 8192), 6, "MapBlock::deSerialize: no enough input data"},
        {"", 3, "MapBlock::deSerialize: no enough input data"},
        {"", 11, "MapBlock::deSerialize: no enough input data"},
        {std::string("\0", 1) + zlib(12287), 11, "MapBlock::deSerialize: invalid format"},
        {std::string("\0", 1) + zlib(12289), 11, "MapBlock::deSerialize: invalid format"},
        {std::string("\0", 1) + zlib(1000000), 11, "MapBlock::deSerialize: invalid format"},
        {v11.substr(0, 1), 11, "MapBlock::deSerialize: invalid format"},
        {v11.substr(0, v11.size() / 2), 11, "MapBlock::deSerialize: invalid format"},
        {std::string("\0", 1) + rle(4095) + rle(4096), 9, "MapBlock::deSerialize: invalid format"},
        {std::string("\0", 1) + rle(4096) + rle(70000), 9, "MapBlock::deSerialize: invalid format"},
        {std::string("\0", 1) + rle(4096), 9, "decompress: stream ended halfway"},
        {std::string("\0", 1) + rle(4096) + rle(4096), 10, "decompress: stream ended halfway"},
        {v2, 1, "ERROR: MapBlock format not supported"},
        {v2, 12, "ERROR: MapBlock format not supported"},
    };
    for (const auto &c : cases) {
        // A new block for each case, so that nothing left by a failed read affects the next one.
        MapBlock b(nullptr, v3s16(0, 0, 0));
        EXPECT_EQ(errorOf(b, c.data, c.version), c.error)
            << "version " << int(c.version) << ", " << c.data.size() << " bytes";
    }
    std::ostringstream os;
    EXPECT_THROW(a.serialize(os, 1), VersionMismatchException);
    EXPECT_THROW(a.serialize(os, 12), VersionMismatchException);
}

TEST(MapBlock, DummyTakesNodesOnlyFromCompleteData) {
    MapBlock a(nullptr, v3s16(0, 0, 0));
    fillTerrain(a);
    std::string data = serialized(a, 11);

    MapBlock d(nullptr, v3s16(0, 0, 0), true);
    // A failed read must leave the dummy as it was, and the same object then has to accept the
    // complete data.
    EXPECT_NE(errorOf(d, data.substr(0, data.size() / 2), 11), "");
    EXPECT_TRUE(d.isDummy());
    EXPECT_EQ(errorOf(d, data, 11), "");
    ASSERT_FALSE(d.isDummy());
    EXPECT_EQ(d.getNode(v3s16(0, 0, 0)), a.getNode(v3s16(0, 0, 0)));
}
