/*
 * Writes the players as one line of JSON, with names that form valid strings whatever bytes they
 * hold. playersJson passes each name it writes to jsonString, which advances by the lengths
 * utf8Sequence reports and puts a replacement character where a byte starts no valid sequence.
 */
#include "server/playersjson.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/utility.h"

namespace {

// The length of the valid UTF-8 sequence at s[i] (no overlong forms, no surrogates, at most U+10FFFF); 0
// when there is none.
size_t utf8Sequence(const std::string &s, size_t i) {
    const unsigned char c = (unsigned char)s[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xbf; // the allowed range of the second byte
    if (c < 0x80)
        return 1;
    else if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        // Four lead bytes narrow the range of the second byte: after e0 and f0 low values would be
        // overlong forms, after ed high values would be surrogates, and after f4 they would exceed
        // U+10FFFF.
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else
        return 0;
    // A sequence cut off by the end of the string is invalid, and the loop below stays within
    // bounds.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; k++) {
        const unsigned char b = (unsigned char)s[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
            return 0;
    }
    return len;
}

} // namespace

std::string jsonString(const std::string &bytes) {
    std::string out = "\"";
    char esc[8];
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = (unsigned char)bytes[i];
        const size_t len = utf8Sequence(bytes, i);
        if (len == 0) {
            // One byte is replaced and the scan resumes at the next, so e2 followed by 'A' gives a
            // replacement character and then 'A'.
            out += "\\ufffd";
            i++;
            continue;
        }
        if (len > 1) {
            std::string seq = bytes.substr(i, len);
            // Line and paragraph separators end lines in older JavaScript.
            out += seq == "\xe2\x80\xa8" ? "\\u2028" : seq == "\xe2\x80\xa9" ? "\\u2029" : seq;
            i += len;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
        i++;
    }
    return out + "\"";
}

std::string playersJson(const std::list<PlayerInfo> &players) {
    std::string out = "{\"players\":[";
    bool first = true;
    char pos[96];
    for (const PlayerInfo &p : players) {
        const v3f n = p.position / NODE_UNITS;
        // JSON has no NaN or infinity, so such a player is left out. The comma flag is untouched
        // here, so skipping the first player leaves no stray comma.
        if (!std::isfinite(n.X) || !std::isfinite(n.Y) || !std::isfinite(n.Z))
            continue;
        snprintf(pos, sizeof(pos), ",\"x\":%.2f,\"y\":%.2f,\"z\":%.2f}", n.X, n.Y, n.Z);
        out += first ? "{\"name\":" : ",{\"name\":";
        // The length is bounded by the field, so a name without a terminator is not read past its
        // end.
        out += jsonString(std::string(p.name, strnlen(p.name, sizeof(p.name))));
        out += pos;
        first = false;
    }
    return out + "]}\n";
}
