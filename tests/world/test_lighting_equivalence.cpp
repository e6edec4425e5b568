// The map's lighting against its frozen reference (test_lighting_equivalence_reference.h): random scenes of
// terrain with caves, water, torches, dummy and missing blocks, and random light left in the nodes, go
// through the same random operations on two identical maps, one lit by the map and one by the reference.
// After every operation both maps must hold the same nodes and block flags, report the same
// modified_blocks and throw the same way. A digest of every result, recorded from the reference, also
// pins the results to what they were when the reference was frozen.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/blankmap.h"
#include "test_lighting_equivalence_reference.h"
#include "world/map.h"

namespace {

// The scene box, in blocks.
const s16 COLUMNS = 2;          // block X and Z in 0..COLUMNS-1
const s16 BOTTOM = -1, TOP = 1; // block Y range

class Rng {
public:
    explicit Rng(u32 seed) : m_gen(seed) {}
    // Uniform in lo..hi (both included); plain modulo, so that the scenes are the same everywhere.
    s32 range(s32 lo, s32 hi) { return lo + (s32)(m_gen() % (u32)(hi - lo + 1)); }
    bool chance(u32 percent) { return m_gen() % 100 < percent; }

private:
    std::mt19937 m_gen;
};

enum BlockKind { BLOCK_MISSING, BLOCK_DUMMY, BLOCK_NODES };

// One random scene, built the same way into any number of maps.
struct Scene {
    explicit Scene(u32 seed) {
        Rng rng(seed);
        for (s16 bz = 0; bz < COLUMNS; bz++)
            for (s16 by = BOTTOM; by <= TOP; by++)
                for (s16 bx = 0; bx < COLUMNS; bx++) {
                    s32 r = rng.range(0, 99);
                    kinds[v3s16(bx, by, bz)] = r < 12 ? BLOCK_MISSING : r < 22 ? BLOCK_DUMMY : BLOCK_NODES;
                    underground[v3s16(bx, by, bz)] = rng.chance(25);
                }
        ground = rng.range(-20, 20);
        amplitude = rng.range(0, 10);
        phase = rng.range(0, 100);
        water_level = rng.chance(40) ? rng.range(-20, 10) : -1000;
        for (int i = rng.range(0, 6); i > 0; i--)
            caves.push_back(
                {v3s16(rng.range(0, 31), rng.range(-16, 31), rng.range(0, 31)), (s16)rng.range(2, 7)});
        for (int i = rng.range(0, 25); i > 0; i--)
            torches.push_back(v3s16(rng.range(0, 31), rng.range(-16, 31), rng.range(0, 31)));
        for (int i = rng.range(0, 15); i > 0; i--)
            misc.push_back(
                {v3s16(rng.range(0, 31), rng.range(-16, 31), rng.range(0, 31)),
                 (u8)pick(rng, {CONTENT_TREE, CONTENT_LEAVES, CONTENT_WOOD, CONTENT_MESE, CONTENT_CLOUD,
                                CONTENT_GRASS_FOOTSTEPS, CONTENT_ENDLESS_WATER, (u8)77})});
        random_light = rng.chance(35);
        random_pressure = rng.chance(30);
        noise_seed = (u32)rng.range(0, 1 << 30);
    }

    static u8 pick(Rng &rng, std::initializer_list<u8> list) {
        return *(list.begin() + rng.range(0, (s32)list.size() - 1));
    }

    s16 heightAt(s16 x, s16 z) const {
        return (s16)(ground + (amplitude * (((x * 7 + z * 3 + phase) % 23) - 11)) / 11);
    }

    MapNode terrain(v3s16 p) const {
        s16 h = heightAt(p.X, p.Z);
        u8 d;
        if (p.Y > h)
            d = p.Y <= water_level ? CONTENT_WATER : CONTENT_AIR;
        else if (p.Y == h)
            d = CONTENT_GRASS;
        else if (p.Y > h - 3)
            d = CONTENT_MUD;
        else
            d = (p.X * 7 + p.Y * 11 + p.Z * 13) % 17 == 0 ? CONTENT_COALSTONE : CONTENT_STONE;
        for (const auto &c : caves) {
            v3s16 dp = p - c.first;
            if (dp.X * dp.X + dp.Y * dp.Y + dp.Z * dp.Z <= c.second * c.second)
                d = CONTENT_AIR;
        }
        for (const auto &m : misc)
            if (m.first == p)
                d = m.second;
        for (const v3s16 &t : torches)
            if (t == p)
                d = CONTENT_TORCH;
        return MapNode(d);
    }

