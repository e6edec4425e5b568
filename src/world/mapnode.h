// One cell of the world: its content id, its light in two banks, and the byte that water flow (and torch
// placement) keeps. Also the content table with its predicates, the light arithmetic and the serialization
// version range shared by every byte format of the world model.
#pragma once

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/types.h"

// Serialization versions: one byte. 2 to 11 can be read; 11 is written to disk and offered to clients;
// SER_FMT_VER_INVALID marks a client whose version has not been negotiated yet.
#define SER_FMT_VER_INVALID 255
#define SER_FMT_VER_HIGHEST 11
#define SER_FMT_VER_LOWEST 2

inline bool ser_ver_supported(s32 v) {
    return v >= SER_FMT_VER_LOWEST && v <= SER_FMT_VER_HIGHEST;
}

// Content ids. 0 to 12 are materials; 13 to 253 behave as stone; CONTENT_AIR and CONTENT_UNKNOWN are special.
// CONTENT_UNKNOWN is never stored in the world: it is what a look-up that cannot read a node reports.
enum Content : u8 {
    CONTENT_STONE = 0,
    CONTENT_GRASS = 1,
    CONTENT_WATER = 2,
    CONTENT_TORCH = 3,
    CONTENT_TREE = 4,
    CONTENT_LEAVES = 5,
    CONTENT_GRASS_FOOTSTEPS = 6,
    CONTENT_MESE = 7,
    CONTENT_MUD = 8,
    CONTENT_ENDLESS_WATER = 9,
    CONTENT_CLOUD = 10,
    CONTENT_COALSTONE = 11,
    CONTENT_WOOD = 12,
    CONTENT_AIR = 254,
    CONTENT_UNKNOWN = 255,
};

// Light levels are 0 to 15. LIGHT_MAX is the brightest light a source gives and that spreads from node to
// node; LIGHT_SUN is direct sunlight, stored only in the day bank by the sunlight passes.
#define LIGHT_MAX 14
#define LIGHT_SUN 15

enum LightBank { LIGHTBANK_DAY = 0, LIGHTBANK_NIGHT = 1 };

// Display brightness of each light level (the server itself never reads it).
extern const u8 light_decode_table[16];

// The loss of one step of light from a node to its neighbour: 0 stays 0, LIGHT_MAX and above give 13.
inline u8 diminish_light(u8 light) {
    if (light == 0)
        return 0;
    if (light >= LIGHT_MAX)
        return LIGHT_MAX - 1;
    return light - 1;
}

// Content predicates. Ids without an entry (13 to 253) have the properties of stone.

// Ground: counts for the ground level of a block.
inline bool content_is_ground(u8 m) {
    switch (m) {
    case CONTENT_WATER:
    case CONTENT_TORCH:
    case CONTENT_TREE:
    case CONTENT_LEAVES:
    case CONTENT_ENDLESS_WATER:
    case CONTENT_CLOUD:
    case CONTENT_AIR:
    case CONTENT_UNKNOWN:
        return false;
    default:
        return true;
    }
}

// Walkable: objects collide with it.
inline bool content_walkable(u8 m) {
    return !(m == CONTENT_WATER || m == CONTENT_TORCH || m == CONTENT_ENDLESS_WATER || m == CONTENT_AIR);
}

// Diggable: a dig of it can finish.
inline bool content_diggable(u8 m) {
    return !(m == CONTENT_WATER || m == CONTENT_ENDLESS_WATER || m == CONTENT_AIR);
}

// Replaceable: a node may be placed into a cell that holds it.
inline bool content_replaceable(u8 m) {
    return m == CONTENT_WATER || m == CONTENT_ENDLESS_WATER || m == CONTENT_AIR;
}

// Liquid: moved by water flow.
inline bool content_liquid(u8 m) {
    return m == CONTENT_WATER || m == CONTENT_ENDLESS_WATER;
}

// What light passes each content, as bits: the lighting floods ask this of every node they visit, and a
// table answers without branching on the content.
enum : u8 { LIGHT_PASSES = 1, SUNLIGHT_PASSES = 2 };
struct ContentLightTable {
    u8 bits[256];
    constexpr ContentLightTable() : bits() {
        bits[CONTENT_AIR] = LIGHT_PASSES | SUNLIGHT_PASSES;
        bits[CONTENT_TORCH] = LIGHT_PASSES | SUNLIGHT_PASSES;
        bits[CONTENT_WATER] = LIGHT_PASSES;
        bits[CONTENT_ENDLESS_WATER] = LIGHT_PASSES;
    }
    constexpr u8 operator[](u8 d) const { return bits[d]; }
};
constexpr ContentLightTable content_light_passing;

