/*
 * Generates, stores and saves ground heights on an unbounded plane cut into square windows that
 * are made on demand. A height request is turned into a window key and a local position; when
 * generation is asked for, the windows around that key are created first, each seeded from its
 * neighbours through the master and then filled by diamond-square. Neighbouring windows share
 * their border line, so a border height is stored in up to four windows, and reads and writes
 * through the master take account of these copies. Random numbers come from rand() in visiting
 * order, so the order of windows and points is part of the result. The byte format keeps heights
 * as whole thousandths, with one value reserved for unset.
 */
#include "terrain/heightmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"

namespace {

// Reading and writing share this one range, 2 to 11 inclusive. Within it the master's header
// changes form at version 8, while a window's bytes stay the same.
bool formatVersionSupported(u8 version) {
    return version >= 2 && version <= 11;
}

// Clearing the lowest set bit leaves nothing when there was at most one: 16 & 15 is 0, 12 & 11 is
// 8. Zero passes as well.
bool isPowerOfTwoOrZero(s32 n) {
    return (n & (n - 1)) == 0;
}

// Floor division (toward minus infinity) for a positive divisor.
s16 floorDiv(s16 a, s16 b) {
    int q = a / b;
    // C++ division truncates toward zero, so a negative dividend with a remainder comes out one
    // too high: -1 / 16 gives 0 and is lowered to -1, while -16 / 16 is exact and stays -1.
    if (a % b != 0 && a < 0)
        q--;
    return (s16)q;
}

// h x 1000 truncated toward zero, clamped to [lo, hi]. A height that is the f32 nearest to a whole number of
// thousandths (as every height read from the byte format is) counts as exactly that number, so reading and
// writing again never moves a height: plain truncation of the f32 would take 0.001 off many heights toward
// zero on every save of a loaded map.
s32 thousandths(f32 h, double lo, double hi) {
    // The product is exact in double, since an f32 has 24 significant bits and 1000 adds only a
    // few.
    double v = (double)h * 1000.0;
    // The limits are tested before the casts because converting a double outside the range of s32
    // is undefined. NaN would pass both tests, so callers must sort it out first.
    if (v >= hi)
        return (s32)hi;
    if (v <= lo)
        return (s32)lo;
    double nearest = std::nearbyint(v);
    // The distance from |h| to the next f32, in thousandths, is the tolerance. For 0.7f, v is
    // about 699.999988 and the tolerance about 0.00006, so the result is 700 where truncation
    // would give 699.
    double ulp = ((double)std::nextafter(std::fabs(h), INFINITY) - std::fabs(h)) * 1000.0;
    if (std::fabs(v - nearest) <= ulp)
        return (s32)nearest;
    return (s32)v; // truncated toward zero
}

// An unset height (and NaN) is written as the smallest s32, which reads back as unset; other heights are
// clamped to the representable range.
constexpr s32 HEIGHT_UNSET_ENCODED = INT32_MIN;

s32 encodeHeight(f32 h) {
    // Written as a negated comparison so that NaN lands here too.
    if (!(h > GROUND_HEIGHT_VALID_MIN))
        return HEIGHT_UNSET_ENCODED;
    // The lower limit is one above INT32_MIN, so a very low real height can't turn into the unset
    // marker.
    return thousandths(h, -2147483647.0, 2147483647.0);
}

f32 decodeHeight(s32 v) {
    if (v == HEIGHT_UNSET_ENCODED)
        return GROUND_HEIGHT_UNSET;
    // Multiplied in double and rounded once to f32, which gives the kind of value thousandths
    // recognises as a whole number when it is written again.
    return (f32)((double)v * 0.001);
}

// The value x 1000 of an old-format constant generator, the same way, NaN as 0.
s32 encodeConstant(f32 value) {
    if (std::isnan(value))
        return 0;
    // The full s32 range is allowed here because a generator constant has no reserved unset value.
    return thousandths(value, -2147483648.0, 2147483647.0);
}

// Terminal colours of the debug print.
void setcolor(f32 h, f32 rangemin, f32 rangemax) {
    const int colors[] = {34, 36, 32, 33, 31, 35, 37};
    const int n = sizeof(colors) / sizeof(colors[0]);
    // A flat range would divide by zero, so it uses the first colour.
    f32 scaled = rangemax > rangemin ? (h - rangemin) / (rangemax - rangemin) : 0;
    int i = (int)(scaled * n);
    // The highest value needs the clamp: h equal to rangemax scales to 1, giving index 7 of 7
    // colours, which becomes 6.
    i = std::max(0, std::min(n - 1, i));
    printf("\033[1;%dm", colors[i]);
}

void resetcolor() {
    printf("\033[0m");
}

// The points of one diamond-square level as a set, ordered by X, then Y, without repeats. Each point of
// the level lies within reach of a point of the level before, so each sets its bit in a bitmap of that
// box (a row of whole words per X), which is read back in order.
class LevelPoints {
public:
    // Ready for the points within reach of parents (ordered by X).
    void start(const std::vector<v2s16> &parents, s32 reach) {
        m_outside.clear();
        m_words = 0;
        // With no parents m_words stays 0, so take returns an empty set whatever m_bits still
        // holds from an earlier level.
        if (parents.empty())
            return;
        // The parents are ordered by X only as a whole, so the first and last give the X range but
        // Y has to be searched.
        s32 lo_y = parents.front().Y, hi_y = lo_y;
        for (v2s16 p : parents) {
            lo_y = std::min<s32>(lo_y, p.Y);
            hi_y = std::max<s32>(hi_y, p.Y);
        }
        // The box grows by reach on each side: one parent at (8, 8) with reach 8 covers 0 to 16
        // both ways, a width of 17.
        m_lo_x = parents.front().X - reach;
        m_lo_y = lo_y - reach;
        m_width_x = (u32)(parents.back().X + reach - m_lo_x + 1);
        m_width_y = (u32)(hi_y + reach - m_lo_y + 1);
        // Rounded up to whole words, so a width of 17 takes one word per X and 65 takes two. Each
        // X starting on its own word is what lets take read the points back in order.
        m_row_words = (size_t)(m_width_y + 63) / 64;
        m_words = (size_t)m_width_x * m_row_words;
        m_bits.assign(m_words, 0);
    }
    void add(v2s16 p) {
        // A coordinate below the box becomes a huge number as u32, so a single comparison per axis
        // catches both sides.
        const u32 x = (u32)(p.X - m_lo_x), y = (u32)(p.Y - m_lo_y);
        if (__builtin_expect(x >= m_width_x || y >= m_width_y, 0))
            addOutside(p);
        else
            m_bits[x * m_row_words + y / 64] |= (u64)1 << (y % 64);
    }
    // The set, into points.
    void take(std::vector<v2s16> &points) {
        points.clear();
        for (size_t w = 0; w < m_words; w++) {
            const s32 x = m_lo_x + (s32)(w / m_row_words), y0 = m_lo_y + (s32)(w % m_row_words) * 64;
            // Each turn takes the lowest set bit and then clears it, so Y rises within a row, and
            // rows follow each other by X. A point added twice set the same bit and comes out
            // once.
            for (u64 word = m_bits[w]; word != 0; word &= word - 1)
                points.push_back(v2s16((s16)x, (s16)(y0 + __builtin_ctzll(word))));
        }
        if (m_outside.empty())
            return;
        points.insert(points.end(), m_outside.begin(), m_outside.end());
        // Points kept outside the bitmap may be unordered and repeated. Sorting must come first,
        // as unique drops only adjacent repeats.
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
    }

private:
    __attribute__((noinline)) void addOutside(v2s16 p) { m_outside.push_back(p); }

