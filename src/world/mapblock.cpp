#include "world/mapblock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <streambuf>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/compression.h"
#include "world/map.h"
#include "world/mapblockobject.h"

namespace {

// lightBitsOf16 node by node: the four bits of a node by content and the stored light of the bank, each
// in its own 16-bit lane of a word, bit 0 of each lane, so that a row is gathered with one shift per node.
enum : u32 { LANE_ENOUGH = 0, LANE_PASSES = 16, LANE_SUNLIT = 32, LANE_LIT = 48 };

constexpr u64 nodeLightBits(u32 d, u32 light) {
    const bool passes = content_light_passing[(u8)d] & LIGHT_PASSES; // light is stored only then
    const bool torch = d == CONTENT_TORCH;
    u64 b = 0;
    if (!passes || light >= LIGHT_MAX - 1 || torch)
        b |= (u64)1 << LANE_ENOUGH;
    if (passes)
        b |= (u64)1 << LANE_PASSES;
    if (passes && light == LIGHT_SUN)
        b |= (u64)1 << LANE_SUNLIT;
    if ((passes && light != 0) || torch)
        b |= (u64)1 << LANE_LIT;
    return b;
}

// nodeLightBits as two small tables, so that the gathering keeps the cache for the nodes: the bits depend
// on the content only through whether light passes and whether it is a torch, so each content names one
// of three kinds (opaque, passing, torch) by the offset of its kind's 16 entries.
struct NodeLightBitsTable {
    u8 kind_offset[256];
    u64 bits[3 * 16];
    static constexpr u32 kindOf(u32 d) {
        return d == CONTENT_TORCH ? 2 : (content_light_passing[(u8)d] & LIGHT_PASSES) ? 1 : 0;
    }
    constexpr NodeLightBitsTable() : kind_offset(), bits() {
        for (u32 d = 0; d < 256; d++) {
            kind_offset[d] = (u8)(kindOf(d) * 16);
            for (u32 light = 0; light < 16; light++)
                bits[kindOf(d) * 16 + light] = nodeLightBits(d, light);
        }
    }
    constexpr u64 of(u32 d, u32 light) const { return bits[kind_offset[d] + light]; }
    // Every content and light gives what nodeLightBits gives.
    constexpr bool same() const {
        for (u32 d = 0; d < 256; d++)
            for (u32 light = 0; light < 16; light++)
                if (of(d, light) != nodeLightBits(d, light))
                    return false;
        return true;
    }
};
constexpr NodeLightBitsTable g_node_light_bits;
static_assert(g_node_light_bits.same(), "the node light bits' kinds cover every content");

MapBlock::LightBits lightBitsNodeByNode(const MapNode *data, u32 step, unsigned shift) {
    u64 all = 0; // the four rows, one per lane
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++) {
        const MapNode &n = data[k * step];
        all |= g_node_light_bits.of(n.d, ((u32)n.param >> shift) & 0x0f) << k;
    }
    return MapBlock::LightBits{(u16)(all >> LANE_ENOUGH), (u16)(all >> LANE_PASSES),
                               (u16)(all >> LANE_SUNLIT), (u16)(all >> LANE_LIT)};
}

#if defined(__x86_64__)
// The contents light passes, which the vector form compares with.
constexpr u8 g_passing_contents[] = {CONTENT_AIR, CONTENT_TORCH, CONTENT_WATER, CONTENT_ENDLESS_WATER};
constexpr bool passingContentsListed() {
    for (u32 d = 0; d < 256; d++) {
        bool listed = false;
        for (u8 c : g_passing_contents)
            listed |= c == d;
        if (listed != ((content_light_passing[(u8)d] & LIGHT_PASSES) != 0))
            return false;
    }
    return true;
}
static_assert(passingContentsListed(), "g_passing_contents lists exactly the contents light passes");
static_assert(sizeof(MapNode) == 3, "a row of 16 nodes is 48 bytes of content, param and pressure");

// The contents of a row of 16 adjacent nodes (48 bytes loaded as a, b, c): node k's content is byte 3k.
__attribute__((target("ssse3"))) inline __m128i rowContents(__m128i a, __m128i b, __m128i c) {
    return _mm_or_si128(
        _mm_or_si128(
            _mm_shuffle_epi8(a, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
            _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1))),
        _mm_shuffle_epi8(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)));
}

// The params of a row of 16 adjacent nodes: node k's param is byte 3k + 1.
__attribute__((target("ssse3"))) inline __m128i rowParams(__m128i a, __m128i b, __m128i c) {
    return _mm_or_si128(
        _mm_or_si128(
            _mm_shuffle_epi8(a, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
            _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1))),
        _mm_shuffle_epi8(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)));
}

