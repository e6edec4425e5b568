#include "terrain/selfchecks.h"

#include <memory>
#include <sstream>

#include "common/debug.h"
#include "common/selfcheck.h"
#include "terrain/heightmap.h"
#include "terrain/valuegenerator.h"

namespace {
// The version the server writes (the world model's highest, which this folder does not see).
const u8 VERSION = 11;
} // namespace

void selfcheck_heightmap() {
    std::unique_ptr<ValueGenerator> linear(ValueGenerator::deSerialize("linear 5 2 -1"));
    ASSERT(linear->getValue(v2s16(3, 4)) == 7.0f);
    std::ostringstream text;
    linear->serialize(text);
    ASSERT(text.str() == "linear 5 2 -1\n");

    // Without randomness every generated height is the base height: 12.25, stored as 12250.
    UnlimitedHeightmap master(8, new ConstantGenerator(0), new ConstantGenerator(0.6f),
                              new ConstantGenerator(12.25f));
    for (v2s16 p : {v2s16(0, 0), v2s16(5, 3), v2s16(-9, 17)})
        ASSERT(master.getGroundHeight(p, true) == 12.25f);
    FixedHeightmap *window = master.getHeightmap(v2s16(0, 0), false);
    ASSERT(window != nullptr && FixedHeightmap::serializedLength(VERSION, 8) == 81 * 4);
    u8 bytes[81 * 4];
    window->serialize(bytes, VERSION);
    ASSERT(bytes[0] == 0x00 && bytes[1] == 0x00 && bytes[2] == 0x2F && bytes[3] == 0xDA);

    // The master heightmap file read back holds the same windows and heights.
    std::ostringstream os(std::ios_base::binary);
    master.serialize(os, VERSION);
    std::istringstream is(os.str(), std::ios_base::binary);
    std::unique_ptr<UnlimitedHeightmap> read(UnlimitedHeightmap::deSerialize(is));
    ASSERT(read->getBlockSize() == 8 && read->getHeightmaps().size() == master.getHeightmaps().size());
    for (v2s16 p : {v2s16(0, 0), v2s16(5, 3), v2s16(-9, 17), v2s16(-100, 0)})
        ASSERT(read->getGroundHeight(p) == master.getGroundHeight(p));
}

void add_terrain_selfchecks() {
    add_selfcheck("heightmap", selfcheck_heightmap);
}
