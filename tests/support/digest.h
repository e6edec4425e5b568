// FNV-1a, 64 bits: the digest the tests that pin generated worlds and water passes reduce them to.
// Header only.
#pragma once

#include <cstddef>
#include <string>

#include "common/types.h"

class Digest {
public:
    void add(const void *data, size_t n) {
        const u8 *p = static_cast<const u8 *>(data);
        for (size_t i = 0; i < n; i++) {
            m_h ^= p[i];
            m_h *= 0x100000001b3ULL;
        }
    }
    // The length, then the bytes.
    void add(const std::string &s) {
        u64 n = s.size();
        add(&n, sizeof n);
        add(s.data(), s.size());
    }
    template <typename T> void addValue(T v) { add(&v, sizeof v); }
    u64 value() const { return m_h; }

private:
    u64 m_h = 0xcbf29ce484222325ULL;
};