// Which of 16 contents light passes (0xff) or not (0).
__attribute__((target("ssse3"))) inline __m128i lightPasses(__m128i d) {
    __m128i passes = _mm_setzero_si128();
    for (u8 content : g_passing_contents)
        passes = _mm_or_si128(passes, _mm_cmpeq_epi8(d, _mm_set1_epi8((char)content)));
    return passes;
}

// A row of 16 adjacent nodes at once: their contents and params picked out of the 48 bytes with byte
// shuffles (node k's content is byte 3k, its param byte 3k + 1), then compared all together.
__attribute__((target("ssse3"))) inline MapBlock::LightBits lightBitsOfRow(const MapNode *row,
                                                                           unsigned shift) {
    const __m128i *p = reinterpret_cast<const __m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i d = rowContents(a, b, c);
    const __m128i param = rowParams(a, b, c);
    const __m128i light =
        _mm_and_si128(_mm_srl_epi16(param, _mm_cvtsi32_si128((int)shift)), _mm_set1_epi8(0x0f));
    const __m128i passes = lightPasses(d);
    const __m128i torch = _mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_TORCH));
    const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(light, _mm_set1_epi8(LIGHT_MAX - 1)), light);
    const __m128i sun = _mm_cmpeq_epi8(light, _mm_set1_epi8(LIGHT_SUN));
    const __m128i dark = _mm_cmpeq_epi8(light, _mm_setzero_si128());
    const __m128i enough =
        _mm_or_si128(_mm_andnot_si128(passes, _mm_set1_epi8(-1)), _mm_or_si128(high, torch));
    const __m128i lit = _mm_or_si128(_mm_andnot_si128(dark, passes), torch);
    return MapBlock::LightBits{(u16)_mm_movemask_epi8(enough), (u16)_mm_movemask_epi8(passes),
                               (u16)_mm_movemask_epi8(_mm_and_si128(passes, sun)),
                               (u16)_mm_movemask_epi8(lit)};
}

// clearLight for a row of 16 adjacent nodes: the bank's bits of each passing node's param are spread
// from the 16 contents back to the param bytes (3k + 1) of the three parts and cleared there. Returns the
// row's torches, and in passes the nodes light passes.
__attribute__((target("ssse3"))) u16 clearLightOfRow(MapNode *row, u8 bank_bits, u16 &passes) {
    __m128i *p = reinterpret_cast<__m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i d = rowContents(a, b, c);
    const __m128i passing = lightPasses(d);
    passes = (u16)_mm_movemask_epi8(passing);
    const __m128i clear = _mm_and_si128(passing, _mm_set1_epi8((char)bank_bits)); // by node
    _mm_storeu_si128(p, _mm_andnot_si128(_mm_shuffle_epi8(clear, _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2,
                                                                               -1, -1, 3, -1, -1, 4, -1, -1)),
                                         a));
    _mm_storeu_si128(p + 1,
                     _mm_andnot_si128(_mm_shuffle_epi8(clear, _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1,
                                                                            8, -1, -1, 9, -1, -1, 10)),
                                      b));
    _mm_storeu_si128(p + 2,
                     _mm_andnot_si128(_mm_shuffle_epi8(clear, _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1,
                                                                            13, -1, -1, 14, -1, -1, 15, -1)),
                                      c));
    return (u16)_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_TORCH)));
}

// updateDayNightDiff for a row of 16 adjacent nodes: whether some node's day and night light differ
// (light passes and the two nibbles differ, each at least LIGHT_MAX for a torch), and whether some node is
// not air.
__attribute__((target("ssse3"))) void dayNightOfRow(const MapNode *row, bool &differs, bool &not_air) {
    const __m128i *p = reinterpret_cast<const __m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i d = rowContents(a, b, c);
    const __m128i param = rowParams(a, b, c);
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i source =
        _mm_and_si128(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_TORCH)), _mm_set1_epi8(LIGHT_MAX));
    const __m128i day = _mm_max_epu8(_mm_and_si128(param, low), source);
    const __m128i night = _mm_max_epu8(_mm_and_si128(_mm_srli_epi16(param, 4), low), source);
    differs |= _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(day, night), lightPasses(d))) != 0;
    not_air |= _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_AIR))) != 0xffff;
}

