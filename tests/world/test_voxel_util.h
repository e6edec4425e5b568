// Helpers shared by the voxel manipulator tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/debug.h"
#include "world/voxel.h"
#include "support/testutil.h"

// A bare manipulator with its storage and the flow mirroring counter open to the tests.
class TestVoxelManipulator : public VoxelManipulator {
public:
    using VoxelManipulator::flagsAt;
    using VoxelManipulator::m_area;
    using VoxelManipulator::m_data;
    using VoxelManipulator::m_flags;
    static u32 &mirrorCounter() { return s_flow_mirror_counter; }

    MapNode nodeAt(v3s16 p) const { return m_data[m_area.index(p)]; }
    u8 contentAt(v3s16 p) const { return nodeAt(p).d; }
    u8 pressureAt(v3s16 p) const { return nodeAt(p).pressure; }
};

// Fills a scene into vm, one string per row from the top row (highest Y) down, with the Z layers one after
// another (layers[z][row]), starting at origin. '#' stone, 'w' water of pressure 0, 'E' endless water of
// pressure 1, ' ' air, 't' torch, '.' nothing (left to emerging: a wall). The scene's box is emerged first.
inline void buildScene(VoxelManipulator &vm, const std::vector<std::vector<std::string>> &layers,
                       v3s16 origin = v3s16(0, 0, 0)) {
    s16 height = (s16)layers[0].size();
    s16 width = (s16)layers[0][0].size();
    vm.emerge(VoxelArea(origin - v3s16(1, 1, 1), origin + v3s16(width, height, (s16)layers.size())));
    for (size_t z = 0; z < layers.size(); z++)
        for (s16 row = 0; row < height; row++)
            for (s16 x = 0; x < width; x++) {
                v3s16 p = origin + v3s16(x, height - 1 - row, (s16)z);
                switch (layers[z][row][x]) {
                case '#':
                    vm.setNode(p, MapNode(CONTENT_STONE));
                    break;
                case 'w':
                    vm.setNode(p, MapNode(CONTENT_WATER));
                    break;
                case 'E':
                    vm.setNode(p, MapNode(CONTENT_ENDLESS_WATER, 0, 1));
                    break;
                case ' ':
                    vm.setNode(p, MapNode(CONTENT_AIR));
                    break;
                case 't':
                    vm.setNode(p, MapNode(CONTENT_TORCH));
                    break;
                default:
                    break;
                }
            }
}

