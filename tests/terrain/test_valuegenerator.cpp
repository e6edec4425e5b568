/*
 * Checks the text form of the constant, linear and power generators in both directions. A text is
 * parsed into a generator, the generator is evaluated at a point, and its written form is compared
 * with the expected line or parsed again. Texts with an unknown type word must raise
 * SerializationError.
 */
#include <cmath>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "terrain/valuegenerator.h"

namespace {

std::string textOf(ValueGenerator &g) {
    std::ostringstream os;
    g.serialize(os);
    return os.str();
}

TEST(ValueGenerator, TextsGiveValuesAndCanonicalTexts) {
    // Missing numbers count as 0 and trailing words are ignored. The power form adds an offset to
    // each slope times its coordinate raised to the power: 1 + 2 * 3^2 + 0 = 19, and (-2)^3 + 3^3
    // = 19. Writing keeps six significant digits, hence 1.23457e+06.
    const struct {
        const char *text;
        const char *name;
        v2s16 p;
        f32 value;
        const char *written;
    } cases[] = {
        {"constant 45.0", "constant", {3, -7}, 45, "constant 45\n"},
        {"constant 0.6", "constant", {0, 0}, 0.6f, "constant 0.6\n"},
        {"linear 0 0 0", "linear", {100, -100}, 0, "linear 0 0 0\n"},
        {"linear 0 80 0", "linear", {2, 5}, 160, "linear 0 80 0\n"},
        {"linear 5", "linear", {9, 9}, 5, "linear 5 0 0\n"},
        {"power 1 2 0 2", "power", {3, 4}, 19, "power 1 2 0 2\n"},
        {"power 0 1 1 3 trailing words", "power", {-2, 3}, 19, "power 0 1 1 3\n"},
        {"constant", "constant", {1, 1}, 0, "constant 0\n"},
        {"constant 1234567.8", "constant", {0, 0}, 1234567.8f, "constant 1.23457e+06\n"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<ValueGenerator> g(ValueGenerator::deSerialize(c.text));
        EXPECT_STREQ(g->getName(), c.name) << c.text;
        EXPECT_FLOAT_EQ(g->getValue(c.p), c.value) << c.text;
        EXPECT_EQ(textOf(*g), c.written) << c.text;
    }
}

TEST(ValueGenerator, WrittenTextReadsBackTheSameGenerator) {
    const char *texts[] = {"constant -3.25", "linear 1.5 -2 0.125", "power 7 0.5 -0.25 1.5"};
    for (const char *text : texts) {
        std::unique_ptr<ValueGenerator> a(ValueGenerator::deSerialize(text));
        std::string written = textOf(*a);
        // Drops the newline that serialize appends, so the parser gets the bare line.
        std::unique_ptr<ValueGenerator> b(ValueGenerator::deSerialize(written.substr(0, written.size() - 1)));
        EXPECT_EQ(textOf(*b), written);
        for (v2s16 p : {v2s16(0, 0), v2s16(3, 9), v2s16(12, 1)})
            EXPECT_FLOAT_EQ(a->getValue(p), b->getValue(p)) << text << p;
    }
}

TEST(ValueGenerator, PowerOfNegativeCoordinateWithFractionalPowerIsNaN) {
    PowerGenerator g(0, v2f(1, 0), 0.5f);
    EXPECT_TRUE(std::isnan(g.getValue(v2s16(-4, 0))));
    EXPECT_FLOAT_EQ(g.getValue(v2s16(4, 0)), 2);
}

TEST(ValueGenerator, UnknownTypeWordIsRejected) {
    // The type word is case-sensitive, must start the text and ends at a space, so a tab or comma
    // becomes part of the word.
    const char *texts[] = {"Constant 45", " constant 45", "", "cubic 1 2", "constant\t45", "linear,1"};
    for (const char *text : texts) {
        try {
            delete ValueGenerator::deSerialize(text);
            ADD_FAILURE() << "accepted: '" << text << "'";
        } catch (SerializationError &e) {
            EXPECT_STREQ(e.what(), "Invalid heightmap generator (deSerialize)");
        }
    }
}

} // namespace