// mayBeLit16 for a row of 16 adjacent nodes, on the 48 bytes as they lie: the bank's nibble of every param
// byte (3k + 1) and a torch test of every content byte (3k).
inline bool mayBeLitRow(const MapNode *row, u8 bank_bits) {
    const __m128i *p = reinterpret_cast<const __m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const char n = (char)bank_bits, T = -1;
    const __m128i light = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(a, _mm_setr_epi8(0, n, 0, 0, n, 0, 0, n, 0, 0, n, 0, 0, n, 0, 0)),
                     _mm_and_si128(b, _mm_setr_epi8(n, 0, 0, n, 0, 0, n, 0, 0, n, 0, 0, n, 0, 0, n))),
        _mm_and_si128(c, _mm_setr_epi8(0, 0, n, 0, 0, n, 0, 0, n, 0, 0, n, 0, 0, n, 0)));
    const __m128i torch = _mm_set1_epi8((char)CONTENT_TORCH);
    const __m128i torches = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, torch),
                                   _mm_setr_epi8(T, 0, 0, T, 0, 0, T, 0, 0, T, 0, 0, T, 0, 0, T)),
                     _mm_and_si128(_mm_cmpeq_epi8(b, torch),
                                   _mm_setr_epi8(0, 0, T, 0, 0, T, 0, 0, T, 0, 0, T, 0, 0, T, 0))),
        _mm_and_si128(_mm_cmpeq_epi8(c, torch),
                      _mm_setr_epi8(0, T, 0, 0, T, 0, 0, T, 0, 0, T, 0, 0, T, 0, 0)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(light, torches), _mm_setzero_si128())) != 0xffff;
}

// lightsOf16 for a row of 16 adjacent nodes: the bank's nibble where light passes, at least LIGHT_MAX for
// a torch.
__attribute__((target("ssse3"))) u16 lightsOfRow(const MapNode *row, unsigned shift,
                                                 u8 (&lights)[MAP_BLOCKSIZE]) {
    const __m128i *p = reinterpret_cast<const __m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i d = rowContents(a, b, c);
    const __m128i passes = lightPasses(d);
    const __m128i nibble = _mm_and_si128(_mm_srl_epi16(rowParams(a, b, c), _mm_cvtsi32_si128((int)shift)),
                                         _mm_set1_epi8(0x0f));
    const __m128i source =
        _mm_and_si128(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_TORCH)), _mm_set1_epi8(LIGHT_MAX));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lights), _mm_max_epu8(_mm_and_si128(nibble, passes), source));
    return (u16)_mm_movemask_epi8(passes);
}

// The contents sunlight passes, which the vector form compares with.
constexpr u8 g_sun_passing_contents[] = {CONTENT_AIR, CONTENT_TORCH};
constexpr bool sunPassingContentsListed() {
    for (u32 d = 0; d < 256; d++) {
        bool listed = false;
        for (u8 c : g_sun_passing_contents)
            listed |= c == d;
        if (listed != ((content_light_passing[(u8)d] & SUNLIGHT_PASSES) != 0))
            return false;
    }
    return true;
}
static_assert(sunPassingContentsListed(), "g_sun_passing_contents lists exactly the contents sunlight passes");

// The 16 lanes of bits (bit k for lane k) as bytes of all ones or zero.
__attribute__((target("ssse3"))) inline __m128i laneMask(u32 bits) {
    const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128((int)bits),
                                            _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i lane_bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    return _mm_cmpeq_epi8(_mm_and_si128(spread, lane_bit), lane_bit);
}

// One row of 16 adjacent nodes of the sunlight pass, from the top of the block down: sun holds the columns
// (bit x) that sunlight reaches this row in, dark those that are darkened from above; both are updated for
// the row below. The row's sunlit nodes get LIGHT_SUN, its darkened ones light 0. Returns the sunlit ones.
__attribute__((target("ssse3"))) u16 sunlightOfRow(MapNode *row, u32 &sun, u32 &dark) {
    __m128i *p = reinterpret_cast<__m128i *>(row);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    const __m128i d = rowContents(a, b, c);
    __m128i sun_passing = _mm_setzero_si128();
    for (u8 content : g_sun_passing_contents)
        sun_passing = _mm_or_si128(sun_passing, _mm_cmpeq_epi8(d, _mm_set1_epi8((char)content)));
    const u32 passes = (u32)_mm_movemask_epi8(lightPasses(d));
    const u32 sun_passes = (u32)_mm_movemask_epi8(sun_passing);
    const u32 lit = sun & sun_passes;
    dark = (dark | (sun & ~sun_passes)) & passes;
    sun = lit;
    if ((lit | dark) == 0)
        return 0;
    // The day nibble of the lit and darkened nodes' params (bytes 3k + 1) is cleared, then set on the lit.
    const __m128i clear = _mm_and_si128(laneMask(lit | dark), _mm_set1_epi8(0x0f));
    const __m128i set = _mm_and_si128(laneMask(lit), _mm_set1_epi8(0x0f));
    const __m128i to_a = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i to_b = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i to_c = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    _mm_storeu_si128(p, _mm_or_si128(_mm_andnot_si128(_mm_shuffle_epi8(clear, to_a), a), _mm_shuffle_epi8(set, to_a)));
    _mm_storeu_si128(p + 1,
                     _mm_or_si128(_mm_andnot_si128(_mm_shuffle_epi8(clear, to_b), b), _mm_shuffle_epi8(set, to_b)));
    _mm_storeu_si128(p + 2,
                     _mm_or_si128(_mm_andnot_si128(_mm_shuffle_epi8(clear, to_c), c), _mm_shuffle_epi8(set, to_c)));
    return (u16)lit;
}

