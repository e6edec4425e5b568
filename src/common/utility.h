// Shared helpers: big-endian encoding, shared buffers and pointers, mutex-guarded values, text and time
// helpers, a scoped stopwatch, node and block coordinates, and the table of 26 neighbour directions.
#pragma once

#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/types.h"

// Big-endian encoding into and out of raw byte arrays. The caller guarantees the bytes exist.

inline u8 readU8(const u8 *data) {
    return data[0];
}
inline void writeU8(u8 *data, u8 i) {
    data[0] = i;
}
inline u16 readU16(const u8 *data) {
    return (u16)((data[0] << 8) | data[1]);
}
inline void writeU16(u8 *data, u16 i) {
    data[0] = (u8)(i >> 8);
    data[1] = (u8)i;
}
inline s16 readS16(const u8 *data) {
    return (s16)readU16(data);
}
inline void writeS16(u8 *data, s16 i) {
    writeU16(data, (u16)i);
}
inline u32 readU32(const u8 *data) {
    return ((u32)data[0] << 24) | ((u32)data[1] << 16) | ((u32)data[2] << 8) | (u32)data[3];
}
inline void writeU32(u8 *data, u32 i) {
    data[0] = (u8)(i >> 24);
    data[1] = (u8)(i >> 16);
    data[2] = (u8)(i >> 8);
    data[3] = (u8)i;
}
inline s32 readS32(const u8 *data) {
    return (s32)readU32(data);
}
inline void writeS32(u8 *data, s32 i) {
    writeU32(data, (u32)i);
}
inline v3s16 readV3S16(const u8 *data) {
    return v3s16(readS16(data), readS16(data + 2), readS16(data + 4));
}
inline void writeV3S16(u8 *data, v3s16 p) {
    writeS16(data, p.X);
    writeS16(data + 2, p.Y);
    writeS16(data + 4, p.Z);
}
inline v3s32 readV3S32(const u8 *data) {
    return v3s32(readS32(data), readS32(data + 4), readS32(data + 8));
}
inline void writeV3S32(u8 *data, v3s32 p) {
    writeS32(data, p.X);
    writeS32(data + 4, p.Y);
    writeS32(data + 8, p.Z);
}

// Big-endian encoding on streams. Reads throw SerializationError when the stream ends before the value.

inline void readExact(std::istream &is, u8 *buf, size_t n) {
    is.read(reinterpret_cast<char *>(buf), (std::streamsize)n);
    if ((size_t)is.gcount() != n)
        throw SerializationError("readExact: stream ended halfway");
}
inline u8 readU8(std::istream &is) {
    u8 b[1];
    readExact(is, b, 1);
    return b[0];
}
inline u16 readU16(std::istream &is) {
    u8 b[2];
    readExact(is, b, 2);
    return readU16(b);
}
inline s16 readS16(std::istream &is) {
    return (s16)readU16(is);
}
inline u32 readU32(std::istream &is) {
    u8 b[4];
    readExact(is, b, 4);
    return readU32(b);
}
inline s32 readS32(std::istream &is) {
    return (s32)readU32(is);
}
inline v3s16 readV3S16(std::istream &is) {
    u8 b[6];
    readExact(is, b, 6);
    return readV3S16(b);
}
inline void writeU8(std::ostream &os, u8 i) {
    os.put((char)i);
}
inline void writeU16(std::ostream &os, u16 i) {
    u8 b[2];
    writeU16(b, i);
    os.write(reinterpret_cast<char *>(b), 2);
}
inline void writeS16(std::ostream &os, s16 i) {
    writeU16(os, (u16)i);
}
inline void writeU32(std::ostream &os, u32 i) {
    u8 b[4];
    writeU32(b, i);
    os.write(reinterpret_cast<char *>(b), 4);
}
inline void writeS32(std::ostream &os, s32 i) {
    writeU32(os, (u32)i);
}
inline void writeV3S16(std::ostream &os, v3s16 p) {
    u8 b[6];
    writeV3S16(b, p);
    os.write(reinterpret_cast<char *>(b), 6);
}

// A heap array shared by copies through a plain (non-atomic) reference counter: a buffer and its copies
// belong to one thread at a time, or are handed over under a lock.
template <typename T> class SharedBuffer {
public:
    SharedBuffer() : m_data(nullptr), m_size(0), m_refcount(new u32(1)) {}
    explicit SharedBuffer(u32 size)
        : m_data(size ? new T[size] : nullptr), m_size(size), m_refcount(new u32(1)) {}
    // Copies size elements from data.
    SharedBuffer(const T *data, u32 size) : SharedBuffer(size) {
        if (size)
            memcpy(m_data, data, size * sizeof(T));
    }
    SharedBuffer(const SharedBuffer &other)
        : m_data(other.m_data), m_size(other.m_size), m_refcount(other.m_refcount) {
        (*m_refcount)++;
    }
    SharedBuffer &operator=(const SharedBuffer &other) {
        if (this == &other)
            return *this;
        drop();
        m_data = other.m_data;
        m_size = other.m_size;
        m_refcount = other.m_refcount;
        (*m_refcount)++;
        return *this;
    }
    ~SharedBuffer() { drop(); }

    T &operator[](u32 i) const { return m_data[i]; }
    T *operator*() const { return m_data; }
    u32 getSize() const { return m_size; }

private:
    void drop() {
        ASSERT((*m_refcount) > 0);
        (*m_refcount)--;
        if (*m_refcount == 0) {
            delete[] m_data;
            delete m_refcount;
        }
    }

    T *m_data;
    u32 m_size;
    u32 *m_refcount;
};

