// Heightmaps: functions from a 2D grid position to a ground height in nodes.
//
// Heightmappish is the interface of everything that can be asked for ground heights (heightmaps, but also
// the map and its sectors). FixedHeightmap is a square window of (blocksize + 1)^2 heights on a larger
// master heightmap, filled by diamond-square so that it continues its neighbours; WrapperHeightmap forwards
// to any Heightmappish (the map aims one at itself to be the master of sector heightmaps);
// UnlimitedHeightmap is the world's coarse master surface, made of FixedHeightmap windows created on demand.
//
// Thread safety: none of these classes has a lock; the owner serialises their use. Generation draws from the
// process-wide rand() in a fixed order, on which the generated world depends.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "terrain/valuegenerator.h"

// Stored in a point that has no height; returned when a height is not found.
constexpr f32 GROUND_HEIGHT_UNSET = -10000000.0f;
// A height counts as present only above this.
constexpr f32 GROUND_HEIGHT_VALID_MIN = -9000000.0f;

class Heightmappish {
public:
    virtual ~Heightmappish() = default;
    // The height at p, or GROUND_HEIGHT_UNSET when there is none. generate asks a heightmap that creates
    // content on demand to create what is missing.
    virtual f32 getGroundHeight(v2s16 p, bool generate = false) = 0;
    // Sets the height at p. Implementations throw InvalidPositionException where they hold no such point.
    virtual void setGroundHeight(v2s16 p, f32 y, bool generate = false) = 0;
    // Like setGroundHeight, but false (and nothing changed) where setGroundHeight would throw
    // InvalidPositionException. Generation writes every border point through to its master and a refusal
    // is an ordinary answer there, too common to be an exception.
    virtual bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false);

    // (slope along X, slope along Y) from the axis neighbours of p: the central difference when both are
    // present, one-sided with one, and (0, 0) as a whole when an axis has none. Never generates.
    v2f getSlope(v2s16 p);
    // The same from heights already read: at p, then at p - (1, 0), p + (1, 0), p - (0, 1), p + (0, 1).
    static v2f slopeOf(f32 h0, f32 x_minus, f32 x_plus, f32 y_minus, f32 y_plus) {
        const f32 minus[2] = {x_minus, y_minus}, plus[2] = {x_plus, y_plus};
        f32 slopes[2];
        for (int i = 0; i < 2; i++) {
            const bool m_present = minus[i] > GROUND_HEIGHT_VALID_MIN, p_present = plus[i] > GROUND_HEIGHT_VALID_MIN;
            const int count = (m_present ? 1 : 0) + (p_present ? 1 : 0);
            if (count == 0)
                return v2f(0, 0);
            slopes[i] = ((p_present ? plus[i] - h0 : 0) - (m_present ? minus[i] - h0 : 0)) / count;
        }
        return v2f(slopes[0], slopes[1]);
    }
};

class Heightmap : public Heightmappish {};

// Forwards every call unchanged to its target (not owned).
class WrapperHeightmap : public Heightmap {
public:
    explicit WrapperHeightmap(Heightmappish *target) : m_target(target) {}
    f32 getGroundHeight(v2s16 p, bool generate = false) override;
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override;
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override;

private:
    Heightmappish *m_target;
};

// A window of (blocksize + 1) x (blocksize + 1) heights on a master heightmap: local point p is master point
// p + m_pos_on_master * m_blocksize. The outer rows and columns are shared with the neighbouring windows.
// Generation reads heights outside the window from the master and writes its border (and whatever it
// spreads into outside the window) through to the master.
class FixedHeightmap : public Heightmap {
public:
    // master is not owned. Every point starts as GROUND_HEIGHT_UNSET.
    FixedHeightmap(Heightmap *master, v2s16 pos_on_master, int blocksize);
    ~FixedHeightmap() override;
    FixedHeightmap(const FixedHeightmap &) = delete;
    FixedHeightmap &operator=(const FixedHeightmap &) = delete;