// liquidOf16 for a row of 16 adjacent nodes.
__attribute__((target("ssse3"))) u16 liquidOfRow(const MapNode *row) {
    const __m128i *p = reinterpret_cast<const __m128i *>(row);
    const __m128i d = rowContents(_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2));
    return (u16)_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_WATER)),
                     _mm_cmpeq_epi8(d, _mm_set1_epi8((char)CONTENT_ENDLESS_WATER))));
}

const bool g_has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

} // namespace

MapBlock::LightBits MapBlock::lightBitsOf16(const MapNode *data, u32 step, LightBank bank) {
    const unsigned shift = bank == LIGHTBANK_DAY ? 0 : 4;
#if defined(__x86_64__)
    if (step == 1 && g_has_ssse3)
        return lightBitsOfRow(data, shift);
#endif
    return lightBitsNodeByNode(data, step, shift);
}

void MapBlock::lightBitsOfRows(const MapNode *data, const u16 (&rows)[MAP_BLOCKSIZE], LightBank bank,
                               u16 (&enough)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                               u16 (&passes)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                               u16 (&sunlit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                               u16 (&lit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
    const unsigned shift = bank == LIGHTBANK_DAY ? 0 : 4;
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 with_rows = rows[z]; with_rows != 0; with_rows &= with_rows - 1) {
            const u32 y = (u32)__builtin_ctz(with_rows);
            const MapNode *row = data + (z * MAP_BLOCKSIZE + y) * MAP_BLOCKSIZE;
#if defined(__x86_64__)
            const LightBits bits =
                g_has_ssse3 ? lightBitsOfRow(row, shift) : lightBitsNodeByNode(row, 1, shift);
#else
            const LightBits bits = lightBitsNodeByNode(row, 1, shift);
#endif
            enough[z][y] = bits.enough;
            passes[z][y] = bits.passes;
            sunlit[z][y] = bits.sunlit;
            lit[z][y] = bits.lit;
        }
}

bool MapBlock::mayBeLit16(const MapNode *data, u32 step, LightBank bank) {
    const u8 bank_bits = bank == LIGHTBANK_DAY ? 0x0f : 0xf0;
#if defined(__x86_64__)
    if (step == 1)
        return mayBeLitRow(data, bank_bits);
#endif
    u32 any = 0;
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++) {
        const MapNode &n = data[k * step];
        any |= (n.param & bank_bits) | (u32)(n.d == CONTENT_TORCH);
    }
    return any != 0;
}

bool MapBlock::mayBeLitRows(const MapNode *data, const u16 (&rows)[MAP_BLOCKSIZE], LightBank bank) {
    for (u32 z = 0; z < MAP_BLOCKSIZE; z++)
        for (u32 with_rows = rows[z]; with_rows != 0; with_rows &= with_rows - 1) {
            const MapNode *row = data + (z * MAP_BLOCKSIZE + (u32)__builtin_ctz(with_rows)) * MAP_BLOCKSIZE;
#if defined(__x86_64__)
            if (mayBeLitRow(row, bank == LIGHTBANK_DAY ? 0x0f : 0xf0))
                return true;
#else
            if (mayBeLit16(row, 1, bank))
                return true;
#endif
        }
    return false;
}

u16 MapBlock::lightsOf16(const MapNode *row, LightBank bank, u8 (&lights)[MAP_BLOCKSIZE]) {
#if defined(__x86_64__)
    if (g_has_ssse3)
        return lightsOfRow(row, bank == LIGHTBANK_DAY ? 0 : 4, lights);
#endif
    u32 passes = 0;
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++) {
        lights[k] = row[k].getLight(bank);
        passes |= (u32)row[k].lightPropagates() << k;
    }
    return (u16)passes;
}