    // Bit y % 64 of word x * m_row_words + y / 64 stands for the point (m_lo_x + x, m_lo_y + y).
    std::vector<u64> m_bits;
    std::vector<v2s16> m_outside; // points beyond the box (none are expected)
    s32 m_lo_x = 0, m_lo_y = 0;
    u32 m_width_x = 0, m_width_y = 0;
    size_t m_row_words = 0, m_words = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Heightmappish, WrapperHeightmap

v2f Heightmappish::getSlope(v2s16 p) {
    // The centre and its four direct neighbours are read with generate false, so asking for a
    // slope does not request new terrain.
    f32 h0 = getGroundHeight(p, false);
    f32 x_minus = getGroundHeight(p - v2s16(1, 0), false);
    f32 x_plus = getGroundHeight(p + v2s16(1, 0), false);
    f32 y_minus = getGroundHeight(p - v2s16(0, 1), false);
    f32 y_plus = getGroundHeight(p + v2s16(0, 1), false);
    return slopeOf(h0, x_minus, x_plus, y_minus, y_plus);
}

f32 WrapperHeightmap::getGroundHeight(v2s16 p, bool generate) {
    return m_target->getGroundHeight(p, generate);
}

void WrapperHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate) {
    m_target->setGroundHeight(p, y, generate);
}

// Forwards to the target's own version, so an override there is used instead of the
// exception-catching default below.
bool WrapperHeightmap::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    return m_target->setGroundHeightNoEx(p, y, generate);
}

// Default for maps that only have the throwing setter. Only InvalidPositionException becomes
// false; other exceptions pass through to the caller.
bool Heightmappish::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    try {
        setGroundHeight(p, y, generate);
    } catch (InvalidPositionException &) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// FixedHeightmap

FixedHeightmap::FixedHeightmap(Heightmap *master, v2s16 pos_on_master, int blocksize)
    : m_master(master), m_pos_on_master(pos_on_master), m_blocksize(blocksize), W(blocksize + 1),
      H(blocksize + 1) {
    // A window has one more point than cells in each direction: blocksize 16 gives 17 x 17 = 289
    // heights, the last row and column being the first of the next window. The master is only
    // pointed to, not owned, and must outlive the use of this window.
    ASSERT(blocksize >= 0);
    m_data = new f32[(size_t)W * H];
    std::fill(m_data, m_data + (size_t)W * H, GROUND_HEIGHT_UNSET);
}