    // The stored value inside the window (possibly GROUND_HEIGHT_UNSET), GROUND_HEIGHT_UNSET outside.
    f32 getGroundHeight(v2s16 p, bool generate = false) override {
        return isInside(p) ? m_data[p.X + W * p.Y] : GROUND_HEIGHT_UNSET;
    }
    // Where the heights from p to last (both inside the window) lie: the height at p, rows stride apart.
    // Null (and stride unset) when either is outside.
    f32 *heightsFrom(v2s16 p, v2s16 last, s32 &stride) {
        if (!isInside(p) || !isInside(last))
            return nullptr;
        stride = W;
        return m_data + p.X + W * p.Y;
    }
    // The heights at p, p + (1, 0), ... p + (count - 1, 0) into dest, as getGroundHeight gives them.
    void getGroundHeightRow(v2s16 p, s32 count, f32 *dest) const;
    // Stores y inside the window; outside throws InvalidPositionException
    // "Somebody tried to get/set something in a nonexistent position.".
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override {
        if (!FixedHeightmap::setGroundHeightNoEx(p, y))
            throwNonexistent();
    }
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override {
        if (!isInside(p))
            return false;
        m_data[p.X + W * p.Y] = y;
        return true;
    }

    // Means of the present heights at distance d from p along the axes, (1,0) (0,1) (-1,0) (0,-1), or the
    // diagonals, (1,1) (-1,-1) (-1,1) (1,-1). Points outside the window (or unset inside it) are asked from
    // the master. GROUND_HEIGHT_UNSET when none of them is present (which only corner heights at or below
    // GROUND_HEIGHT_VALID_MIN, from a generator text, bring about).
    f32 avgNeighbours(v2s16 p, s16 d);
    f32 avgDiagNeighbours(v2s16 p, s16 d);

    // One diamond-square step at p (one rand() call). True when the points of the next step around p are
    // to be made (the height was stored and the level has a next step).
    bool makeDiamond(v2s16 p, s16 size, f32 randmax);
    bool makeSquare(v2s16 p, s16 size, f32 randmax);
    // Subdivides the whole window; blocksize must be a power of two (assertion).
    void DiamondSquare(f32 randmax, f32 randfactor);
    // Fills the window so that it continues the master: edges seeded from the master, missing corners
    // from corners[] (at local (0,0), (bs,0), (bs,bs), (0,bs)), then DiamondSquare.
    void generateContinued(f32 randmax, f32 randfactor, const f32 corners[4]);

    // Byte format (versions 2 to 11): (blocksize + 1)^2 signed 32-bit big-endian heights x 1000, truncated
    // toward zero, in index order (x + W * y). No header. Other versions throw VersionMismatchException
    // "ERROR: FixedHeightmap format not supported". Heights beyond the s32 range are clamped to it.
    static u32 serializedLength(u8 version, u16 blocksize);
    u32 serializedLength(u8 version);
    // dest must hold serializedLength(version) bytes.
    void serialize(u8 *dest, u8 version);
    // src must hold serializedLength(version) bytes.
    void deSerialize(const u8 *src, u8 version);

    v2s16 getPosOnMaster() const { return m_pos_on_master; }
    // Makes master (not owned) the master from now on.
    void setMaster(Heightmap *master) { m_master = master; }
    s32 getBlockSize() const { return m_blocksize; }

private:
    [[noreturn]] static void throwNonexistent();
    // Stores a generated height: through the master on the border and outside the window, locally inside.
    // Returns false when the master refused the write.
    bool storeGenerated(v2s16 q, f32 h);
    bool isInside(v2s16 p) const { return p.X >= 0 && p.X < W && p.Y >= 0 && p.Y < H; }
    // The height at q for a neighbour mean: the window's own when present, else the master's.
    f32 neighbourHeight(v2s16 q) {
        if (isInside(q) && m_data[q.X + W * q.Y] > GROUND_HEIGHT_VALID_MIN)
            return m_data[q.X + W * q.Y];
        return m_master->getGroundHeight(q + m_pos_on_master * (s16)m_blocksize, false);
    }

    Heightmap *m_master;
    v2s16 m_pos_on_master;
    s32 m_blocksize;
    s32 W;
    s32 H;
    f32 *m_data; // owned, W * H heights
};

// The parameters of a new master heightmap, from the configuration.
struct HMParams {
    u16 blocksize = 32;
    std::string randmax = "constant 45.0";
    std::string randfactor = "constant 0.6";
    std::string base = "linear 0 0 0";
};

