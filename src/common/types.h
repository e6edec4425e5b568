// Fixed-width integer names and the small vector and box types used everywhere in the server.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>

typedef uint8_t u8;
typedef int8_t s8;
typedef uint16_t u16;
typedef int16_t s16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef int64_t s64;
typedef float f32;
typedef double f64;

// A three-component vector. Ordering compares X, then Y, then Z, so maps keyed by it iterate in that order.
template <typename T> struct Vec3 {
    // Components start at zero, so a default-constructed vector is the origin and not
    // uninitialised memory.
    T X = 0, Y = 0, Z = 0;

    constexpr Vec3() = default;
    constexpr Vec3(T x, T y, T z) : X(x), Y(y), Z(z) {}
    // Explicit because it can lose information: converting floats to integers cuts toward zero, so
    // (1.9, -1.9, 0) becomes (1, -1, 0). A float component must fit the integer type, or the
    // conversion is undefined.
    template <typename U> explicit constexpr Vec3(const Vec3<U> &o) : X(T(o.X)), Y(T(o.Y)), Z(T(o.Z)) {}

    // Small integer types are computed as int and cast back to T, so the result of a v3s16
    // operation has to fit 16 bits to keep its value.
    constexpr Vec3 operator+(const Vec3 &o) const { return Vec3(T(X + o.X), T(Y + o.Y), T(Z + o.Z)); }
    constexpr Vec3 operator-(const Vec3 &o) const { return Vec3(T(X - o.X), T(Y - o.Y), T(Z - o.Z)); }
    constexpr Vec3 operator*(const Vec3 &o) const { return Vec3(T(X * o.X), T(Y * o.Y), T(Z * o.Z)); }
    // Integer division cuts toward zero, so -1 / 16 is 0 and not -1. Going from node to block
    // coordinates needs getContainerPos, which rounds down. For integer types no component of the
    // divisor may be zero.
    constexpr Vec3 operator/(const Vec3 &o) const { return Vec3(T(X / o.X), T(Y / o.Y), T(Z / o.Z)); }
    // The factor is converted to T before the multiplication: 0.5 passed to a v3s16 becomes 0 and
    // clears the vector. Convert to v3f first to scale by a fraction.
    constexpr Vec3 operator*(T s) const { return Vec3(T(X * s), T(Y * s), T(Z * s)); }
    constexpr Vec3 operator/(T s) const { return Vec3(T(X / s), T(Y / s), T(Z / s)); }
    constexpr Vec3 operator-() const { return Vec3(T(-X), T(-Y), T(-Z)); }
    // The compound forms go through the binary operators, so both round and narrow in the same
    // way.
    Vec3 &operator+=(const Vec3 &o) { return *this = *this + o; }
    Vec3 &operator-=(const Vec3 &o) { return *this = *this - o; }
    Vec3 &operator*=(T s) { return *this = *this * s; }
    Vec3 &operator/=(T s) { return *this = *this / s; }

    // Exact comparison, also for floats: results that differ by a rounding error are unequal, and
    // a vector with a NaN component is not equal even to itself.
    constexpr bool operator==(const Vec3 &o) const { return X == o.X && Y == o.Y && Z == o.Z; }
    constexpr bool operator!=(const Vec3 &o) const { return !(*this == o); }
    // (1, 9, 9) sorts before (2, 0, 0), since a later axis counts only when the earlier ones are
    // equal. A map needs a consistent order, which NaN components would break, so they must not be
    // used in keys.
    constexpr bool operator<(const Vec3 &o) const {
        if (X != o.X)
            return X < o.X;
        if (Y != o.Y)
            return Y < o.Y;
        return Z < o.Z;
    }

    // Each product starts from an f64, so large integer components do not overflow: 50000 squared
    // is already beyond the s32 range.
    f64 getLength() const { return std::sqrt(f64(X) * X + f64(Y) * Y + f64(Z) * Z); }
    // The difference is formed in T before it is widened, so it has to fit T on each axis.
    f64 getDistanceFrom(const Vec3 &o) const { return (*this - o).getLength(); }
};

