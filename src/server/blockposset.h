// A set of block positions kept in one flat table: the blocks a client has acknowledged, asked about for
// every position of every walk of the block search.
//
// Open addressing with linear probing over a power-of-two table that is at most half full; an erase
// shifts the entries after it back, so no tombstones build up and a look-up ends at the first free slot.
// It offers membership only: there is no iteration, so no order to rely on.
// Thread safety: none of its own (RemoteClient guards it with m_sent_mutex).
#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

class BlockPosSet {
public:
    bool contains(v3s16 p) const {
        if (m_count == 0)
            return false;
        u64 k = key(p);
        for (size_t i = slotOf(k);; i = (i + 1) & m_mask) {
            if (m_slots[i] == k)
                return true;
            if (m_slots[i] == EMPTY)
                return false;
        }
    }
    // Returns true when p was not in the set.
    bool insert(v3s16 p) {
        if ((m_count + 1) * 2 > m_slots.size())
            rehash(m_slots.empty() ? MIN_SLOTS : m_slots.size() * 2);
        u64 k = key(p);
        size_t i = slotOf(k);
        for (; m_slots[i] != EMPTY; i = (i + 1) & m_mask)
            if (m_slots[i] == k)
                return false;
        m_slots[i] = k;
        m_count++;
        return true;
    }
    // Returns true when p was in the set.
    bool erase(v3s16 p) {
        if (m_count == 0)
            return false;
        u64 k = key(p);
        size_t i = slotOf(k);
        for (; m_slots[i] != k; i = (i + 1) & m_mask)
            if (m_slots[i] == EMPTY)
                return false;
        // Move back every later entry of the run whose home slot is not between the hole and itself.
        for (size_t j = (i + 1) & m_mask; m_slots[j] != EMPTY; j = (j + 1) & m_mask) {
            size_t home = slotOf(m_slots[j]);
            if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        m_slots[i] = EMPTY;
        m_count--;
        return true;
    }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // Empties the set and gives its table back.
    void clear() {
        std::vector<u64>().swap(m_slots);
        m_mask = 0;
        m_count = 0;
        m_shift = 64;
    }

private:
    static constexpr size_t MIN_SLOTS = 16;
    // No position packs to this: the three coordinates take the low 48 bits.
    static constexpr u64 EMPTY = ~(u64)0;

    static u64 key(v3s16 p) { return ((u64)(u16)p.X << 32) | ((u64)(u16)p.Y << 16) | (u64)(u16)p.Z; }
    // Fibonacci hashing: the high bits of the product, so that neighbouring positions spread out.
    size_t slotOf(u64 k) const { return (size_t)((k * 0x9E3779B97F4A7C15ull) >> m_shift); }

    void rehash(size_t slots) {
        std::vector<u64> old;
        old.swap(m_slots);
        m_slots.assign(slots, EMPTY);
        m_mask = slots - 1;
        m_shift = 64;
        for (size_t n = slots; n > 1; n >>= 1)
            m_shift--;
        for (u64 k : old) {
            if (k == EMPTY)
                continue;
            size_t i = slotOf(k);
            while (m_slots[i] != EMPTY)
                i = (i + 1) & m_mask;
            m_slots[i] = k;
        }
    }

    std::vector<u64> m_slots;
    size_t m_mask = 0;
    unsigned m_shift = 64;
    size_t m_count = 0;
};