FixedHeightmap::~FixedHeightmap() {
    delete[] m_data;
}

void FixedHeightmap::getGroundHeightRow(v2s16 p, s32 count, f32 *dest) const {
    const bool row_inside = p.Y >= 0 && p.Y < H;
    // A stretch wholly inside the window is contiguous in m_data, where X runs fastest, and is
    // copied at once. Otherwise each point is tested and those outside read as unset; a count of
    // zero or less writes nothing.
    if (row_inside && p.X >= 0 && count >= 0 && p.X + count <= W) {
        memcpy(dest, m_data + p.X + W * p.Y, (size_t)count * sizeof(f32));
        return;
    }
    for (s32 i = 0; i < count; i++) {
        const s32 x = p.X + i;
        dest[i] = row_inside && x >= 0 && x < W ? m_data[x + W * p.Y] : GROUND_HEIGHT_UNSET;
    }
}

void FixedHeightmap::throwNonexistent() {
    throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
}

namespace {

// The mean of the present heights of four neighbours, in their order.
f32 meanOfPresent(const f32 (&h)[4]) {
    f32 sum = 0;
    f32 count = 0;
    for (f32 v : h) {
        // Unset neighbours are left out of the sum and the count, so {10, 12, unset, 14} gives 36
        // / 3 = 12 instead of being dragged down by the marker.
        if (v < GROUND_HEIGHT_VALID_MIN)
            continue;
        sum += v;
        count += 1;
    }
    // Only corner heights at or below GROUND_HEIGHT_VALID_MIN (from a generator text) leave a point
    // without neighbours; the point then stays unset instead of stopping the program.
    if (!(count > 0.001))
        return GROUND_HEIGHT_UNSET;
    return sum / count;
}

} // namespace

// The neighbours are read in their order (the master may be asked for some), one expression each so that
// the offsets are constants.
f32 FixedHeightmap::avgNeighbours(v2s16 p, s16 d) {
    // The four points at distance d along the axes. Their order also decides how the f32 sum
    // rounds, so changing it can change generated terrain in the last bits.
    const f32 h[4] = {neighbourHeight(p + v2s16(d, 0)), neighbourHeight(p + v2s16(0, d)),
                      neighbourHeight(p + v2s16((s16)-d, 0)), neighbourHeight(p + v2s16(0, (s16)-d))};
    return meanOfPresent(h);
}

// The same for the four points at distance d along the diagonals, the corners of the square around
// p.
f32 FixedHeightmap::avgDiagNeighbours(v2s16 p, s16 d) {
    const f32 h[4] = {neighbourHeight(p + v2s16(d, d)), neighbourHeight(p + v2s16((s16)-d, (s16)-d)),
                      neighbourHeight(p + v2s16((s16)-d, d)), neighbourHeight(p + v2s16(d, (s16)-d))};
    return meanOfPresent(h);
}

namespace {

// avg + randmax * (r / 2^30 - 1), one rand() call, computed in extended precision.
f32 randomized(f32 avg, f32 randmax) {
    // With a RAND_MAX of 2^31 - 1 the offset runs from -randmax at r = 0, through 0 at r = 2^30,
    // to just under +randmax. Each generated point uses one number, so visiting points in another
    // order or skipping one changes the heights that follow.
    long double r = (long double)rand();
    return (f32)((long double)avg + (long double)randmax * (r / 1073741824.0L - 1.0L));
}

} // namespace

// Stores a generated height and tells whether the walk may go on from q. A point inside the window
// succeeds whatever the master answers; a point outside succeeds only when the master has a window
// that takes it.
bool FixedHeightmap::storeGenerated(v2s16 q, f32 h) {
    bool inside = isInside(q);
    bool ok = true;
    if (!inside || q.X == 0 || q.X == W - 1 || q.Y == 0 || q.Y == H - 1) {
        // Border heights go to the master as well, so that the windows sharing them hold the same
        // value. The position is converted to the master's: (0, 5) in window (1, 0) of blocksize
        // 16 is (16, 5). With generate false, this can't start generating further windows from
        // within a generation.
        ok = m_master->setGroundHeightNoEx(q + m_pos_on_master * (s16)m_blocksize, h, false);
    }
    if (inside) {
        m_data[q.X + W * q.Y] = h;
        return true;
    }
    return ok;
}

// Sets the centre of a square of the given size from its corners, size / 2 away on both axes. True
// lets the caller add the midpoints of the square's edges.
bool FixedHeightmap::makeDiamond(v2s16 p, s16 size, f32 randmax) {
    f32 h = randomized(avgDiagNeighbours(p, size / 2), randmax);
    return storeGenerated(p, h) && size >= 2;
}