// The two-component counterpart of Vec3, with the same rules for narrowing, division and exact
// comparison. Ordering compares X, then Y.
template <typename T> struct Vec2 {
    T X = 0, Y = 0;

    constexpr Vec2() = default;
    constexpr Vec2(T x, T y) : X(x), Y(y) {}
    template <typename U> explicit constexpr Vec2(const Vec2<U> &o) : X(T(o.X)), Y(T(o.Y)) {}

    constexpr Vec2 operator+(const Vec2 &o) const { return Vec2(T(X + o.X), T(Y + o.Y)); }
    constexpr Vec2 operator-(const Vec2 &o) const { return Vec2(T(X - o.X), T(Y - o.Y)); }
    constexpr Vec2 operator*(const Vec2 &o) const { return Vec2(T(X * o.X), T(Y * o.Y)); }
    constexpr Vec2 operator/(const Vec2 &o) const { return Vec2(T(X / o.X), T(Y / o.Y)); }
    constexpr Vec2 operator*(T s) const { return Vec2(T(X * s), T(Y * s)); }
    constexpr Vec2 operator/(T s) const { return Vec2(T(X / s), T(Y / s)); }
    constexpr Vec2 operator-() const { return Vec2(T(-X), T(-Y)); }
    Vec2 &operator+=(const Vec2 &o) { return *this = *this + o; }
    Vec2 &operator-=(const Vec2 &o) { return *this = *this - o; }
    Vec2 &operator*=(T s) { return *this = *this * s; }
    Vec2 &operator/=(T s) { return *this = *this / s; }

    constexpr bool operator==(const Vec2 &o) const { return X == o.X && Y == o.Y; }
    constexpr bool operator!=(const Vec2 &o) const { return !(*this == o); }
    // Y decides only when X is equal: (1, 5) comes before (2, 0), and (1, 5) before (1, 6).
    constexpr bool operator<(const Vec2 &o) const { return X != o.X ? X < o.X : Y < o.Y; }

    f64 getLength() const { return std::sqrt(f64(X) * X + f64(Y) * Y); }
    f64 getDistanceFrom(const Vec2 &o) const { return (*this - o).getLength(); }
};

typedef Vec3<s16> v3s16;
typedef Vec2<s16> v2s16;
typedef Vec3<s32> v3s32;
typedef Vec2<s32> v2s32;
typedef Vec3<f32> v3f;
typedef Vec2<f32> v2f;

// The unary plus promotes 8-bit components to int, so they print as numbers: a u8 of 65 gives "65"
// and not "A".
template <typename T> std::ostream &operator<<(std::ostream &os, const Vec3<T> &v) {
    return os << "(" << +v.X << "," << +v.Y << "," << +v.Z << ")";
}
template <typename T> std::ostream &operator<<(std::ostream &os, const Vec2<T> &v) {
    return os << "(" << +v.X << "," << +v.Y << ")";
}

// An axis-aligned box given by its smallest and largest corner.
struct aabb3f {
    v3f MinEdge, MaxEdge;

    // Both corners are then zero, which makes a box of one point at the origin and not an empty
    // one.
    aabb3f() = default;
    // The corners are stored as given, without sorting. The caller must pass min no larger than
    // max on each axis, because the tests below rely on it.
    aabb3f(const v3f &min, const v3f &max) : MinEdge(min), MaxEdge(max) {}
    aabb3f(f32 minx, f32 miny, f32 minz, f32 maxx, f32 maxy, f32 maxz)
        : MinEdge(minx, miny, minz), MaxEdge(maxx, maxy, maxz) {}

    // True when the boxes overlap; touching faces count as overlap.
    bool intersectsWithBox(const aabb3f &o) const {
        // The boxes overlap only if their ranges overlap on all three axes; a gap on a single axis
        // is enough for false.
        return MinEdge.X <= o.MaxEdge.X && MinEdge.Y <= o.MaxEdge.Y && MinEdge.Z <= o.MaxEdge.Z &&
               MaxEdge.X >= o.MinEdge.X && MaxEdge.Y >= o.MinEdge.Y && MaxEdge.Z >= o.MinEdge.Z;
    }
    // The faces belong to the box, so a point on a face shared by two boxes is inside both.
    bool isPointInside(const v3f &p) const {
        return p.X >= MinEdge.X && p.X <= MaxEdge.X && p.Y >= MinEdge.Y && p.Y <= MaxEdge.Y &&
               p.Z >= MinEdge.Z && p.Z <= MaxEdge.Z;
    }
    aabb3f operator+(const v3f &offset) const { return aabb3f(MinEdge + offset, MaxEdge + offset); }
    v3f getExtent() const { return MaxEdge - MinEdge; }
    v3f getCenter() const { return (MinEdge + MaxEdge) / 2.0f; }
};