    void build(BlankMap &map) const {
        std::mt19937 noise(noise_seed);
        for (const auto &k : kinds) {
            v3s16 bp = k.first;
            if (k.second == BLOCK_MISSING)
                continue;
            if (k.second == BLOCK_DUMMY) {
                map.makeDummyBlock(bp);
                continue;
            }
            MapBlock *block = map.makeBlock(bp);
            block->setIsUnderground(underground.at(bp));
            for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
                for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
                    for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
                        MapNode n = terrain(block->getPosRelative() + v3s16(x, y, z));
                        u32 r = noise();
                        if (random_light)
                            n.param = (u8)r;
                        if (random_pressure)
                            n.pressure = (u8)(r >> 8);
                        block->getData()[MapBlock::index(v3s16(x, y, z))] = n;
                    }
        }
    }

    std::map<v3s16, BlockKind> kinds;
    std::map<v3s16, bool> underground;
    s16 ground, amplitude, phase, water_level;
    std::vector<std::pair<v3s16, s16>> caves;
    std::vector<v3s16> torches;
    std::vector<std::pair<v3s16, u8>> misc;
    bool random_light, random_pressure;
    u32 noise_seed;
};

// FNV-1a over everything the operations produce.
class Digest {
public:
    void add(const void *data, size_t n) {
        const u8 *p = static_cast<const u8 *>(data);
        for (size_t i = 0; i < n; i++)
            m_h = (m_h ^ p[i]) * 1099511628211ull;
    }
    void add(v3s16 p) {
        s16 c[3] = {p.X, p.Y, p.Z};
        add(c, sizeof c);
    }
    void add(u32 v) { add(&v, sizeof v); }
    u64 value() const { return m_h; }

private:
    u64 m_h = 14695981039346656037ull;
};

// What one operation gave on one map.
struct Outcome {
    std::string thrown; // empty when nothing was thrown
    std::vector<v3s16> modified;
    bool modified_values_right = true; // every entry is the map's own block at that position
    std::vector<v3s16> sources;        // light_sources after the direct flood calls
    v3s16 position;                    // a returned position (brightest neighbour) or y (sunlight)
};

// The state of every block position of the scene box (and one layer around it): kind, flags and nodes.
std::vector<u8> snapshot(Map &map) {
    std::vector<u8> out;
    for (s16 bz = -1; bz <= COLUMNS; bz++)
        for (s16 by = BOTTOM - 1; by <= TOP + 1; by++)
            for (s16 bx = -1; bx <= COLUMNS; bx++) {
                MapBlock *block = map.getBlockNoCreateNoEx(v3s16(bx, by, bz));
                if (block == nullptr) {
                    out.push_back(0);
                    continue;
                }
                out.push_back(block->isDummy() ? 1 : 2);
                out.push_back(block->getChangedFlag());
                out.push_back(block->getIsUnderground());
                out.push_back(block->getDayNightDiff());
                if (!block->isDummy()) {
                    const u8 *bytes = reinterpret_cast<const u8 *>(block->getData());
                    out.insert(out.end(), bytes, bytes + MapBlock::nodecount * sizeof(MapNode));
                }
            }
    return out;
}

void resetChangedFlags(Map &map) {
    for (s16 bz = 0; bz < COLUMNS; bz++)
        for (s16 by = BOTTOM; by <= TOP; by++)
            for (s16 bx = 0; bx < COLUMNS; bx++) {
                MapBlock *block = map.getBlockNoCreateNoEx(v3s16(bx, by, bz));
                if (block != nullptr)
                    block->resetChangedFlag();
            }
}

// One operation of a scene, applied to either map: the lighting under test or the reference.
using Operation = std::function<void(Map &map, bool reference, Outcome &out)>;

Outcome runOperation(Map &map, bool reference, const Operation &op) {
    Outcome out;
    try {
        op(map, reference, out);
    } catch (InvalidPositionException &e) {
        out.thrown = std::string("InvalidPositionException: ") + e.what();
    } catch (BaseException &e) {
        out.thrown = std::string("BaseException: ") + e.what();
    }
    return out;
}

std::vector<v3s16> keysOf(Map &map, const std::map<v3s16, MapBlock *> &blocks, bool &values_right) {
    std::vector<v3s16> keys;
    for (const auto &i : blocks) {
        keys.push_back(i.first);
        if (map.getBlockNoCreateNoEx(i.first) != i.second)
            values_right = false;
    }
    return keys;
}