// Sets an edge midpoint from the points size / 2 away along the axes. At size 2 the grid is
// already full, so false ends the subdivision there.
bool FixedHeightmap::makeSquare(v2s16 p, s16 size, f32 randmax) {
    f32 h = randomized(avgNeighbours(p, size / 2), randmax);
    return storeGenerated(p, h) && size >= 4;
}

void FixedHeightmap::DiamondSquare(f32 randmax, f32 randfactor) {
    s32 size = std::min(W, H) - 1;
    // Halving must hit whole grid points down to distance 1, which only a power of two does. For
    // size 1 or 0 the loop doesn't run and the seeded heights stand.
    ASSERT(isPowerOfTwoOrZero(size));
    // Each level's points are visited as an ordered set (X, then Y).
    std::vector<v2s16> squares;
    std::vector<v2s16> diamonds;
    LevelPoints level;
    squares.push_back(v2s16(size / 2, size / 2));
    while (size > 1) {
        // For size 16, half is 8 and quarter is 4: half leads from a centre to its edge midpoints,
        // quarter from a midpoint to the centres of the next, half as large squares.
        const s16 half = (s16)(size / 2), quarter = (s16)(size >> 2);
        level.start(squares, half);
        for (v2s16 p : squares)
            if (makeDiamond(p, (s16)size, randmax)) {
                level.add(v2s16(p.X - half, p.Y));
                level.add(v2s16(p.X + half, p.Y));
                level.add(v2s16(p.X, p.Y - half));
                level.add(v2s16(p.X, p.Y + half));
            }
        // The set must be taken out before the next start, which clears the bitmap it is read
        // from.
        level.take(diamonds);
        level.start(diamonds, quarter);
        for (v2s16 p : diamonds)
            if (makeSquare(p, (s16)size, randmax)) {
                // These points can lie beyond the window: at size 16, midpoint (0, 8) proposes
                // (-4, 4) and (-4, 12). In the next round storeGenerated offers them to the
                // master, and where a neighbour window takes them the walk continues into it,
                // blending the terrain across the border.
                level.add(v2s16(p.X + quarter, p.Y + quarter));
                level.add(v2s16(p.X - quarter, p.Y + quarter));
                level.add(v2s16(p.X - quarter, p.Y - quarter));
                level.add(v2s16(p.X + quarter, p.Y - quarter));
            }
        level.take(squares);
        size = size / 2;
        // Both steps of a round share one randmax. Starting at 20 with a factor of 0.5, sizes 16,
        // 8, 4 and 2 use 20, 10, 5 and 2.5.
        randmax = randmax * randfactor;
    }
}

// Fills the window in a fixed order: clear it, copy neighbouring heights onto its edges, complete
// the corners, then subdivide. The master is queried without generating, so just the windows
// present at this moment influence the edges.
void FixedHeightmap::generateContinued(f32 randmax, f32 randfactor, const f32 corners[4]) {
    DSTACK("void FixedHeightmap::generateContinued(irr::f32, irr::f32, irr::f32*)");
    ASSERT(isPowerOfTwoOrZero(m_blocksize));

    for (s32 y = 0; y <= m_blocksize; y++)
        for (s32 x = 0; x <= m_blocksize; x++)
            m_data[x + W * y] = GROUND_HEIGHT_UNSET;

    // Seed the edges from the master: the high edges from the shared border line itself, the low edges
    // from the line one cell outside the window.
    const s16 bs = (s16)m_blocksize;
    // Each row gives where to read relative to the window's origin, where to store in the window,
    // and the direction to step in.
    const struct {
        v2s16 neighbour_start, own_start, dir;
    } rows[4] = {
        {v2s16(0, -1), v2s16(0, 0), v2s16(1, 0)},
        {v2s16(0, bs), v2s16(0, bs), v2s16(1, 0)},
        {v2s16(-1, 0), v2s16(0, 0), v2s16(0, 1)},
        {v2s16(bs, 0), v2s16(bs, 0), v2s16(0, 1)},
    };
    for (const auto &row : rows) {
        // For window (1, 0) of blocksize 16, the first row reads from (16, -1) into (0, 0) and the
        // last from (32, 0) into (16, 0).
        v2s16 n = row.neighbour_start + m_pos_on_master * bs;
        v2s16 o = row.own_start;
        for (s32 i = 0; i <= m_blocksize; i++) {
            f32 h = m_master->getGroundHeight(n, false);
            // An edge is copied only up to the first unset height; its remaining points stay as
            // they are.
            if (h < GROUND_HEIGHT_VALID_MIN)
                break;
            m_data[o.X + W * o.Y] = h;
            n += row.dir;
            o += row.dir;
        }
    }

    // Must match the order of the corners array filled in getHeightmap: origin, +X, +X+Y, +Y.
    const v2s16 corner_points[4] = {v2s16(0, 0), v2s16(bs, 0), v2s16(bs, bs), v2s16(0, bs)};
    for (int i = 0; i < 4; i++) {
        f32 &h = m_data[corner_points[i].X + W * corner_points[i].Y];
        // A corner already seeded from neighbouring terrain is kept; the generator's value is used
        // only where none was found. All four are needed because the first centre is their mean.
        if (!(h > GROUND_HEIGHT_VALID_MIN))
            h = corners[i];
    }

    DiamondSquare(randmax, randfactor);
}