u16 MapBlock::liquidOf16(const MapNode *row) {
#if defined(__x86_64__)
    if (g_has_ssse3)
        return liquidOfRow(row);
#endif
    u32 bits = 0;
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++)
        bits |= (u32)content_liquid(row[k].d) << k;
    return (u16)bits;
}

void MapBlock::clearLight(LightBank bank, u16 (&torches)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
    u16 passes[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
    clearLight(bank, torches, passes);
}

void MapBlock::clearLight(LightBank bank, u16 (&torches)[MAP_BLOCKSIZE][MAP_BLOCKSIZE],
                          u16 (&passes)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
    ASSERT(m_data != nullptr);
    dataChanged();
    const u8 bank_bits = bank == LIGHTBANK_DAY ? 0x0f : 0xf0;
#if defined(__x86_64__)
    if (g_has_ssse3) {
        for (u32 r = 0; r < MAP_BLOCKSIZE * MAP_BLOCKSIZE; r++)
            torches[r / MAP_BLOCKSIZE][r % MAP_BLOCKSIZE] = clearLightOfRow(
                &m_data[r * MAP_BLOCKSIZE], bank_bits, passes[r / MAP_BLOCKSIZE][r % MAP_BLOCKSIZE]);
        return;
    }
#endif
    for (u32 i = 0; i < nodecount; i++) {
        MapNode &n = m_data[i];
        const u32 z = i / (MAP_BLOCKSIZE * MAP_BLOCKSIZE), y = i / MAP_BLOCKSIZE % MAP_BLOCKSIZE;
        const u16 bit = (u16)(1u << (i % MAP_BLOCKSIZE));
        if (i % MAP_BLOCKSIZE == 0)
            passes[z][y] = 0;
        if (n.lightPropagates()) {
            n.param &= (u8)~bank_bits;
            passes[z][y] |= bit;
        }
        if (n.d == CONTENT_TORCH)
            torches[z][y] |= bit;
    }
}

// The next block's own part of its data stamp.
static std::atomic<u64> g_next_stamp_block{1};

MapBlock::MapBlock(NodeContainer *parent, v3s16 pos, bool dummy)
    : m_parent(parent), m_pos(pos), m_data(nullptr), m_changed(true), m_is_underground(false),
      m_day_night_differs(false), m_stamp_block(g_next_stamp_block.fetch_add(1, std::memory_order_relaxed)) {
    if (!dummy)
        m_data = new MapNode[nodecount];
}

MapBlock::~MapBlock() {
    delete[] m_data;
}

void MapBlock::unDummify() {
    ASSERT(isDummy());
    m_data = new MapNode[nodecount];
    m_changed = true;
    dataChanged();
}

void MapBlock::throwInvalidPosition() {
    throw InvalidPositionException("Somebody tried to get/set something in a nonexistent position.");
}

bool MapBlock::isValidPositionParent(v3s16 p) {
    if (isValidPosition(p))
        return true;
    if (m_parent == nullptr)
        return false;
    return m_parent->isValidPosition(getPosRelative() + p);
}

MapNode MapBlock::getNodeParent(v3s16 p) {
    if (isValidPosition(p))
        return m_data[index(p)];
    if (m_parent == nullptr)
        throwInvalidPosition();
    return m_parent->getNode(getPosRelative() + p);
}

void MapBlock::setNodeParent(v3s16 p, MapNode &n) {
    if (isValidPosition(p)) {
        m_data[index(p)] = n;
        m_changed = true;
        dataChanged();
        return;
    }
    if (m_parent == nullptr)
        throwInvalidPosition();
    m_parent->setNode(getPosRelative() + p, n);
}

MapNode MapBlock::getNodeParentNoEx(v3s16 p) {
    if (isDummy())
        return MapNode(CONTENT_UNKNOWN);
    try {
        return getNodeParent(p);
    } catch (InvalidPositionException &) {
        return MapNode(CONTENT_UNKNOWN);
    }
}

bool MapBlock::propagateSunlight(std::map<v3s16, bool> &light_sources) {
    u16 lit[MAP_BLOCKSIZE][MAP_BLOCKSIZE] = {};
    bool block_below_is_valid = propagateSunlight(lit);
    const v3s16 pos_relative = getPosRelative();
    auto hint = light_sources.begin();
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
        for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
            for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
                if ((lit[z][y] >> x) & 1)
                    hint = light_sources.insert(hint, std::make_pair(pos_relative + v3s16(x, y, z), true));
    return block_below_is_valid;
}

namespace {

// The nodes of the layer just above (dy 1) or just below (dy -1) a block, as getNodeParent reads them:
// when the parent is the map, its neighbour block is looked up once for the whole layer instead of once
// per column (and without an exception per column when it is missing or a dummy); any other parent is
// asked node by node.
class NeighbourLayer {
public:
    NeighbourLayer(MapBlock *block, NodeContainer *parent, s16 dy) : m_block(block), m_dy(dy) {
        Map *map = dynamic_cast<Map *>(parent);
        if (map != nullptr) {
            m_direct = true;
            MapBlock *other = map->getBlockNoCreateNoEx(block->getPos() + v3s16(0, dy, 0));
            m_data = other != nullptr ? other->readData() : nullptr;
        }
    }
    // The node at in-layer (x, z); false when it cannot be read.
    bool get(s16 x, s16 z, MapNode &n) {
        if (m_direct) {
            if (m_data == nullptr)
                return false;
            n = m_data[MapBlock::index(v3s16(x, m_dy > 0 ? 0 : MAP_BLOCKSIZE - 1, z))];
            return true;
        }
        try {
            n = m_block->getNodeParent(v3s16(x, m_dy > 0 ? MAP_BLOCKSIZE : -1, z));
        } catch (InvalidPositionException &) {
            return false;
        }
        return true;
    }

private:
    MapBlock *m_block;
    s16 m_dy;
    bool m_direct = false;
    const MapNode *m_data = nullptr;
};

} // namespace

bool MapBlock::propagateSunlight(u16 (&sunlit)[MAP_BLOCKSIZE][MAP_BLOCKSIZE]) {
    if (isDummy())
        return true;
    dataChanged();
    NeighbourLayer above(this, m_parent, 1), below(this, m_parent, -1);
#if defined(__x86_64__)
    if (g_has_ssse3) {
        // The columns of a layer of constant z at once, a row at a time from the top, as below.
        bool block_below_is_valid = true;
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
            u32 sun = 0;
            for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
                MapNode top;
                const bool no_sunlight =
                    above.get(x, z, top) ? top.getLight(LIGHTBANK_DAY) != LIGHT_SUN : m_is_underground;
                sun |= (u32)!no_sunlight << x;
            }
            u32 dark = ~sun & 0xffff;
            for (s16 y = MAP_BLOCKSIZE - 1; y >= 0 && (sun | dark) != 0; y--)
                sunlit[z][y] |= sunlightOfRow(&m_data[index(v3s16(0, y, z))], sun, dark);
            for (s16 x = 0; x < MAP_BLOCKSIZE && block_below_is_valid; x++) {
                MapNode n;
                if (below.get(x, z, n) && n.lightPropagates() &&
                    (n.getLight(LIGHTBANK_DAY) == LIGHT_SUN) != ((sun >> x & 1) != 0))
                    block_below_is_valid = false;
            }
        }
        return block_below_is_valid;
    }
