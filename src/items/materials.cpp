/*
 * Builds a table of digging times and wear per node content, then answers lookups from it.
 * Initialisation writes hand and pick entries through the setters and raises a flag last; lookups
 * assert that flag, so they must come after it. A lookup tries the named tool, then the hand, then
 * falls back to a default result.
 */
#include "items/materials.h"

#include "common/debug.h"
#include "world/mapnode.h"

MaterialProperties::MaterialProperties() {
    dstream << "MaterialProperties::MaterialProperties()" << std::endl;
}

void MaterialProperties::setDiggingProperties(const std::string &tool, const DiggingProperties &properties) {
    m_digging_properties[tool] = properties;
}

DiggingProperties *MaterialProperties::getDiggingProperties(const std::string &tool) {
    auto i = m_digging_properties.find(tool);
    if (i == m_digging_properties.end())
        return nullptr;
    // std::map nodes do not move, so this pointer stays valid while other entries are added;
    // writing through it changes the table.
    return &i->second;
}

MaterialProperties g_material_properties[256];
bool g_material_properties_initialized = false;

void setStoneLikeDiggingProperties(u8 content, float toughness) {
    MaterialProperties &mp = g_material_properties[content];
    mp.setDiggingProperties("", DiggingProperties(true, 15.0f * toughness, 0));
    // Toughness 1 gives wear 3276 (3276.75 truncated): 20 digs add 65520, and the 21st passes
    // 65535. Toughness above 20 would overflow the u16.
    mp.setDiggingProperties("WPick",
                            DiggingProperties(true, 2.0f * toughness, (u16)(toughness * 65535.0f / 20.0f)));
    mp.setDiggingProperties("STPick",
                            DiggingProperties(true, toughness, (u16)(toughness * 65535.0f / 50.0f)));
}

static void setHandDiggingProperties(u8 content, float time) {
    g_material_properties[content].setDiggingProperties("", DiggingProperties(true, time, 0));
}

// Contents not named here get only the "MesePick" entry, so any other tool finds them not
// diggable.
void initializeMaterialProperties() {
    setStoneLikeDiggingProperties(CONTENT_STONE, 1.0f);
    setHandDiggingProperties(CONTENT_GRASS, 0.5f);
    setHandDiggingProperties(CONTENT_TORCH, 0.0f);
    setHandDiggingProperties(CONTENT_TREE, 1.5f);
    setHandDiggingProperties(CONTENT_LEAVES, 0.5f);
    setHandDiggingProperties(CONTENT_GRASS_FOOTSTEPS, 0.5f);
    setStoneLikeDiggingProperties(CONTENT_MESE, 0.5f);
    setHandDiggingProperties(CONTENT_MUD, 0.5f);
    setStoneLikeDiggingProperties(CONTENT_COALSTONE, 1.5f);
    setHandDiggingProperties(CONTENT_WOOD, 1.0f);
    // The mese pick digs everything at once.
    for (int content = 0; content < 256; content++)
        g_material_properties[content].setDiggingProperties("MesePick", DiggingProperties(true, 0.0f, 3276));
    g_material_properties_initialized = true;
}

MaterialProperties *getMaterialProperties(u8 content) {
    ASSERT(g_material_properties_initialized);
    // A u8 cannot index past the 256 entries, so no range check is needed.
    return &g_material_properties[content];
}

DiggingProperties getDiggingProperties(u8 content, const std::string &tool) {
    MaterialProperties *mp = getMaterialProperties(content);
    if (DiggingProperties *dp = mp->getDiggingProperties(tool))
        return *dp;
    // With "WPick" on CONTENT_MUD this yields the hand's 0.5 s and no wear.
    if (DiggingProperties *dp = mp->getDiggingProperties(""))
        return *dp;
    return DiggingProperties();
}