u32 FixedHeightmap::serializedLength(u8 version, u16 blocksize) {
    if (!formatVersionSupported(version))
        throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
    // Four bytes per point, border included: blocksize 16 gives 17 x 17 x 4 = 1156. The version is
    // checked but doesn't alter the size.
    return ((u32)blocksize + 1) * ((u32)blocksize + 1) * 4;
}

u32 FixedHeightmap::serializedLength(u8 version) {
    return serializedLength(version, (u16)m_blocksize);
}

// dest must have room for serializedLength bytes. Heights are written row by row, X running
// fastest, with no key or size of their own, so the reader has to know the blocksize.
void FixedHeightmap::serialize(u8 *dest, u8 version) {
    if (!formatVersionSupported(version))
        throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
    for (s32 i = 0; i < W * H; i++)
        writeS32(&dest[i * 4], encodeHeight(m_data[i]));
}

// src must hold serializedLength bytes for this window's blocksize. The version is checked first,
// so a refused one leaves the heights unchanged.
void FixedHeightmap::deSerialize(const u8 *src, u8 version) {
    if (!formatVersionSupported(version))
        throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
    for (s32 i = 0; i < W * H; i++)
        m_data[i] = decodeHeight(readS32(&src[i * 4]));
}

// ---------------------------------------------------------------------------------------------------------
// UnlimitedHeightmap

UnlimitedHeightmap::UnlimitedHeightmap(s16 blocksize, ValueGenerator *randmax_generator,
                                       ValueGenerator *randfactor_generator, ValueGenerator *base_generator)
    : m_blocksize(blocksize), m_randmax_generator(randmax_generator),
      m_randfactor_generator(randfactor_generator), m_base_generator(base_generator) {
    ASSERT(m_randmax_generator != __null);
    ASSERT(m_randfactor_generator != __null);
    ASSERT(m_base_generator != __null);
    ASSERT(m_blocksize > 0);
    // Stays -1 for a blocksize that is not a power of two; 16 gives 4. The loop ends at 1 << 14,
    // the largest power of two an s16 holds.
    m_blocksize_log2 = -1;
    for (int i = 0; i < 15; i++)
        if (m_blocksize == 1 << i)
            m_blocksize_log2 = i;
}

// The windows and the three generators belong to this object. Each generator is deleted
// separately, so the constructor must be given three distinct objects.
UnlimitedHeightmap::~UnlimitedHeightmap() {
    for (auto &entry : m_heightmaps)
        delete entry.second;
    delete m_randmax_generator;
    delete m_randfactor_generator;
    delete m_base_generator;
}

// Takes a long so that a u16 read from a file arrives unwrapped. The lower limit excludes 0, which
// the bit test alone would accept.
bool UnlimitedHeightmap::isValidBlocksize(long blocksize) {
    return blocksize >= 1 && blocksize <= MAX_BLOCKSIZE && (blocksize & (blocksize - 1)) == 0;
}

// With generate, the missing windows among the 3 x 3 around k are made, so k has neighbours on all
// sides: an empty map gains nine windows, and then moving on to the next key in X adds three.
// Without it, a missing window throws.
FixedHeightmap *UnlimitedHeightmap::getHeightmap(v2s16 k, bool generate) {
    DSTACK("UnlimitedHeightmap::getHeightmap()");
    if (generate) {
        // X outside, Y inside: this order decides which window finds which neighbours to seed from
        // and which random numbers it draws.
        for (int x = k.X - 1; x <= k.X + 1; x++) {
            for (int y = k.Y - 1; y <= k.Y + 1; y++) {
                v2s16 key((s16)x, (s16)y);
                if (m_heightmaps.find(key) != m_heightmaps.end())
                    continue;
                FixedHeightmap *hm = new FixedHeightmap(this, key, m_blocksize);
                // Inserted before generating, so that its own unset heights are what the master answers.
                m_heightmaps[key] = hm;
                // The base generator is asked at window keys, not ground positions. Windows
                // meeting at a corner ask for the same key there.
                const f32 corners[4] = {
                    m_base_generator->getValue(key),
                    m_base_generator->getValue(v2s16((s16)(x + 1), (s16)y)),
                    m_base_generator->getValue(v2s16((s16)(x + 1), (s16)(y + 1))),
                    m_base_generator->getValue(v2s16((s16)x, (s16)(y + 1))),
                };
                f32 randmax = m_randmax_generator->getValue(key);
                f32 randfactor = m_randfactor_generator->getValue(key);
                hm->generateContinued(randmax, randfactor, corners);
            }
        }
    }
    auto it = m_heightmaps.find(k);
    if (it == m_heightmaps.end())
        throw InvalidPositionException("Something went really wrong in UnlimitedHeightmap::getHeightmap");
    return it->second;
}

