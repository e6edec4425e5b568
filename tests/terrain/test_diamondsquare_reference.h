// Diamond-square as it was first written: the points of each level in an ordered set of nodes, and a
// refused write to the master reported by its exception. Frozen here as the reference for the faster
// version (same heights everywhere, same rand() draws). Only the window's public operations are used;
// the neighbour means are the window's own (unchanged). Do not change it.
#pragma once

#include <cstdlib>
#include <set>

#include "common/exceptions.h"
#include "terrain/heightmap.h"

namespace frozen_ds {

// The draw moves avg by an offset from -randmax up to randmax where RAND_MAX is 2147483647: a draw
// of 0 gives avg - randmax, 1073741824 gives avg itself. One number is drawn even when randmax is
// 0, so the count of draws depends only on the points visited.
inline f32 randomized(f32 avg, f32 randmax) {
    long double r = (long double)rand();
    return (f32)((long double)avg + (long double)randmax * (r / 1073741824.0L - 1.0L));
}

inline bool isInside(FixedHeightmap &hm, v2s16 p) {
    s32 w = hm.getBlockSize() + 1;
    return p.X >= 0 && p.X < w && p.Y >= 0 && p.Y < w;
}

// Border and outside points go to the master, shifted to its coordinates: for window (1, 0) of
// blocksize 4, q = (-1, 2) is master point (3, 2). A refusal counts only outside the window;
// inside, the window's own copy is enough to go on from.
inline bool storeGenerated(FixedHeightmap &hm, Heightmap *master, v2s16 q, f32 h) {
    s32 w = hm.getBlockSize() + 1;
    bool inside = isInside(hm, q);
    bool ok = true;
    if (!inside || q.X == 0 || q.X == w - 1 || q.Y == 0 || q.Y == w - 1) {
        try {
            master->setGroundHeight(q + hm.getPosOnMaster() * (s16)hm.getBlockSize(), h, false);
        } catch (InvalidPositionException &) {
            ok = false;
        }
    }
    if (inside) {
        hm.setGroundHeight(q, h);
        return true;
    }
    return ok;
}

// p is the centre of a square of side size, its corners half away diagonally. The edge midpoints
// go into next: from (2, 2) with size 4 these are (0, 2), (4, 2), (2, 0) and (2, 4).
inline void makeDiamond(FixedHeightmap &hm, Heightmap *master, v2s16 p, s16 size, f32 randmax,
                        std::set<v2s16> &next) {
    s16 half = size / 2;
    f32 h = randomized(hm.avgDiagNeighbours(p, half), randmax);
    bool stored = storeGenerated(hm, master, p, h);
    if (size < 2 || !stored)
        return;
    next.insert(v2s16(p.X - half, p.Y));
    next.insert(v2s16(p.X + half, p.Y));
    next.insert(v2s16(p.X, p.Y - half));
    next.insert(v2s16(p.X, p.Y + half));
}

inline void makeSquare(FixedHeightmap &hm, Heightmap *master, v2s16 p, s16 size, f32 randmax,
                       std::set<v2s16> &next) {
    f32 h = randomized(hm.avgNeighbours(p, size / 2), randmax);
    bool stored = storeGenerated(hm, master, p, h);
    // Below 4 the quarter would be 0 and the point would queue itself again.
    if (size < 4 || !stored)
        return;
    // Centres of the next level's squares, also beyond the border: (0, 2) with size 4 queues (1,
    // 1) and (1, 3) but also (-1, 1) and (-1, 3).
    s16 quarter = size >> 2;
    next.insert(v2s16(p.X + quarter, p.Y + quarter));
    next.insert(v2s16(p.X - quarter, p.Y + quarter));
    next.insert(v2s16(p.X - quarter, p.Y - quarter));
    next.insert(v2s16(p.X + quarter, p.Y - quarter));
}

inline void diamondSquare(FixedHeightmap &hm, Heightmap *master, f32 randmax, f32 randfactor) {
    s32 size = hm.getBlockSize();
    // Sets visit a point reached from two sides once, and their order decides which draw each
    // point gets.
    std::set<v2s16> squares;
    std::set<v2s16> diamonds;
    squares.insert(v2s16(size / 2, size / 2));
    while (size > 1) {
        diamonds.clear();
        for (v2s16 p : squares)
            makeDiamond(hm, master, p, size, randmax, diamonds);
        squares.clear();
        for (v2s16 p : diamonds)
            makeSquare(hm, master, p, size, randmax, squares);
        size = size / 2;
        randmax = randmax * randfactor;
    }
}

inline void generateContinued(FixedHeightmap &hm, Heightmap *master, f32 randmax, f32 randfactor,
                              const f32 corners[4]) {
    const s16 bs = (s16)hm.getBlockSize();
    for (s16 y = 0; y <= bs; y++)
        for (s16 x = 0; x <= bs; x++)
            hm.setGroundHeight(v2s16(x, y), GROUND_HEIGHT_UNSET);
    const struct {
        v2s16 neighbour_start, own_start, dir;
    } rows[4] = {
        {v2s16(0, -1), v2s16(0, 0), v2s16(1, 0)},
        {v2s16(0, bs), v2s16(0, bs), v2s16(1, 0)},
        {v2s16(-1, 0), v2s16(0, 0), v2s16(0, 1)},
        {v2s16(bs, 0), v2s16(bs, 0), v2s16(0, 1)},
    };
    // Later rows overwrite corners set by earlier ones, so the order of the table matters. A line
    // stops at its first unset point, even if heights follow after it.
    for (const auto &row : rows) {
        v2s16 n = row.neighbour_start + hm.getPosOnMaster() * bs;
        v2s16 o = row.own_start;
        for (s32 i = 0; i <= bs; i++) {
            f32 h = master->getGroundHeight(n, false);
            if (h < GROUND_HEIGHT_VALID_MIN)
                break;
            hm.setGroundHeight(o, h);
            n += row.dir;
            o += row.dir;
        }
    }
    const v2s16 corner_points[4] = {v2s16(0, 0), v2s16(bs, 0), v2s16(bs, bs), v2s16(0, bs)};
    for (int i = 0; i < 4; i++) {
        // Corners already continued from a neighbour keep their height.
        if (!(hm.getGroundHeight(corner_points[i]) > GROUND_HEIGHT_VALID_MIN))
            hm.setGroundHeight(corner_points[i], corners[i]);
    }
    diamondSquare(hm, master, randmax, randfactor);
}

} // namespace frozen_ds