#endif
    bool block_below_is_valid = true;
    for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
            bool no_sunlight = false;
            MapNode top;
            if (above.get(x, z, top))
                no_sunlight = top.getLight(LIGHTBANK_DAY) != LIGHT_SUN;
            else // No block above: the block decides by itself.
                no_sunlight = m_is_underground;

            s16 y = MAP_BLOCKSIZE - 1;
            if (!no_sunlight) {
                for (; y >= 0; y--) {
                    MapNode &n = m_data[index(v3s16(x, y, z))];
                    if (!n.sunlightPropagates())
                        break;
                    n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
                    sunlit[z][y] |= (u16)(1u << x);
                }
            }
            bool sunlight_should_go_down = (y == -1);

            // Whatever lets light through under the end of the sunlight goes dark; the lighting pass of
            // the map spreads light into it again.
            for (; y >= 0; y--) {
                MapNode &n = m_data[index(v3s16(x, y, z))];
                if (!n.lightPropagates())
                    break;
                n.setLight(LIGHTBANK_DAY, 0);
            }

            MapNode n;
            if (block_below_is_valid && below.get(x, z, n) && n.lightPropagates()) {
                bool sunlit = n.getLight(LIGHTBANK_DAY) == LIGHT_SUN;
                if (sunlit != sunlight_should_go_down)
                    block_below_is_valid = false;
            }
        }
    }
    return block_below_is_valid;
}