// A random node position: anywhere in the box and a little outside it, or near the scene's surface.
v3s16 randomPosition(Rng &rng, const Scene &scene) {
    s16 x = (s16)rng.range(-2, COLUMNS * MAP_BLOCKSIZE + 1);
    s16 z = (s16)rng.range(-2, COLUMNS * MAP_BLOCKSIZE + 1);
    s16 y = rng.chance(50) ? (s16)(scene.heightAt(x, z) + rng.range(-2, 2))
                           : (s16)rng.range(BOTTOM * MAP_BLOCKSIZE - 2, (TOP + 1) * MAP_BLOCKSIZE + 1);
    return v3s16(x, y, z);
}

// A random set of the scene's blocks (positions only: each map gives its own blocks).
std::vector<v3s16> randomBlockSet(Rng &rng, const Scene &scene) {
    std::vector<v3s16> set;
    int percent = rng.range(5, 100);
    for (const auto &k : scene.kinds)
        if (k.second != BLOCK_MISSING && rng.range(0, 99) < percent)
            set.push_back(k.first);
    return set;
}

std::map<v3s16, MapBlock *> blocksOf(Map &map, const std::vector<v3s16> &positions) {
    std::map<v3s16, MapBlock *> blocks;
    for (v3s16 p : positions)
        blocks[p] = map.getBlockNoCreate(p);
    return blocks;
}

// Relighting the blocks at the given positions in both banks.
Operation relightOperation(const std::vector<v3s16> &set) {
    return [set](Map &map, bool reference, Outcome &out) {
        std::map<v3s16, MapBlock *> a_blocks = blocksOf(map, set), modified;
        if (reference)
            frozen_lighting::updateLighting(map, a_blocks, modified);
        else
            map.updateLighting(a_blocks, modified);
        out.modified = keysOf(map, modified, out.modified_values_right);
    };
}

// The next random operation of a scene.
Operation randomOperation(Rng &rng, const Scene &scene) {
    s32 kind = rng.range(0, 99);
    if (kind < 22)
        return relightOperation(randomBlockSet(rng, scene));
    if (kind < 30) {
        std::vector<v3s16> set = randomBlockSet(rng, scene);
        LightBank bank = rng.chance(50) ? LIGHTBANK_DAY : LIGHTBANK_NIGHT;
        return [set, bank](Map &map, bool reference, Outcome &out) {
            std::map<v3s16, MapBlock *> a_blocks = blocksOf(map, set), modified;
            if (reference)
                frozen_lighting::updateLighting(map, bank, a_blocks, modified);
            else
                map.updateLighting(bank, a_blocks, modified);
            out.modified = keysOf(map, modified, out.modified_values_right);
        };
    }
    if (kind < 55) {
        v3s16 p = randomPosition(rng, scene);
        MapNode n(Scene::pick(rng, {CONTENT_STONE, CONTENT_TORCH, CONTENT_TORCH, CONTENT_WOOD, CONTENT_WATER,
                                    CONTENT_GRASS, CONTENT_LEAVES, CONTENT_AIR, CONTENT_MESE}),
                  (u8)rng.range(0, 255), (u8)rng.range(0, 255));
        return [p, n](Map &map, bool reference, Outcome &out) {
            std::map<v3s16, MapBlock *> modified;
            try {
                if (reference)
                    frozen_lighting::addNodeAndUpdate(map, p, n, modified);
                else
                    map.addNodeAndUpdate(p, n, modified);
            } catch (...) {
                out.modified = keysOf(map, modified, out.modified_values_right);
                throw;
            }
            out.modified = keysOf(map, modified, out.modified_values_right);
        };
    }
    if (kind < 80) {
        v3s16 p = randomPosition(rng, scene);
        return [p](Map &map, bool reference, Outcome &out) {
            std::map<v3s16, MapBlock *> modified;
            try {
                if (reference)
                    frozen_lighting::removeNodeAndUpdate(map, p, modified);
                else
                    map.removeNodeAndUpdate(p, modified);
            } catch (...) {
                out.modified = keysOf(map, modified, out.modified_values_right);
                throw;
            }
            out.modified = keysOf(map, modified, out.modified_values_right);
        };
    }
    if (kind < 90) {
        // The floods called directly: random light taken away, then spread from what it left.
        std::map<v3s16, u8> from;
        for (int i = rng.range(0, 6); i > 0; i--)
            from[randomPosition(rng, scene)] = (u8)rng.range(0, 16);
        std::map<v3s16, bool> sources;
        for (int i = rng.range(0, 4); i > 0; i--)
            sources[randomPosition(rng, scene)] = true;
        LightBank bank = rng.chance(50) ? LIGHTBANK_DAY : LIGHTBANK_NIGHT;
        return [from, sources, bank](Map &map, bool reference, Outcome &out) {
            std::map<v3s16, u8> from_nodes = from;
            std::map<v3s16, bool> light_sources = sources;
            std::map<v3s16, MapBlock *> modified;
            if (reference) {
                frozen_lighting::unspreadLight(map, bank, from_nodes, light_sources, modified);
                frozen_lighting::spreadLight(map, bank, light_sources, modified);
            } else {
                map.unspreadLight(bank, from_nodes, light_sources, modified);
                map.spreadLight(bank, light_sources, modified);
            }
            for (const auto &s : light_sources)
                out.sources.push_back(s.first);
            out.modified = keysOf(map, modified, out.modified_values_right);
        };
    }
    if (kind < 95) {
        v3s16 p = randomPosition(rng, scene);
        return [p](Map &map, bool reference, Outcome &out) {
            std::map<v3s16, MapBlock *> modified;
            s16 y = reference ? frozen_lighting::propagateSunlight(map, p, modified)
                              : map.propagateSunlight(p, modified);
            out.position = v3s16(0, y, 0);
            out.modified = keysOf(map, modified, out.modified_values_right);
        };
    }
    v3s16 p = randomPosition(rng, scene);
    LightBank bank = rng.chance(50) ? LIGHTBANK_DAY : LIGHTBANK_NIGHT;
    return [p, bank](Map &map, bool reference, Outcome &out) {
        out.position = reference ? frozen_lighting::getBrightestNeighbour(map, bank, p)
                                 : map.getBrightestNeighbour(bank, p);
    };
}

