// The self-check runner: a check that fails stops the process and names itself. That the checks of every
// module pass on this build is shown by the server's start with --enable-unittests (test_servermain).
#include <gtest/gtest.h>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/selfcheck.h"

namespace {

void failingCheck() {
    int two = 2;
    ASSERT(two == 3);
}

void throwingCheck() {
    throw SerializationError("broken data");
}

} // namespace

TEST(SelfCheck, AFailingCheckStopsTheStartWithItsName) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const struct {
        const char *name;
        SelfCheckFunction function;
        const char *output; // regular expression
    } cases[] = {
        {"failing", failingCheck,
         "Running self-check: compression\n.*Running self-check: failing\n.*void "
         "\\{anonymous\\}::failingCheck\\(\\): Assertion 'two == 3' failed.*self-check failing"},
        {"throwing", throwingCheck,
         "Running self-check: throwing\nSelf-check throwing failed: broken data\n.*Assertion 'self-check "
         "throwing' failed"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                add_selfcheck(c.name, c.function);
                run_tests();
            },
            c.output)
            << c.name;
    }
}

TEST(SelfCheck, PassingChecksReturn) {
    testing::internal::CaptureStderr();
    run_tests();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "run_tests() started\n"
                   "Running self-check: utility\n"
                   "Running self-check: settings\n"
                   "Running self-check: compression\n"
                   "run_tests() passed\n");
}