void MapBlock::updateDayNightDiff() {
    const bool before = m_day_night_differs;
    updateDayNightDiffFlag();
    if (m_day_night_differs != before)
        dataChanged();
}

void MapBlock::updateDayNightDiffFlag() {
    if (isDummy()) {
        m_day_night_differs = false;
        return;
    }
    bool differs = false;
    bool only_air = true;
#if defined(__x86_64__)
    if (g_has_ssse3) {
        bool not_air = false;
        for (u32 r = 0; r < MAP_BLOCKSIZE * MAP_BLOCKSIZE && !(differs && not_air); r++)
            dayNightOfRow(&m_data[r * MAP_BLOCKSIZE], differs, not_air);
        m_day_night_differs = differs && not_air;
        return;
    }
#endif
    for (u32 i = 0; i < nodecount; i++) {
        const MapNode &n = m_data[i];
        if (!differs && n.getLight(LIGHTBANK_DAY) != n.getLight(LIGHTBANK_NIGHT))
            differs = true;
        if (n.d != CONTENT_AIR)
            only_air = false;
        if (differs && !only_air)
            break;
    }
    m_day_night_differs = differs && !only_air;
}

s16 MapBlock::getGroundLevel(v2s16 p2d) {
    if (isDummy())
        return -3;
    if (p2d.X < 0 || p2d.X >= MAP_BLOCKSIZE || p2d.Y < 0 || p2d.Y >= MAP_BLOCKSIZE)
        return -3;
    for (s16 y = MAP_BLOCKSIZE - 1; y >= 0; y--) {
        if (content_is_ground(m_data[index(v3s16(p2d.X, y, p2d.Y))].d))
            return y == MAP_BLOCKSIZE - 1 ? -2 : y;
    }
    return -1;
}

u8 MapBlock::getFaceLight(u32 daynight_ratio, MapNode n, MapNode neighbour, v3s16 face_dir) {
    u8 light = n.getLightBlend(daynight_ratio);
    u8 light2 = neighbour.getLightBlend(daynight_ratio);
    if (light2 > light)
        light = light2;
    if (face_dir.X == 1 || face_dir.X == -1 || face_dir.Y == -1) {
        light = diminish_light(diminish_light(light));
    } else if (face_dir.Z == 1 || face_dir.Z == -1) {
        light = diminish_light(light);
    }
    return light;
}

/*
    Block data formats (the version byte itself belongs to the caller):
      2, 3, 5, 6       flag byte (underground), then 4096 nodes of 2 bytes, uncompressed
      4, 7, 8, 9, 10   flag byte (underground), then run-length sections of the 4096 d bytes, the 4096
                       param bytes and (10 only) the 4096 pressure bytes
      11               flags byte (bit 0 underground, bit 1 day-night differs), then one zlib section of
                       12288 bytes: d, param, pressure
*/

static bool isUncompressedVersion(u8 version) {
    return version == 2 || version == 3 || version == 5 || version == 6;
}

void MapBlock::serialize(std::ostream &os, u8 version) {
    if (!ser_ver_supported(version))
        throw VersionMismatchException("ERROR: MapBlock format not supported");
    if (isDummy())
        throw SerializationError("ERROR: Not writing dummy block.");

    if (isUncompressedVersion(version)) {
        u32 nodelength = MapNode::serializedLength(version);
        SharedBuffer<u8> dest(1 + nodelength * nodecount);
        u8 *d = *dest;
        d[0] = m_is_underground ? 1 : 0;
        for (u32 i = 0; i < nodecount; i++)
            m_data[i].serialize(&d[1 + i * nodelength], version);
        os.write(reinterpret_cast<const char *>(d), dest.getSize());
        return;
    }

    if (version >= 11) {
        u8 flags = 0;
        if (m_is_underground)
            flags |= 0x01;
        if (m_day_night_differs)
            flags |= 0x02;
        writeU8(os, flags);
    } else {
        writeU8(os, m_is_underground ? 1 : 0);
    }

    // One pass over the nodes fills the three sections side by side.
    SharedBuffer<u8> databuf(nodecount * 3);
    u8 *buf = *databuf;
    for (u32 i = 0; i < nodecount; i++) {
        const MapNode &n = m_data[i];
        buf[i] = n.d;
        buf[nodecount + i] = n.param;
        buf[2 * nodecount + i] = n.pressure;
    }

    if (version >= 11) {
        compress(databuf, os, version);
        return;
    }
    u32 sections = version >= 10 ? 3 : 2;
    for (u32 s = 0; s < sections; s++)
        compress(SharedBuffer<u8>(buf + s * nodecount, nodecount), os, version);
}

