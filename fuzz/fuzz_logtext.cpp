// Escapes any bytes as network text is escaped before it is logged, and checks that the result is one line
// that cannot drive a terminal: no C0 control or DEL byte, no C1 control in UTF-8, and a bounded length.
//
// Input: the text itself.
#include "common/utility.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string out = escapeForLog(text);
    if (out.size() > LOG_TEXT_MAX * 4 + 40)
        abort();
    for (size_t i = 0; i < out.size(); i++) {
        u8 c = (u8)out[i];
        if (c < 0x20 || c == 0x7f)
            abort();
        if (c == 0xc2 && i + 1 < out.size() && (u8)out[i + 1] >= 0x80 && (u8)out[i + 1] < 0xa0)
            abort();
    }
    // Text with nothing to escape stays as it is.
    bool plain = size <= LOG_TEXT_MAX;
    for (size_t i = 0; plain && i < size; i++)
        plain = data[i] >= 0x20 && data[i] < 0x7f && data[i] != '\\';
    if (plain && out != text)
        abort();
    return 0;
}