// The world's unbounded master surface. The window at key k covers master points k * bs .. k * bs + bs in
// both axes; border lines are stored in both windows that share them, corners in four.
class UnlimitedHeightmap : public Heightmap {
public:
    // Takes ownership of the three generators (each non-null, assertion). blocksize must be positive
    // (assertion) and a power of two for generation to work: check outside values with isValidBlocksize.
    UnlimitedHeightmap(s16 blocksize, ValueGenerator *randmax_generator, ValueGenerator *randfactor_generator,
                       ValueGenerator *base_generator);
    ~UnlimitedHeightmap() override;
    UnlimitedHeightmap(const UnlimitedHeightmap &) = delete;
    UnlimitedHeightmap &operator=(const UnlimitedHeightmap &) = delete;

    // The largest blocksize accepted from a configuration or a file. Generating one window makes its eight
    // neighbours too, and every save pass writes all windows: at 1024 a new world holds nine windows of
    // 1025 x 1025 heights (about 38 MB, and as much again in each written file); every doubling is four
    // times that in memory, file size and generation time.
    static constexpr s16 MAX_BLOCKSIZE = 1024;
    // True for a blocksize the master heightmap can work with: a power of two from 1 to MAX_BLOCKSIZE.
    static bool isValidBlocksize(long blocksize);

    // Debug dump of the covered area to standard output with ANSI colours.
    void print();

    // The window at key k. With generate, first creates (and generates) any missing window of the 3 x 3
    // around k, x outer and y inner. Throws InvalidPositionException when there is still none.
    FixedHeightmap *getHeightmap(v2s16 k, bool generate);

    // Never throws; GROUND_HEIGHT_UNSET when no existing window holds p.
    f32 getGroundHeight(v2s16 p, bool generate = false) override;
    // Stores y in every existing window that holds p. Throws InvalidPositionException
    // "UnlimitedHeightmap failed to set height" when none does.
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override;
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override;

    // Master heightmap byte format, versions 2 to 11 (other versions throw VersionMismatchException
    // "ERROR: UnlimitedHeightmap format not supported"). Versions 2 to 7 need constant generators
    // (SerializationError otherwise).
    void serialize(std::ostream &os, u8 version);
    // Reads a master heightmap; returns a new object owned by the caller. Throws SerializationError
    // (truncated data, bad generator text, bad blocksize) or VersionMismatchException; never allocates more
    // than the input holds.
    static UnlimitedHeightmap *deSerialize(std::istream &is);

    s16 getBlockSize() const { return m_blocksize; }
    const std::map<v2s16, FixedHeightmap *> &getHeightmaps() const { return m_heightmaps; }
    ValueGenerator *getRandmaxGenerator() const { return m_randmax_generator; }
    ValueGenerator *getRandfactorGenerator() const { return m_randfactor_generator; }
    ValueGenerator *getBaseGenerator() const { return m_base_generator; }

private:
    // The window at k, null when there is none. Windows are never removed, so the last one found is kept
    // for the next look-up (heights are asked point by point, mostly of one window).
    FixedHeightmap *findWindow(v2s16 k) {
        if (m_last_window != nullptr && k == m_last_window_key)
            return m_last_window;
        return findOtherWindow(k);
    }
    FixedHeightmap *findOtherWindow(v2s16 k);
    // The key of the window whose lower corner area holds p (k * bs <= p < k * bs + bs).
    v2s16 windowKey(v2s16 p) const {
        if (m_blocksize_log2 >= 0) // an arithmetic shift is the floor division
            return v2s16((s16)(p.X >> m_blocksize_log2), (s16)(p.Y >> m_blocksize_log2));
        return slowWindowKey(p);
    }
    v2s16 slowWindowKey(v2s16 p) const;
    // The window at k, the 3 x 3 windows around it made first when missing; null when there is none.
    FixedHeightmap *generatedWindow(v2s16 k);
    // The height at local point l of window k from the windows before k that share it (l on their
    // border), GROUND_HEIGHT_UNSET when none has it.
    f32 sharedHeight(v2s16 k, v2s16 l);

    std::map<v2s16, FixedHeightmap *> m_heightmaps; // owned
    FixedHeightmap *m_last_window = nullptr;        // the last window findWindow found
    v2s16 m_last_window_key;
    // A key whose 3 x 3 windows around it all exist: generating there has nothing left to make.
    bool m_surrounded_known = false;
    v2s16 m_surrounded_key;
    s16 m_blocksize;
    int m_blocksize_log2; // log2 of a blocksize that is a power of two, -1 for any other
    ValueGenerator *m_randmax_generator;    // owned
    ValueGenerator *m_randfactor_generator; // owned
    ValueGenerator *m_base_generator;       // owned
};
