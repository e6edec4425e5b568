/*
 * Turns received text and measured times into printable strings. Byte strings are first decoded to
 * wide characters and then pass through the wide version, so both kinds of text meet the same
 * filter.
 */
#include "botclient/botreport.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

bool isControl(u32 c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

} // namespace

std::string printableText(const std::wstring &text) {
    std::string out;
    std::mbstate_t state;
    memset(&state, 0, sizeof(state));
    char buf[MB_LEN_MAX];
    for (wchar_t c : text) {
        // A control character takes the value wcrtomb returns on failure, so both end as '?'. The
        // state is reset there because a failed conversion leaves it unspecified.
        size_t n = isControl((u32)c) ? (size_t)-1 : wcrtomb(buf, c, &state);
        if (n == (size_t)-1) {
            memset(&state, 0, sizeof(state));
            out += '?';
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

std::string printableText(const std::string &bytes) {
    std::wstring wide;
    std::mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t i = 0;
    while (i < bytes.size()) {
        wchar_t c;
        size_t n = mbrtowc(&c, bytes.data() + i, bytes.size() - i, &state);
        if (n == (size_t)-1 || n == (size_t)-2) {
            // A byte that starts no character of the locale, or a character cut off at the end.
            memset(&state, 0, sizeof(state));
            wide += L'\x7f';
            i++;
        } else {
            wide += n == 0 ? L'\0' : c;
            // A zero byte decodes with length 0, so it needs an explicit step or the loop would
            // never end.
            i += n == 0 ? 1 : n;
        }
    }
    return printableText(wide);
}

Spread spreadOf(std::vector<double> samples) {
    Spread s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    // With 200 samples the rank is 198, index 197; with 10 it is 10, the largest sample.
    size_t rank = (size_t)std::ceil(0.99 * (double)n);
    s.p99 = samples[std::max<size_t>(rank, 1) - 1];
    s.worst = samples.back();
    return s;
}

std::string formatSpreadMs(const Spread &spread) {
    char buf[128];
    snprintf(buf, sizeof(buf), "median %.1f ms, p99 %.1f ms, worst %.1f ms", spread.median * 1000.0,
             spread.p99 * 1000.0, spread.worst * 1000.0);
    return buf;
}