void addToDigest(Digest &digest, const Outcome &out, const std::vector<u8> &state) {
    digest.add(out.thrown.data(), out.thrown.size());
    digest.add((u32)out.modified.size());
    for (v3s16 p : out.modified)
        digest.add(p);
    digest.add((u32)out.sources.size());
    for (v3s16 p : out.sources)
        digest.add(p);
    digest.add(out.position);
    digest.add(state.data(), state.size());
}

#if defined(__SANITIZE_THREAD__)
// The comparison is single-threaded and ThreadSanitizer makes it many times slower: a few scenes suffice
// there, and the recorded digest (which covers all of them) is not checked.
const int SCENES = 3;
const bool CHECK_DIGEST = false;
#else
const int SCENES = 30;
const bool CHECK_DIGEST = true;
#endif
const int OPERATIONS = 10;

} // namespace

TEST(LightingEquivalence, RandomScenesMatchTheReference) {
    Digest digest;
    for (int s = 0; s < SCENES; s++) {
        Scene scene(1000 + s);
        BlankMap map, reference;
        scene.build(map);
        scene.build(reference);
        Rng rng(5000 + s);
        // Every scene starts with the whole box relit (or, in some, with the random light left as it is).
        std::vector<Operation> ops;
        if (!scene.random_light || rng.chance(50)) {
            std::vector<v3s16> all;
            for (const auto &k : scene.kinds)
                if (k.second != BLOCK_MISSING)
                    all.push_back(k.first);
            ops.push_back(relightOperation(all));
        }
        for (int i = 0; i < OPERATIONS; i++)
            ops.push_back(randomOperation(rng, scene));

        for (size_t i = 0; i < ops.size(); i++) {
            resetChangedFlags(map);
            resetChangedFlags(reference);
            Outcome got = runOperation(map, false, ops[i]);
            Outcome want = runOperation(reference, true, ops[i]);
            std::vector<u8> got_state = snapshot(map), want_state = snapshot(reference);
            SCOPED_TRACE("scene " + std::to_string(s) + ", operation " + std::to_string(i));
            ASSERT_EQ(got.thrown, want.thrown);
            ASSERT_EQ(got.modified, want.modified);
            ASSERT_TRUE(got.modified_values_right);
            ASSERT_TRUE(want.modified_values_right);
            ASSERT_EQ(got.sources, want.sources);
            ASSERT_EQ(got.position, want.position);
            ASSERT_TRUE(got_state == want_state);
            addToDigest(digest, want, want_state);
        }
    }
    // Recorded from the reference when it was frozen.
    if (CHECK_DIGEST) {
        EXPECT_EQ(digest.value(), 0x1531785f8299166aull) << std::hex << digest.value();
    }
}

