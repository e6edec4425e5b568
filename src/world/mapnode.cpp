#include "world/mapnode.h"

const u8 light_decode_table[16] = {0, 6, 8, 11, 14, 19, 26, 34, 45, 61, 81, 108, 143, 191, 255, 0};

void MapNode::lightBankFail(const char *function, unsigned int line) {
    assert_fail("0", debug_module_path(__FILE__).c_str(), line, function);
}
