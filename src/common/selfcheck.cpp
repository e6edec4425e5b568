/*
 * Runs a list of quick checks on known values and stops the process at the first that fails. Other
 * modules register theirs through add_selfcheck before run_tests, which appends them to the three
 * built-in ones and calls each in turn. A check reports failure through ASSERT or by throwing, and
 * both end in assert_fail.
 */
#include "common/selfcheck.h"

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "common/compression.h"
#include "common/debug.h"
#include "common/settings.h"
#include "common/utility.h"

namespace {
struct SelfCheck {
    const char *name;
    SelfCheckFunction function;
};
std::vector<SelfCheck> &addedChecks() {
    // Constructed on first use, so the list exists however early add_selfcheck is called.
    static std::vector<SelfCheck> checks;
    return checks;
}
} // namespace

void add_selfcheck(const char *name, SelfCheckFunction function) {
    addedChecks().push_back({name, function});
}

void selfcheck_utility() {
    u8 buf[6];
    // Expects the high byte first: -1 gives FF FF, 1 gives 00 01 and -32768 gives 80 00.
    writeV3S16(buf, v3s16(-1, 1, -32768));
    ASSERT(buf[0] == 0xFF && buf[1] == 0xFF && buf[2] == 0x00 && buf[3] == 0x01);
    ASSERT(buf[4] == 0x80 && buf[5] == 0x00);
    ASSERT(readV3S16(buf) == v3s16(-1, 1, -32768));
    writeU32(buf, 0x12345678);
    ASSERT(readU32(buf) == 0x12345678 && buf[0] == 0x12 && buf[3] == 0x78);

    ASSERT(trim(" \ta b\r\n") == "a b");
    ASSERT(trim(" \t\r\n").empty());
    ASSERT(lowercase("Foo bAR") == "foo bar");
    ASSERT(is_yes("YeS") && !is_yes("") && !is_yes("FAlse"));
    // Exact comparison works because halves are exact in a float. Whole turns are dropped and the
    // sign stays: -365.5 + 360 = -5.5.
    ASSERT(wrapDegrees(720.5f) == 0.5f && wrapDegrees(-365.5f) == -5.5f);

    // Block positions round down in steps of 16: -1 and -16 lie in block -1, -17 in block -2.
    // Division that truncates would put -1 in block 0.
    ASSERT(getNodeBlockPos(v3s16(15, -1, -16)) == v3s16(0, -1, -1));
    ASSERT(getNodeBlockPos(v3s16(16, -17, 0)) == v3s16(1, -2, 0));
    ASSERT(packDir(v3s16(1, 0, -1)) == 33 && packDir(v3s16(0, -1, 0)) == 8);
    for (int i = 0; i < 26; i++)
        for (int j = 0; j < i; j++)
            ASSERT(g_26dirs[i] != g_26dirs[j]);

    SharedBuffer<u8> a(4);
    a[0] = 7;
    // A copy shares the bytes, so the write through b must show in a.
    SharedBuffer<u8> b = a;
    b[0] = 8;
    ASSERT(a[0] == 8 && *a == *b);
}

void selfcheck_settings() {
    Settings s;
    s.setDefaultValue("n", "70000");
    // Values out of range clamp to the type's limit instead of wrapping; 70000 would wrap to 4464
    // in 16 bits.
    ASSERT(s.getUInt16("n") == 65535 && s.getInt16("n") == 32767 && s.getInt32("n") == 70000);
    s.set("n", "-5x");
    ASSERT(s.getUInt16("n") == 0 && s.getInt16("n") == -5);
    ASSERT(!s.getFlag("missing") && s.exists("n") && !s.exists("missing"));
}

void selfcheck_compression() {
    const u8 bytes[] = {1, 5, 5, 1};
    SharedBuffer<u8> data(bytes, 4);
    // The last run-length version and the first zlib one.
    for (u8 version : {10, 11}) {
        std::ostringstream os(std::ios_base::binary);
        compress(data, os, version);
        // Shows that decompress stops at the end of its section: a byte read too far would be
        // missing from the tail.
        os << "tail";
        std::istringstream is(os.str(), std::ios_base::binary);
        std::ostringstream out(std::ios_base::binary);
        // The limit equals the output size, so exactly max_size bytes must still pass.
        decompress(is, out, version, 4);
        ASSERT(out.str() == std::string(reinterpret_cast<const char *>(bytes), 4));
        std::string tail;
        is >> tail;
        ASSERT(tail == "tail");
    }
}

void run_tests() {
    DSTACK("void run_tests()");
    std::vector<SelfCheck> checks = {
        {"utility", selfcheck_utility},
        {"settings", selfcheck_settings},
        {"compression", selfcheck_compression},
    };
    checks.insert(checks.end(), addedChecks().begin(), addedChecks().end());
    dstream << "run_tests() started" << std::endl;
    for (const SelfCheck &check : checks) {
        dstream << "Running self-check: " << check.name << std::endl;
        // A failed assertion inside the check prints this scope with the check's name.
        DSTACK("self-check %s", check.name);
        // The scope opened above lies outside the try block, so it is still on the stack when the
        // handler calls assert_fail.
        try {
            check.function();
        } catch (std::exception &e) {
            dstream << "Self-check " << check.name << " failed: " << e.what() << std::endl;
            std::string assertion = std::string("self-check ") + check.name;
            assert_fail(assertion.c_str(), debug_module_path(__FILE__).c_str(), __LINE__,
                        __PRETTY_FUNCTION__);
        }
    }
    dstream << "run_tests() passed" << std::endl;
}
