// Feeds bytes to the object list reader as a block file or an object data message would, over a list that
// already holds one object of each type. Whatever was read is stepped and written again, and what the list
// writes must read back whole.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/debug.h"
#include "world/mapblock.h"
#include "world/mapblockobject.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The wrap warnings of objects outside their block would flood the console.
    g_debugstreams[0] = nullptr;
    g_debugstreams[1] = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    auto *sign = new SignObject(nullptr, 0, v3f(10, 20, 30));
    sign->setText("sign");
    block.addObject(sign);
    block.addObject(new RatObject(nullptr, 1, v3f(50, 50, 50)));
    auto *item = new ItemObject(nullptr, 2, v3f(0, 0, 0));
    item->setItemString("MaterialItem 1 1");
    block.addObject(item);

    std::istringstream is(std::string(reinterpret_cast<const char *>(data), size), std::ios_base::binary);
    try {
        block.m_objects.update(is, SER_FMT_VER_HIGHEST, nullptr, 0);
    } catch (SerializationError &) {
    }
    block.m_objects.step(0.1f, true, 0);

    std::ostringstream os(std::ios_base::binary);
    block.m_objects.serialize(os, SER_FMT_VER_HIGHEST);
    MapBlockObjectList copy(nullptr);
    std::istringstream again(os.str(), std::ios_base::binary);
    copy.update(again, SER_FMT_VER_HIGHEST, nullptr, 0);
    if (copy.getCount() != block.m_objects.getCount() || again.peek() != EOF)
        abort();
    return 0;
}