// A shared owning pointer with a plain counter; the object is deleted with its last copy.
template <typename T> class SharedPtr {
public:
    SharedPtr() : m_ptr(nullptr), m_refcount(new s32(1)) {}
    explicit SharedPtr(T *t) : m_ptr(t), m_refcount(new s32(1)) {}
    SharedPtr(const SharedPtr &other) : m_ptr(other.m_ptr), m_refcount(other.m_refcount) { (*m_refcount)++; }
    SharedPtr &operator=(const SharedPtr &other) {
        if (this == &other)
            return *this;
        drop();
        m_ptr = other.m_ptr;
        m_refcount = other.m_refcount;
        (*m_refcount)++;
        return *this;
    }
    ~SharedPtr() { drop(); }

    T *operator->() const { return m_ptr; }
    T &operator*() const { return *m_ptr; }
    T *get() const { return m_ptr; }
    bool operator!=(T *t) const { return m_ptr != t; }
    bool operator==(T *t) const { return m_ptr == t; }

private:
    void drop() {
        ASSERT((*m_refcount) > 0);
        (*m_refcount)--;
        if (*m_refcount == 0) {
            delete m_refcount;
            delete m_ptr;
        }
    }

    T *m_ptr;
    s32 *m_refcount;
};

// A value whose every get and set takes its own mutex (a leaf lock).
template <typename T> class MutexedVariable {
public:
    explicit MutexedVariable(T value) : m_value(value) {}
    T get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
    }

private:
    T m_value;
    std::mutex m_mutex;
};

// Text helpers.
std::string trim(const std::string &s);
std::string lowercase(const std::string &s);
bool is_yes(const std::string &s);
// Conversions under the process's character-type locale; text that cannot be converted gives "".
std::wstring narrow_to_wide(const std::string &s);
std::string wide_to_narrow(const std::wstring &w);
// Text from the network as it may be logged: one line that cannot forge others or drive a terminal.
// Printable ASCII and well-formed UTF-8 characters from U+00A0 up are kept; a backslash becomes "\\",
// newline, carriage return and tab "\n", "\r", "\t", and every other byte (C0 and C1 controls, DEL,
// bytes of no valid UTF-8 character) "\xNN" in lower-case hex. Only the first max_bytes bytes are shown;
// longer text ends with "... (<n> more bytes)".
const size_t LOG_TEXT_MAX = 1024;
std::string escapeForLog(const std::string &text, size_t max_bytes = LOG_TEXT_MAX);
// f minus the whole turns of 360 in trunc(f): keeps the sign of f, strictly between -360 and 360.
f32 wrapDegrees(f32 f);

// Time helpers.
// Wall-clock milliseconds as a wrapping 32-bit value.
u32 getTimeMs();
// The local time as "%H:%M:%S".
std::string getTimestamp();

// A scoped stopwatch: on stop it adds the elapsed milliseconds to the accumulator, or prints
// "<name> took <n>ms" to standard output when there is none (and quiet is not set).
class TimeTaker {
public:
    explicit TimeTaker(const char *name, u32 *result = nullptr);
    ~TimeTaker() { stop(false); }
    u32 stop(bool quiet = false);

private:
    bool m_running;
    u32 m_time1;
    const char *m_name;
    u32 *m_result;
};

// Node and block coordinates: a block is 16 nodes on each axis.
inline s16 getContainerPos(s16 p, s16 d) {
    return (s16)((p >= 0 ? p : p - d + 1) / d);
}
inline v3s16 getNodeBlockPos(v3s16 p) {
    return v3s16(getContainerPos(p.X, 16), getContainerPos(p.Y, 16), getContainerPos(p.Z, 16));
}
inline v2s16 getNodeSectorPos(v2s16 p) {
    return v2s16(getContainerPos(p.X, 16), getContainerPos(p.Y, 16));
}
inline s16 getNodeBlockY(s16 y) {
    return getContainerPos(y, 16);
}

// Packs a direction with components in {-1, 0, 1} into one byte (X+ 1, X- 2, Y+ 4, Y- 8, Z+ 16, Z- 32).
u8 packDir(v3s16 d);

// The 26 neighbour directions: 6 faces, then 12 edges, then 8 corners.
extern const v3s16 g_26dirs[26];

// World units: a node is NODE_UNITS position units wide, centred on NODE_UNITS times its coordinate.
const f32 NODE_UNITS = 10.0f;
// The node that holds a position (per axis: (f + 5) / 10 when f > 0, else (f - 5) / 10, toward zero).
// Positions beyond the s16 range (only outside input has them) clamp to its ends.
inline s16 floatToInt(f32 f) {
    f32 n = f > 0 ? (f + NODE_UNITS / 2) / NODE_UNITS : (f - NODE_UNITS / 2) / NODE_UNITS;
    if (!(n > -32768.0f))
        return n != n ? 0 : -32768;
    if (n >= 32767.0f)
        return 32767;
    return (s16)n;
}
inline v3s16 floatToInt(v3f p) {
    return v3s16(floatToInt(p.X), floatToInt(p.Y), floatToInt(p.Z));
}
inline v3f intToFloat(v3s16 p) {
    return v3f(p.X * NODE_UNITS, p.Y * NODE_UNITS, p.Z * NODE_UNITS);
}
