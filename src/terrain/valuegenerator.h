// Value generators: small function objects that map a position of the coarse terrain grid (one unit per
// window of the master heightmap) to a float. The master heightmap owns three of them: the corner heights,
// the random amplitude of diamond-square and the factor by which that amplitude shrinks per level.
// A generator has a one-line text form ("constant 45", "linear 0 80 0", "power 1 2 0 2") used by the
// configuration and by the master heightmap file.
#pragma once

#include <ostream>
#include <string>

#include "common/types.h"

class ValueGenerator {
public:
    virtual ~ValueGenerator() = default;
    // The type word of the text form: "constant", "linear" or "power".
    virtual const char *getName() const = 0;
    virtual f32 getValue(v2s16 p) = 0;
    // Writes the text form: the type word, a space, the numbers separated by single spaces, a line feed.
    // Numbers are formatted as a default std::ostream formats a double (six significant digits).
    virtual void serialize(std::ostream &os) = 0;

    // Parses a text form and returns a new generator owned by the caller. Numbers that are missing are 0;
    // trailing text is ignored. Throws SerializationError "Invalid heightmap generator (deSerialize)"
    // for an unknown (or empty) type word; nothing is allocated then.
    static ValueGenerator *deSerialize(std::string s);
};

// The same value everywhere.
class ConstantGenerator : public ValueGenerator {
public:
    explicit ConstantGenerator(f32 value = 0) : m_value(value) {}
    const char *getName() const override { return "constant"; }
    f32 getValue(v2s16 p) override;
    void serialize(std::ostream &os) override;

    f32 m_value;
};

// m_height + X * m_slope.X + Y * m_slope.Y.
class LinearGenerator : public ValueGenerator {
public:
    LinearGenerator(f32 height = 0, v2f slope = v2f(0, 0)) : m_height(height), m_slope(slope) {}
    const char *getName() const override { return "linear"; }
    f32 getValue(v2s16 p) override;
    void serialize(std::ostream &os) override;

    f32 m_height;
    v2f m_slope;
};

// m_height + pow(X, m_power) * m_scale.X + pow(Y, m_power) * m_scale.Y, in double precision (a negative
// coordinate with a non-integral power gives NaN).
class PowerGenerator : public ValueGenerator {
public:
    PowerGenerator(f32 height = 0, v2f scale = v2f(0, 0), f32 power = 0)
        : m_height(height), m_scale(scale), m_power(power) {}
    const char *getName() const override { return "power"; }
    f32 getValue(v2s16 p) override;
    void serialize(std::ostream &os) override;

    f32 m_height;
    v2f m_scale;
    f32 m_power;
};
