// What each tool digs and how fast: one table entry per node content, keyed by tool name. Tools are named
// like their tool items ("WPick", "STPick", "MesePick"); the empty name "" stands for the bare hand.
// Thread safety: the table is filled once by initializeMaterialProperties() before any other thread starts
// and is only read afterwards, without locks.
#pragma once

#include <map>
#include <string>

#include "common/types.h"

// How one tool fares on one content. A plain value, copied freely.
struct DiggingProperties {
    DiggingProperties() = default;
    DiggingProperties(bool a_diggable, float a_time, u16 a_wear)
        : diggable(a_diggable), time(a_time), wear(a_wear) {}

    // The tool can dig the content.
    bool diggable = false;
    // Seconds one dig takes.
    float time = 0;
    // Wear added to the tool per dig, out of 65535 (a tool whose wear would pass 65535 breaks).
    u16 wear = 0;
};

// The digging properties of one content, per tool name. Its constructor logs
// "MaterialProperties::MaterialProperties()" to dstream (the table is built at static initialisation).
class MaterialProperties {
public:
    MaterialProperties();

    // Inserts or overwrites the entry of tool.
    void setDiggingProperties(const std::string &tool, const DiggingProperties &properties);
    // Returns the entry of tool itself (no hand fallback), or null when the tool has none. The table keeps
    // ownership.
    DiggingProperties *getDiggingProperties(const std::string &tool);

private:
    std::map<std::string, DiggingProperties> m_digging_properties;
};

// The table, indexed by content id.
extern MaterialProperties g_material_properties[256];
// False until initializeMaterialProperties() has filled the table.
extern bool g_material_properties_initialized;

// Fills the table and sets g_material_properties_initialized. Called once by the entry point at start-up.
void initializeMaterialProperties();

// Sets the entries of the hand ("", 15 × toughness s, no wear), "WPick" (2 × toughness s, wear
// toughness × 65535 / 20) and "STPick" (toughness s, wear toughness × 65535 / 50) of content; wears are
// truncated to integers.
void setStoneLikeDiggingProperties(u8 content, float toughness);

// The table entry of content. Asserts that the table is filled.
MaterialProperties *getMaterialProperties(u8 content);

// The entry of tool on content if it has one, else the hand's entry, else "not diggable". Asserts that the
// table is filled.
DiggingProperties getDiggingProperties(u8 content, const std::string &tool);
