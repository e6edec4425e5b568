/*
 * Evaluates the three kinds of position-to-number function and converts them to and from their
 * one-line text. Each serialize passes its type word and its numbers to writeTextForm in the order
 * in which ValueGenerator::deSerialize reads them back, so word and order must change on both
 * sides together.
 */
#include "terrain/valuegenerator.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "common/exceptions.h"

namespace {

// Writes the numbers of a text form the way a default output stream formats doubles.
void writeTextForm(std::ostream &os, const char *name, std::initializer_list<f32> numbers) {
    std::ostringstream ss;
    // The classic locale keeps the decimal point a point whatever the global locale, as the parser
    // expects.
    ss.imbue(std::locale::classic());
    ss << name;
    for (f32 n : numbers)
        ss << ' ' << (double)n;
    ss << '\n';
    os << ss.str();
}

} // namespace

f32 ConstantGenerator::getValue(v2s16 p) {
    return m_value;
}

void ConstantGenerator::serialize(std::ostream &os) {
    writeTextForm(os, getName(), {m_value});
}

f32 LinearGenerator::getValue(v2s16 p) {
    return m_height + p.X * m_slope.X + p.Y * m_slope.Y;
}

void LinearGenerator::serialize(std::ostream &os) {
    writeTextForm(os, getName(), {m_height, m_slope.X, m_slope.Y});
}

f32 PowerGenerator::getValue(v2s16 p) {
    // A power of 0 makes both pow terms 1, even at coordinate 0: "power 1 2 3" gives 6 everywhere.
    return (f32)(m_height + std::pow((double)p.X, (double)m_power) * m_scale.X +
                 std::pow((double)p.Y, (double)m_power) * m_scale.Y);
}

void PowerGenerator::serialize(std::ostream &os) {
    writeTextForm(os, getName(), {m_height, m_scale.X, m_scale.Y, m_power});
}

ValueGenerator *ValueGenerator::deSerialize(std::string s) {
    size_t space = s.find(' ');
    std::string name = s.substr(0, space);
    std::istringstream is(space == std::string::npos ? std::string() : s.substr(space + 1));
    is.imbue(std::locale::classic());
    // A number that is missing or unparsable leaves 0 (extraction stops at the first failure).
    auto next = [&is]() {
        f32 f = 0;
        if (is)
            is >> f;
        // An overflowing number stores the largest float and fails, so it too becomes 0 here.
        return is ? f : 0.0f;
    };

    if (name == "constant") {
        f32 value = next();
        return new ConstantGenerator(value);
    }
    if (name == "linear") {
        f32 height = next();
        // Separate statements fix the reading order, which constructor arguments would leave
        // unspecified.
        f32 sx = next();
        f32 sy = next();
        return new LinearGenerator(height, v2f(sx, sy));
    }
    if (name == "power") {
        f32 height = next();
        f32 kx = next();
        f32 ky = next();
        f32 power = next();
        return new PowerGenerator(height, v2f(kx, ky), power);
    }
    throw SerializationError("Invalid heightmap generator (deSerialize)");
}