// findWindow when k is not the last window found: the look-up of getHeightmap, without its exception.
FixedHeightmap *UnlimitedHeightmap::findOtherWindow(v2s16 k) {
    auto it = m_heightmaps.find(k);
    if (it == m_heightmaps.end())
        return nullptr;
    // Only a hit is remembered. A miss must not be, since the window may be generated later; a
    // remembered pointer stays good because windows are kept until the destructor.
    m_last_window = it->second;
    m_last_window_key = k;
    return m_last_window;
}

v2s16 UnlimitedHeightmap::slowWindowKey(v2s16 p) const {
    // Flooring keeps local positions from 0 to blocksize - 1 for negative coordinates too: -1 with
    // blocksize 16 is window -1, local 15, where truncation would give window 0, local -1.
    return v2s16(floorDiv(p.X, m_blocksize), floorDiv(p.Y, m_blocksize));
}

FixedHeightmap *UnlimitedHeightmap::generatedWindow(v2s16 k) {
    // Once the windows around k are complete they remain so, so repeated requests for the same key
    // skip the nine look-ups in getHeightmap.
    if (m_surrounded_known && k == m_surrounded_key)
        return findWindow(k);
    try {
        FixedHeightmap *hm = getHeightmap(k, true);
        m_surrounded_known = true;
        m_surrounded_key = k;
        return hm;
    } catch (InvalidPositionException &) {
        return nullptr;
    }
}

// Looks for the copy of a border height in the lower neighbours when the window owning the
// position has none. With blocksize 16, (16, 5) is local (0, 5) of window (1, 0) and also local
// (16, 5) of window (0, 0). A point off the low borders has no other copy and gives unset.
f32 UnlimitedHeightmap::sharedHeight(v2s16 k, v2s16 l) {
    const s16 bs = m_blocksize;
    const struct {
        bool applies;
        v2s16 key, local;
    } others[3] = {
        {l.X == 0, v2s16(k.X - 1, k.Y), v2s16(bs, l.Y)},
        {l.Y == 0, v2s16(k.X, k.Y - 1), v2s16(l.X, bs)},
        {l.X == 0 && l.Y == 0, v2s16(k.X - 1, k.Y - 1), v2s16(bs, bs)},
    };
    for (const auto &o : others) {
        if (!o.applies)
            continue;
        if (FixedHeightmap *other = findWindow(o.key)) {
            f32 h = other->FixedHeightmap::getGroundHeight(o.local, false);
            if (h > GROUND_HEIGHT_VALID_MIN)
                return h;
        }
    }
    return GROUND_HEIGHT_UNSET;
}

f32 UnlimitedHeightmap::getGroundHeight(v2s16 p, bool generate) {
    const v2s16 k = windowKey(p);
    const v2s16 l = p - k * m_blocksize;
    // generatedWindow may create terrain, findWindow only looks. Either may give null, and the
    // shared copies are tried then as well.
    FixedHeightmap *hm = generate ? generatedWindow(k) : findWindow(k);
    if (hm) {
        f32 h = hm->FixedHeightmap::getGroundHeight(l, false);
        if (h > GROUND_HEIGHT_VALID_MIN)
            return h;
    }
    return sharedHeight(k, l);
}

void UnlimitedHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate) {
    if (!setGroundHeightNoEx(p, y, generate))
        throw InvalidPositionException("UnlimitedHeightmap failed to set height");
}

// Writes the height to each window holding the point, so the copies agree. With blocksize 16, (16,
// 16) is (0, 0) in window (1, 1), (16, 0) in (0, 1), (0, 16) in (1, 0) and (16, 16) in (0, 0).
// True means at least one window took it.
bool UnlimitedHeightmap::setGroundHeightNoEx(v2s16 p, f32 y, bool generate) {
    const s16 bs = m_blocksize;
    v2s16 k = windowKey(p);
    v2s16 l = p - k * bs;

    auto window = [&](v2s16 key) -> FixedHeightmap * {
        if (!generate)
            return findWindow(key);
        try {
            return getHeightmap(key, true);
        } catch (InvalidPositionException &) {
            return nullptr;
        }
    };

    bool success = false;
    if (FixedHeightmap *hm = window(k)) {
        hm->FixedHeightmap::setGroundHeight(l, y, false);
        success = true;
    }
    if (l.X == 0) {
        if (FixedHeightmap *hm = window(v2s16(k.X - 1, k.Y))) {
            hm->FixedHeightmap::setGroundHeight(v2s16(bs, l.Y), y, false);
            success = true;
        }
    }
    if (l.Y == 0) {
        if (FixedHeightmap *hm = window(v2s16(k.X, k.Y - 1))) {
            hm->FixedHeightmap::setGroundHeight(v2s16(l.X, bs), y, false);
            success = true;
        }
    }
    if (l.X == 0 && l.Y == 0) {
        if (FixedHeightmap *hm = window(v2s16(k.X - 1, k.Y - 1))) {
            hm->FixedHeightmap::setGroundHeight(v2s16(bs, bs), y, false);
            return true;
        }
    }
    return success;
}

