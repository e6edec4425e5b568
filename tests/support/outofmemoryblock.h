// A map block whose node reads or writes run out of memory (throw std::bad_alloc) while armed, for tests
// of what the world and the server do when an allocation fails.
#pragma once

#include <new>

#include "world/mapblock.h"

class OutOfMemoryBlock : public MapBlock {
public:
    OutOfMemoryBlock(Map *parent, v3s16 pos) : MapBlock(parent, pos) {}
    bool reads_fail = false;
    bool writes_fail = false;
    MapNode getNode(v3s16 p) override {
        if (reads_fail)
            throw std::bad_alloc();
        return MapBlock::getNode(p);
    }
    void setNode(v3s16 p, MapNode &n) override {
        if (writes_fail)
            throw std::bad_alloc();
        MapBlock::setNode(p, n);
    }
    void setRow(s16 y, s16 z, const MapNode (&nodes)[MAP_BLOCKSIZE]) override {
        if (writes_fail)
            throw std::bad_alloc();
        MapBlock::setRow(y, z, nodes);
    }
};
