// Helpers for writing expected bytes out by hand in the golden-bytes tests (header only).
#pragma once

#include <string>
#include <vector>
#include <zlib.h>

#include "common/types.h"

typedef std::vector<u8> Bytes;

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// n copies of unit, one after another.
inline Bytes repeat(size_t n, const Bytes &unit) {
    Bytes out;
    for (size_t i = 0; i < n; i++)
        out = out + unit;
    return out;
}
inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes zeros(size_t n) {
    return Bytes(n, 0);
}
inline Bytes u16be(u16 v) {
    return {(u8)(v >> 8), (u8)v};
}
inline Bytes s32be(s32 v) {
    u32 u = (u32)v;
    return {(u8)(u >> 24), (u8)(u >> 16), (u8)(u >> 8), (u8)u};
}
// data as one zlib stream at the default level, made by zlib itself (empty when zlib fails).
inline Bytes zlibOf(const Bytes &data) {
    uLongf len = compressBound((uLong)data.size());
    Bytes out(len);
    if (::compress2(out.data(), &len, data.data(), (uLong)data.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
        return Bytes();
    out.resize(len);
    return out;
}

// bytes with the zlib stream that starts at offset at replaced by what it inflates to, behind a marker
// (the bytes that follow the stream are kept). Two writers' zlib streams may differ in their bytes; what a
// reader gets from them may not. Bytes without a whole stream there come back unchanged.
inline Bytes inflatedAt(const Bytes &bytes, size_t at) {
    if (at > bytes.size())
        return bytes;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return bytes;
    Bytes out(bytes.begin(), bytes.begin() + at);
    const Bytes marker = {'<', 'z', 'l', 'i', 'b', '>'};
    out.insert(out.end(), marker.begin(), marker.end());
    z.next_in = const_cast<u8 *>(bytes.data() + at);
    z.avail_in = (uInt)(bytes.size() - at);
    u8 buf[4096];
    int ret;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (ret == Z_OK);
    size_t end = bytes.size() - z.avail_in;
    inflateEnd(&z);
    if (ret != Z_STREAM_END)
        return bytes;
    out.insert(out.end(), marker.begin(), marker.end());
    out.insert(out.end(), bytes.begin() + end, bytes.end());
    return out;
}