void UnlimitedHeightmap::print() {
    if (m_heightmaps.empty()) {
        printf("UnlimitedHeightmap::print(): empty.\n");
        return;
    }
    // The map's order gives no bounds for both axes at once, so the smallest and largest keys are
    // searched per axis.
    v2s16 kmin = m_heightmaps.begin()->first;
    v2s16 kmax = kmin;
    for (const auto &entry : m_heightmaps) {
        kmin.X = std::min(kmin.X, entry.first.X);
        kmin.Y = std::min(kmin.Y, entry.first.Y);
        kmax.X = std::max(kmax.X, entry.first.X);
        kmax.Y = std::max(kmax.Y, entry.first.Y);
    }
    int x0 = kmin.X * m_blocksize, y0 = kmin.Y * m_blocksize;
    // One past the last key, and inclusive in the loops, so the closing border line is shown: a
    // single window of blocksize 16 prints 0 to 16.
    int x1 = (kmax.X + 1) * m_blocksize, y1 = (kmax.Y + 1) * m_blocksize;
    printf("UnlimitedHeightmap::print(): from (%i,%i) to (%i,%i)\n", x0, y0, x1, y1);

    f32 hmin = 0, hmax = 0;
    bool any = false;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            f32 h = getGroundHeight(v2s16((s16)x, (s16)y), false);
            if (!(h > GROUND_HEIGHT_VALID_MIN))
                continue;
            // The first height found replaces the starting 0, which would otherwise widen the
            // colour range of terrain lying wholly above or below zero.
            hmin = any ? std::min(hmin, h) : h;
            hmax = any ? std::max(hmax, h) : h;
            any = true;
        }
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            f32 h = getGroundHeight(v2s16((s16)x, (s16)y), false);
            if (h > GROUND_HEIGHT_VALID_MIN) {
                setcolor(h, hmin, hmax);
                printf("%4.0f", h);
                resetcolor();
            } else {
                printf("   -");
            }
        }
        printf("\n");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Master heightmap byte format

namespace {

const char *const NO_ENOUGH_INPUT = "UnlimitedHeightmap::deSerialize: no enough input data";

// Generator texts longer than this are not generator texts (the writer's longest is under 80 bytes).
constexpr size_t MAX_GENERATOR_LINE = 1024;

void readOrThrow(std::istream &is, u8 *buf, size_t n) {
    is.read(reinterpret_cast<char *>(buf), (std::streamsize)n);
    // A short read is detected by the count delivered, so truncated input is never decoded from a
    // partly filled buffer.
    if ((size_t)is.gcount() != n)
        throw SerializationError(NO_ENOUGH_INPUT);
}

// Reads n bytes into buf, growing it only as the bytes arrive, so a length from the file never sizes an
// allocation larger than the data that is really there.
void readGrowing(std::istream &is, std::vector<u8> &buf, size_t n) {
    const size_t chunk = 1 << 16;
    buf.clear();
    while (buf.size() < n) {
        size_t start = buf.size();
        // 264196 bytes, for instance, arrive as four steps of 65536 and one of 2052; input that
        // ends early throws at the step it fails to fill.
        size_t step = std::min(chunk, n - start);
        buf.resize(start + step);
        readOrThrow(is, buf.data() + start, step);
    }
}

// One line up to a line feed (dropped) or the end of the input.
std::string readGeneratorLine(std::istream &is) {
    std::string line;
    for (;;) {
        int c = is.get();
        if (c == std::char_traits<char>::eof() || c == '\n')
            return line;
        // Checked before appending, so a line of exactly MAX_GENERATOR_LINE bytes is still
        // accepted.
        if (line.size() >= MAX_GENERATOR_LINE)
            throw SerializationError("Invalid heightmap generator (deSerialize)");
        line.push_back((char)c);
    }
}

// Run before a window size is computed or the constructor reached, so a bad value in the input
// becomes a SerializationError and not a failed ASSERT.
void checkBlocksize(u16 blocksize) {
    if (!UnlimitedHeightmap::isValidBlocksize(blocksize))
        throw SerializationError("UnlimitedHeightmap::deSerialize: invalid blocksize");
}

} // namespace