// The sunlight pass of single blocks, on scenes whose light is left as they were built (random light in
// many): every block with nodes in turn, in the box's order, must light and darken the same nodes, report
// the same sunlit positions and say the same of the block below.
TEST(LightingEquivalence, BlockSunlightPassMatchesTheReference) {
    for (int s = 0; s < SCENES; s++) {
        Scene scene(1000 + s);
        BlankMap map, reference;
        scene.build(map);
        scene.build(reference);
        for (const auto &k : scene.kinds) {
            if (k.second != BLOCK_NODES)
                continue;
            std::map<v3s16, bool> got_sources, want_sources;
            const bool got = map.getBlockNoCreate(k.first)->propagateSunlight(got_sources);
            const bool want =
                frozen_lighting::blockPropagateSunlight(reference.getBlockNoCreate(k.first), want_sources);
            SCOPED_TRACE("scene " + std::to_string(s) + ", block " + std::to_string(k.first.X) + "," +
                         std::to_string(k.first.Y) + "," + std::to_string(k.first.Z));
            ASSERT_EQ(got, want);
            ASSERT_TRUE(got_sources == want_sources);
            ASSERT_TRUE(snapshot(map) == snapshot(reference));
        }
    }
}

// Two neighbouring sources of one spread, the lower (in X, Y or Z) lit and the upper dark, with a lit node
// beside the upper one that leads into a closed pocket: visited in the right order, the lower source
// lights the upper one first, which then finds nothing brighter than it explains, and the pocket stays
// dark; the other way round the upper one, still dark, would count the lit node as brighter and let it
// light the pocket. The pair lies in one block or across a block face, along each axis.
TEST(LightingEquivalence, NeighbouringSourcesOfOneSpreadKeepTheirOrder) {
    const v3s16 axes[3] = {v3s16(1, 0, 0), v3s16(0, 1, 0), v3s16(0, 0, 1)};
    for (int a = 0; a < 3; a++)
        for (bool across : {false, true}) {
            SCOPED_TRACE("axis " + std::to_string(a) + (across ? ", across a block face" : ", in a block"));
            v3s16 p(5, 5, 5);
            if (across)
                p += axes[a] * (MAP_BLOCKSIZE - 1 - 5);
            const v3s16 side = axes[(a + 1) % 3];
            const v3s16 q = p + axes[a], beside = q + side, pocket = beside + side;
            BlankMap map, reference;
            for (BlankMap *m : {&map, &reference}) {
                for (s16 bz = 0; bz < 2; bz++)
                    for (s16 by = 0; by < 2; by++)
                        for (s16 bx = 0; bx < 2; bx++)
                            m->makeBlock(v3s16(bx, by, bz));
                // Stone around beside (but for q) and around the pocket.
                for (const v3s16 &d : {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0), v3s16(0, -1, 0),
                                       v3s16(0, 0, 1), v3s16(0, 0, -1)}) {
                    if (beside + d != q && beside + d != pocket)
                        m->setContent(beside + d, CONTENT_STONE);
                    if (pocket + d != beside)
                        m->setContent(pocket + d, CONTENT_STONE);
                }
                MapNode lit(CONTENT_AIR, 10), lit_beside(CONTENT_AIR, 9);
                m->setNode(p, lit);
                m->setNode(beside, lit_beside);
            }
            std::map<v3s16, bool> sources = {{p, true}, {q, true}};
            std::map<v3s16, MapBlock *> modified, want_modified;
            map.spreadLight(LIGHTBANK_DAY, sources, modified);
            frozen_lighting::spreadLight(reference, LIGHTBANK_DAY, sources, want_modified);
            bool values_right = true;
            EXPECT_EQ(keysOf(map, modified, values_right), keysOf(reference, want_modified, values_right));
            EXPECT_TRUE(snapshot(map) == snapshot(reference));
            EXPECT_EQ(map.getNode(q).getLight(LIGHTBANK_DAY), 9);
            EXPECT_EQ(map.getNode(pocket).getLight(LIGHTBANK_DAY), 0);
        }
}