// A plain three-byte value, copied freely and stored by value in contiguous arrays.
struct MapNode {
    // Content id.
    u8 d;
    // Light for contents through which light passes: low nibble LIGHTBANK_DAY, high nibble LIGHTBANK_NIGHT.
    // Other contents carry no light here (the server creates them with 0).
    u8 param;
    // Water pressure of water contents; for a torch, the packed direction towards the node it is fixed to.
    u8 pressure;

    MapNode(u8 data = CONTENT_AIR, u8 a_param = 0, u8 a_pressure = 0)
        : d(data), param(a_param), pressure(a_pressure) {}

    bool operator==(const MapNode &other) const {
        return d == other.d && param == other.param && pressure == other.pressure;
    }
    bool operator!=(const MapNode &other) const { return !(*this == other); }

    // Light passes: air, torch, water, endless water.
    bool lightPropagates() const { return (content_light_passing[d] & LIGHT_PASSES) != 0; }
    // Sunlight passes without loss: air and torch.
    bool sunlightPropagates() const { return (content_light_passing[d] & SUNLIGHT_PASSES) != 0; }
    // The light the node gives of itself.
    u8 lightSource() const { return d == CONTENT_TORCH ? LIGHT_MAX : 0; }

    // The stored light of the bank (0 for contents without light), but at least lightSource().
    // A bank other than the two is a broken invariant.
    u8 getLight(LightBank bank) const {
        if (bank != LIGHTBANK_DAY && bank != LIGHTBANK_NIGHT)
            lightBankFail("irr::u8 MapNode::getLight(LightBank)", __LINE__);
        u8 light = lightPropagates() ? (u8)((param >> (bank * 4)) & 0x0f) : 0;
        u8 source = lightSource();
        return light > source ? light : source;
    }

    // Replaces the bank's nibble of param; does nothing for contents without light.
    // A bank other than the two is a broken invariant.
    void setLight(LightBank bank, u8 light) {
        if (bank != LIGHTBANK_DAY && bank != LIGHTBANK_NIGHT)
            lightBankFail("void MapNode::setLight(LightBank, irr::u8)", __LINE__);
        if (!lightPropagates())
            return;
        if (bank == LIGHTBANK_DAY)
            param = (param & 0xf0) | (light & 0x0f);
        else
            param = (param & 0x0f) | ((light & 0x0f) << 4);
    }

    // The light as seen at a time of day; daynight_ratio runs from 0 (full night) to 1000 (full day).
    u8 getLightBlend(u32 daynight_ratio) const {
        u32 day = getLight(LIGHTBANK_DAY);
        u32 night = getLight(LIGHTBANK_NIGHT);
        u8 l = (u8)((daynight_ratio * day + (1000 - daynight_ratio) * night) / 1000);
        u8 max = day == LIGHT_SUN ? LIGHT_SUN : LIGHT_MAX;
        return l < max ? l : max;
    }

    // Node bytes: versions 2 to 9 hold d and param, 10 and 11 also pressure. Every other version throws
    // VersionMismatchException.
    static u32 serializedLength(u8 version) {
        checkVersion(version);
        return version >= 10 ? 3 : 2;
    }
    void serialize(u8 *dest, u8 version) const {
        checkVersion(version);
        dest[0] = d;
        dest[1] = param;
        if (version >= 10)
            dest[2] = pressure;
    }
    // Versions below 10 leave pressure as it was.
    void deSerialize(const u8 *source, u8 version) {
        checkVersion(version);
        d = source[0];
        param = source[1];
        if (version >= 10)
            pressure = source[2];
    }

private:
    static void checkVersion(u8 version) {
        if (!ser_ver_supported(version))
            throw VersionMismatchException("ERROR: MapNode format not supported");
    }
    [[noreturn]] static void lightBankFail(const char *function, unsigned int line);
};

static_assert(sizeof(MapNode) == 3, "nodes are stored as three-byte records");