namespace {
// An output buffer over a fixed array; writing past its end fails the stream instead of growing.
class ArrayOutBuf : public std::streambuf {
public:
    ArrayOutBuf(u8 *data, size_t size) {
        char *p = reinterpret_cast<char *>(data);
        setp(p, p + size);
    }
    size_t written() const { return (size_t)(pptr() - pbase()); }
};
} // namespace

// Decompresses one section that must produce exactly `size` bytes into dest. The decompressor is bounded
// by the size, so a hostile section can neither overrun dest nor make anything grow.
static void readSection(std::istream &is, u8 version, u8 *dest, u32 size) {
    ArrayOutBuf buf(dest, size);
    std::ostream os(&buf);
    try {
        decompress(is, os, version, size);
    } catch (SerializationError &e) {
        if (strcmp(e.what(), "decompress: too much data") == 0)
            throw SerializationError("MapBlock::deSerialize: invalid format");
        throw;
    }
    if (!os.good() || buf.written() != size)
        throw SerializationError("MapBlock::deSerialize: invalid format");
}

void MapBlock::deSerialize(std::istream &is, u8 version) {
    if (!ser_ver_supported(version))
        throw VersionMismatchException("ERROR: MapBlock format not supported");
    dataChanged(); // what was read before a fault stays

    if (!isDummy()) {
        deSerializeNodes(is, version, m_data);
        return;
    }
    // A placeholder takes node data only when all of it could be read.
    std::unique_ptr<MapNode[]> data(new MapNode[nodecount]);
    deSerializeNodes(is, version, data.get());
    m_data = data.release();
}

void MapBlock::deSerializeNodes(std::istream &is, u8 version, MapNode *data) {
    char flags;
    if (!is.get(flags))
        throw SerializationError("MapBlock::deSerialize: no enough input data");

    if (isUncompressedVersion(version)) {
        m_is_underground = flags != 0;
        const u32 nodelength = MapNode::serializedLength(version);
        const u32 len = nodelength * nodecount;
        u8 buf[3 * nodecount];
        is.read(reinterpret_cast<char *>(buf), len);
        u32 got = (u32)is.gcount();
        u32 complete = got / nodelength;
        for (u32 i = 0; i < complete; i++)
            data[i].deSerialize(&buf[i * nodelength], version);
        if (got != len)
            throw SerializationError("MapBlock::deSerialize: no enough input data");
        return;
    }

    if (version >= 11) {
        m_day_night_differs = (flags & 0x02) != 0;
        m_is_underground = (flags & 0x01) != 0;
        u8 buf[3 * nodecount];
        readSection(is, version, buf, 3 * nodecount);
        for (u32 i = 0; i < nodecount; i++) {
            MapNode &n = data[i];
            n.d = buf[i];
            n.param = buf[nodecount + i];
            n.pressure = buf[2 * nodecount + i];
        }
        return;
    }

    m_is_underground = flags != 0;
    u8 buf[nodecount];
    readSection(is, version, buf, nodecount);
    for (u32 i = 0; i < nodecount; i++)
        data[i].d = buf[i];
    readSection(is, version, buf, nodecount);
    for (u32 i = 0; i < nodecount; i++)
        data[i].param = buf[i];
    if (version >= 10) {
        readSection(is, version, buf, nodecount);
        for (u32 i = 0; i < nodecount; i++)
            data[i].pressure = buf[i];
    }
}

/*
    Objects
*/

void MapBlock::addObject(MapBlockObject *obj) {
    m_objects.add(obj);
    setChangedFlag();
}

void MapBlock::stepObjects(f32 dtime, bool server, u32 daynight_ratio) {
    m_objects.step(dtime, server, daynight_ratio);

    if (m_spawn_timer < -999)
        m_spawn_timer = 60;
    if (m_day_night_differs && m_objects.getCount() == 0) {
        m_spawn_timer -= dtime;
        if (m_spawn_timer <= 0.0f) {
            m_spawn_timer += rand() % 300;
            s16 z = rand() % 15;
            s16 x = rand() % 15;
            // At most 14 when found, as ground in the top node gives -2: the node above is in the block.
            s16 y = getGroundLevel(v2s16(x, z));
            v3s16 p(x, y + 1, z);
            if (y >= 0 && isValidPosition(p)) {
                MapNode n = getNode(p);
                if (n.d == CONTENT_AIR && n.getLightBlend(daynight_ratio) <= 11)
                    m_objects.add(new RatObject(nullptr, -1, intToFloat(p)));
            }
        }
    }

    setChangedFlag();
}