void UnlimitedHeightmap::serialize(std::ostream &os, u8 version) {
    if (!formatVersionSupported(version))
        throw VersionMismatchException("ERROR: UnlimitedHeightmap format not supported");
    const u32 hmlen = FixedHeightmap::serializedLength(version, (u16)m_blocksize);
    // One buffer serves all windows: two s16 for the key, then the heights, 1160 bytes in total
    // for blocksize 16.
    std::vector<u8> window(4 + hmlen);
    auto writeWindows = [&]() {
        for (const auto &entry : m_heightmaps) {
            writeS16(&window[0], entry.first.X);
            writeS16(&window[2], entry.first.Y);
            entry.second->serialize(&window[4], version);
            os.write(reinterpret_cast<const char *>(window.data()), (std::streamsize)window.size());
        }
    };

    // From version 8 the generators are stored as text, so any kind can be saved. Their order,
    // randmax, randfactor, base, is the one deSerialize reads.
    if (version >= 8) {
        writeU8(os, version);
        writeU16(os, (u16)m_blocksize);
        m_randmax_generator->serialize(os);
        m_randfactor_generator->serialize(os);
        m_base_generator->serialize(os);
        writeU32(os, (u32)m_heightmaps.size());
        writeWindows();
        return;
    }

    auto *base = dynamic_cast<ConstantGenerator *>(m_base_generator);
    auto *randmax = dynamic_cast<ConstantGenerator *>(m_randmax_generator);
    auto *randfactor = dynamic_cast<ConstantGenerator *>(m_randfactor_generator);
    // Older versions have room for just one number per generator. The test comes before the first
    // write, so a refusal leaves the stream untouched.
    if (!base || !randmax || !randfactor)
        throw SerializationError(
            "Cannot write UnlimitedHeightmap in old version: Generators are not ConstantGenerators.");
    // 2 bytes of blocksize, three constants of 4 and a count of 4 make 18, at the same offsets
    // deSerialize uses. A randmax of 20.5 is stored as 20500.
    u8 header[18];
    writeU16(&header[0], (u16)m_blocksize);
    writeS32(&header[2], encodeConstant(randmax->m_value));
    writeS32(&header[6], encodeConstant(randfactor->m_value));
    writeS32(&header[10], encodeConstant(base->m_value));
    writeU32(&header[14], (u32)m_heightmaps.size());
    writeU8(os, version);
    os.write(reinterpret_cast<const char *>(header), sizeof(header));
    writeWindows();
}

// Rebuilds the map from the bytes serialize writes, without generating anything. The caller owns
// the result; bad or truncated input throws.
UnlimitedHeightmap *UnlimitedHeightmap::deSerialize(std::istream &is) {
    u8 version;
    readOrThrow(is, &version, 1);
    if (!formatVersionSupported(version))
        throw VersionMismatchException("ERROR: UnlimitedHeightmap format not supported");

    u16 blocksize;
    u32 count;
    // Held here until the constructor takes them over, so an exception while reading the header
    // frees those already made.
    std::unique_ptr<ValueGenerator> randmax, randfactor, base;
    if (version >= 8) {
        u8 b[4];
        readOrThrow(is, b, 2);
        blocksize = readU16(b);
        checkBlocksize(blocksize);
        randmax.reset(ValueGenerator::deSerialize(readGeneratorLine(is)));
        randfactor.reset(ValueGenerator::deSerialize(readGeneratorLine(is)));
        base.reset(ValueGenerator::deSerialize(readGeneratorLine(is)));
        readOrThrow(is, b, 4);
        count = readU32(b);
    } else {
        u8 header[18];
        readOrThrow(is, header, sizeof(header));
        blocksize = readU16(&header[0]);
        checkBlocksize(blocksize);
        randmax.reset(new ConstantGenerator((f32)(readS32(&header[2]) * 0.001)));
        randfactor.reset(new ConstantGenerator((f32)(readS32(&header[6]) * 0.001)));
        base.reset(new ConstantGenerator((f32)(readS32(&header[10]) * 0.001)));
        count = readU32(&header[14]);
    }

    std::unique_ptr<UnlimitedHeightmap> hm(
        new UnlimitedHeightmap((s16)blocksize, randmax.release(), randfactor.release(), base.release()));
    const u32 hmlen = FixedHeightmap::serializedLength(version, blocksize);
    std::vector<u8> buf;
    // The count only limits the loop and sizes no allocation; if it is larger than the windows
    // present, the next read throws.
    for (u32 i = 0; i < count; i++) {
        u8 keybytes[4];
        readOrThrow(is, keybytes, 4);
        v2s16 key(readS16(&keybytes[0]), readS16(&keybytes[2]));
        // Read before the test for a repeated key, because the stream must move past the heights
        // of a skipped window to reach the next key.
        readGrowing(is, buf, hmlen);
        if (hm->m_heightmaps.find(key) != hm->m_heightmaps.end())
            continue; // a repeated key: the window read first stays
        std::unique_ptr<FixedHeightmap> window(new FixedHeightmap(hm.get(), key, blocksize));
        window->deSerialize(buf.data(), version);
        hm->m_heightmaps[key] = window.release();
    }
    return hm.release();
}
