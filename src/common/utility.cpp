/*
 * Implements the shared text, logging, angle, time and direction helpers. Most are independent
 * functions; is_yes builds on trim and lowercase, and escapeForLog relies on printableUtf8Length
 * to decide which non-ASCII bytes may stay. TimeTaker measures with getTimeMs and depends on its
 * wrapping arithmetic. The wide-character conversions use the process locale, while trimming,
 * lower-casing and escaping do not.
 */
#include "common/utility.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sys/time.h>
#include <vector>

std::string trim(const std::string &s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t front = 0;
    while (front < s.size() && blank(s[front]))
        front++;
    size_t back = s.size();
    // The bound is front and not 0, so text of blanks alone gives an empty string instead of a
    // negative length.
    while (back > front && blank(s[back - 1]))
        back--;
    return s.substr(front, back - front);
}

// Only A to Z change. The bytes of UTF-8 characters pass through unaltered, whatever the locale.
std::string lowercase(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

bool is_yes(const std::string &s) {
    std::string t = lowercase(trim(s));
    return t == "y" || t == "yes" || t == "true";
}

std::wstring narrow_to_wide(const std::string &s) {
    std::vector<wchar_t> buf(s.size() + 1);
    // At most s.size() wide characters are written, which may leave no terminator, so the result
    // is built from the count n. Conversion stops at the first zero byte of s.
    size_t n = mbstowcs(buf.data(), s.c_str(), s.size());
    if (n == (size_t)-1)
        return L"";
    return std::wstring(buf.data(), n);
}

std::string wide_to_narrow(const std::wstring &w) {
    // Four bytes for each wide character, the longest UTF-8 form, plus one for the terminator.
    size_t size = w.size() * 4 + 1;
    std::vector<char> buf(size);
    size_t n = wcstombs(buf.data(), w.c_str(), size);
    if (n == (size_t)-1)
        return "";
    return std::string(buf.data(), n);
}

namespace {

// The length of the UTF-8 character at text[i], when it is well formed, ends before end and is U+00A0 or
// above (not a C1 control); otherwise 0.
size_t printableUtf8Length(const std::string &text, size_t i, size_t end) {
    u8 lead = (u8)text[i];
    size_t n;
    u32 c, min;
    if (lead >= 0xc2 && lead <= 0xdf) {
        // A minimum of 0xa0 instead of 0x80 also shuts out the C1 controls: 0xc2 0x85 decodes to
        // 0x85 and is refused.
        n = 2, c = lead & 0x1f, min = 0xa0;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3, c = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (end - i < n)
        return 0;
    for (size_t k = 1; k < n; k++) {
        u8 b = (u8)text[i + k];
        if ((b & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: 0xe2 0x82 0xac goes from 0x2 to 0x82 to 0x20ac.
        c = (c << 6) | (b & 0x3f);
    }
    // Refuses characters written longer than needed, values above the Unicode range, and
    // surrogates.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return n;
}

} // namespace

std::string escapeForLog(const std::string &text, size_t max_bytes) {
    static const char HEX[] = "0123456789abcdef";
    size_t end = text.size() < max_bytes ? text.size() : max_bytes;
    std::string out;
    out.reserve(end);
    size_t i = 0;
    while (i < end) {
        u8 c = (u8)text[i];
        // Tested before the printable range, which contains the backslash too. Doubling it keeps a
        // typed backslash and "n" distinct from an escaped newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            // A character cut in two by the byte limit is not kept: printableUtf8Length returns 0
            // and its bytes are written in hex.
            out += (char)c;
        } else if (size_t n = printableUtf8Length(text, i, end)) {
            out.append(text, i, n);
            i += n;
            continue;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
        i++;
    }
    if (text.size() > end)
        out += "... (" + std::to_string(text.size() - end) + " more bytes)";
    return out;
}

f32 wrapDegrees(f32 f) {
    // The whole-number part decides the turns, so the fraction of f survives unchanged.
    f64 turns = std::trunc(std::trunc((f64)f) / 360.0);
    // For 725.5 the whole part 725 holds 2 turns, which leaves 5.5; for -370 it is -1 turn, which
    // leaves -10.
    return (f32)(f - 360.0 * turns);
}

u32 getTimeMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before the multiplication, then cut to the low 32 bits, so the value starts over
    // about every 49.7 days. Compare two times by unsigned subtraction, not by size.
    return (u32)((u64)tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

std::string getTimestamp() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

// The name is kept as a pointer and not copied, so the text, like the result variable, must
// outlive the stopwatch.
TimeTaker::TimeTaker(const char *name, u32 *result)
    : m_running(true), m_time1(getTimeMs()), m_name(name), m_result(result) {}

u32 TimeTaker::stop(bool quiet) {
    // Only the first call counts. The destructor calls stop again, and without this test it would
    // add the time twice.
    if (!m_running)
        return 0;
    // Unsigned subtraction stays right across a wrap of the clock: from 4294967290 to 10 is 16 ms.
    u32 dtime = getTimeMs() - m_time1;
    if (m_result != nullptr)
        (*m_result) += dtime;
    else if (!quiet)
        std::cout << m_name << " took " << dtime << "ms" << std::endl;
    m_running = false;
    return dtime;
}

// Only the sign of each component matters. (1, 0, -1) gives 1 + 32 = 33, and the zero vector gives
// 0.
u8 packDir(v3s16 d) {
    u8 b = 0;
    if (d.X > 0)
        b |= 1;
    else if (d.X < 0)
        b |= 2;
    if (d.Y > 0)
        b |= 4;
    else if (d.Y < 0)
        b |= 8;
    if (d.Z > 0)
        b |= 16;
    else if (d.Z < 0)
        b |= 32;
    return b;
}

// Among the six faces, entry i + 3 is the opposite of entry i, so reordering them would break code
// that relies on that pairing.
const v3s16 g_26dirs[26] = {
    // faces
    {0, 0, 1},
    {0, 1, 0},
    {1, 0, 0},
    {0, 0, -1},
    {0, -1, 0},
    {-1, 0, 0},
    // edges
    {-1, 1, 0},
    {1, 1, 0},
    {0, 1, 1},
    {0, 1, -1},
    {-1, 0, 1},
    {1, 0, 1},
    {-1, 0, -1},
    {1, 0, -1},
    {-1, -1, 0},
    {1, -1, 0},
    {0, -1, 1},
    {0, -1, -1},
    // corners
    {-1, 1, 1},
    {1, 1, 1},
    {-1, 1, -1},
    {1, 1, -1},
    {-1, -1, 1},
    {1, -1, 1},
    {-1, -1, -1},
    {1, -1, -1},
};
