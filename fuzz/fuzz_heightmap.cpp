// Feeds arbitrary bytes to the readers of stored heightmaps: the fixed heightmap byte format (as embedded in
// sector metadata) and the master heightmap file. Whatever is read is written back, looked up and extended
// by generation, which must neither crash nor abort on an assertion.
//
// Input: one mode byte; mode even: a master heightmap file follows; mode odd: a version byte, a blocksize
// byte (taken modulo 33) and the window's heights.
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "common/exceptions.h"
#include "terrain/heightmap.h"

namespace {

class NoMaster : public Heightmap {
public:
    f32 getGroundHeight(v2s16 p, bool generate) override { return GROUND_HEIGHT_UNSET; }
    void setGroundHeight(v2s16 p, f32 y, bool generate) override {
        throw InvalidPositionException("no master");
    }
};

void fuzzFixed(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    u8 version = data[0];
    u16 blocksize = data[1] % 33;
    data += 2;
    size -= 2;
    try {
        u32 len = FixedHeightmap::serializedLength(version, blocksize);
        if (size < len)
            return;
        NoMaster master;
        FixedHeightmap hm(&master, v2s16(0, 0), blocksize);
        hm.deSerialize(data, version);
        std::vector<u8> out(len);
        hm.serialize(out.data(), version);
        hm.getSlope(v2s16(blocksize / 2, blocksize / 2));
    } catch (VersionMismatchException &) {
    }
}

void fuzzMaster(const uint8_t *data, size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char *>(data), size));
    std::unique_ptr<UnlimitedHeightmap> hm;
    try {
        hm.reset(UnlimitedHeightmap::deSerialize(is));
    } catch (SerializationError &) {
        return;
    } catch (VersionMismatchException &) {
        return;
    }
    for (u8 version : {7, 11}) {
        std::ostringstream os;
        try {
            hm->serialize(os, version);
        } catch (SerializationError &) {
        }
    }
    if (hm->getBlockSize() > 16)
        return;
    // Continue whatever was read: the window at the first key read and one next to it.
    v2s16 p(0, 0);
    if (!hm->getHeightmaps().empty())
        p = hm->getHeightmaps().begin()->first * hm->getBlockSize();
    hm->getGroundHeight(p, true);
    hm->setGroundHeight(p + v2s16(1, 1), 3.5f, true);
    hm->getSlope(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    if (data[0] & 1)
        fuzzFixed(data + 1, size - 1);
    else
        fuzzMaster(data + 1, size - 1);
    return 0;
}
