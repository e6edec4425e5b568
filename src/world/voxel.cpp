#include "world/voxel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "world/map.h"
#include "world/mapblock.h"

u32 addarea_time = 0;
u32 emerge_time = 0;
u32 emerge_load_time = 0;
u32 clearflag_time = 0;
u32 updateareawaterpressure_time = 0;
u32 flowwater_pre_time = 0;

u32 VoxelManipulator::s_flow_mirror_counter = 0;

namespace {

// Storage of n nodes, not written yet. Freed with freeNodes.
MapNode *allocRawNodes(s64 n) {
    return static_cast<MapNode *>(::operator new[]((size_t)n * sizeof(MapNode)));
}

// Storage of n default nodes, filled by copies of doubling length: constructing a large box node by node
// took as long as the water searches in it. Freed with freeNodes.
MapNode *allocNodes(s64 n) {
    MapNode *nodes = allocRawNodes(n);
    const MapNode blank;
    if (n > 0)
        memcpy(nodes, &blank, sizeof(MapNode));
    for (s64 done = 1; done < n;) {
        s64 k = std::min(done, n - done);
        memcpy(nodes + done, nodes, (size_t)k * sizeof(MapNode));
        done += k;
    }
    return nodes;
}

void freeNodes(MapNode *nodes) {
    ::operator delete[](nodes);
}

// Whether two rows of a block's width of nodes hold the same bytes. The write-back compares every row of
// every loaded block, nearly all of them equal: compared inline instead of a library call per row, as three
// byte vectors where the processor has them, else as words.
bool sameRow(const MapNode *a, const MapNode *b) {
#if defined(__SSE2__)
    static_assert(sizeof(MapNode) * MAP_BLOCKSIZE == 3 * sizeof(__m128i), "a row is three vectors");
    const __m128i *x = reinterpret_cast<const __m128i *>(a), *y = reinterpret_cast<const __m128i *>(b);
    const __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y));
    const __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1));
    const __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2));
    return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e0, e1), e2)) == 0xffff;
#else
    constexpr size_t WORDS = sizeof(MapNode) * MAP_BLOCKSIZE / sizeof(u64);
    static_assert(WORDS * sizeof(u64) == sizeof(MapNode) * MAP_BLOCKSIZE, "a row is whole words");
    u64 x[WORDS], y[WORDS];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    u64 d = 0;
    for (size_t k = 0; k < WORDS; k++)
        d |= x[k] ^ y[k];
    return d == 0;
#endif
}

// Sets n flag bytes to v in vector stores where the processor has them: a box's flags are filled at once
// when it grows, and the library's fill of that size costs several times more.
void fillFlags(u8 *flags, s64 n, u8 v) {
    s64 k = 0;
#if defined(__SSE2__)
    const __m128i fill = _mm_set1_epi8((char)v);
    for (; k + 64 <= n; k += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + k), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + k + 16), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + k + 32), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + k + 48), fill);
    }
#endif
    memset(flags + k, v, (size_t)(n - k));
}

// Bit k set when flags[k] holds none of the bits of skip, for 16 voxels.
u32 openVoxels16(const u8 *flags, u8 skip) {
#if defined(__SSE2__)
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(flags));
    const __m128i masked = _mm_and_si128(row, _mm_set1_epi8((char)skip));
    return (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(masked, _mm_setzero_si128()));
#else
    u32 open = 0;
    for (u32 k = 0; k < MAP_BLOCKSIZE; k++)
        open |= (u32)((flags[k] & skip) == 0) << k;
    return open;
#endif
}

// Where the rows of a block lie in the flat arrays of a box that holds it: the row (y, z) of the block
// whose node (0, 0, 0) is at base. Rows follow each other at fixed steps.
struct BlockRows {
    s64 first, step_y, step_z;
    BlockRows(const VoxelArea &area, v3s16 base)
        : first(area.index(base)), step_y(area.index(base + v3s16(0, 1, 0)) - first),
          step_z(area.index(base + v3s16(0, 0, 1)) - first) {}
    s64 at(s16 y, s16 z) const { return first + z * step_z + y * step_y; }
};

// Writes the rows of a block at `to` in data and flags: those of src (a block's nodes), or blank nodes when
// src is null, each with flags fill.
void writeBlockRows(MapNode *data, u8 *flags, const BlockRows &to, const MapNode *src, u8 fill) {
    static const MapNode blank[MAP_BLOCKSIZE];
    const size_t row_bytes = sizeof(MapNode) * MAP_BLOCKSIZE;
    // A block's rows follow each other in its array (MapBlock::index), Y within Z.
    for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
        s64 j = to.at(0, z);
        if (src != nullptr) {
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++, j += to.step_y, src += MAP_BLOCKSIZE) {
                memcpy(&data[j], src, row_bytes);
                memset(&flags[j], fill, MAP_BLOCKSIZE);
            }
        } else {
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++, j += to.step_y) {
                memcpy(&data[j], blank, row_bytes);
                memset(&flags[j], fill, MAP_BLOCKSIZE);
            }
        }
    }
}

bool isAirOrTorch(u8 d) {
    return d == CONTENT_AIR || d == CONTENT_TORCH;
}

// What a spread makes of each content: air or a torch may become active, liquid takes the pressure, the
// rest stops it. One look-up instead of four comparisons at every neighbour of every spread node.
enum SpreadKind : u8 { SPREAD_STOPS, SPREAD_OPEN, SPREAD_LIQUID };
struct SpreadKinds {
    u8 of[256];
    SpreadKinds() {
        for (int d = 0; d < 256; d++)
            of[d] = isAirOrTorch((u8)d) ? SPREAD_OPEN : content_liquid((u8)d) ? SPREAD_LIQUID : SPREAD_STOPS;
    }
};
const SpreadKinds g_spread_kinds;

// The neighbour orders of the water rules.
const v3s16 g_pressure_dirs[6] = {v3s16(0, 1, 0), v3s16(0, 0, 1),  v3s16(0, 0, -1),
                                  v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0)};
const v3s16 g_spread_dirs[6] = {v3s16(0, 1, 0),  v3s16(-1, 0, 0), v3s16(1, 0, 0),
                                v3s16(0, 0, -1), v3s16(0, 0, 1),  v3s16(0, -1, 0)};
const v3s16 g_flow_dirs[6] = {v3s16(0, 1, 0),  v3s16(0, 0, -1), v3s16(0, 0, 1),
                              v3s16(-1, 0, 0), v3s16(1, 0, 0),  v3s16(0, -1, 0)};
// The X and Z factors of the flow table, in the order in which successive flows take them.
const s16 g_flow_mirror[4][2] = {{1, -1}, {-1, 1}, {1, 1}, {-1, -1}};

// Index 0 of each table is the neighbour above, index 5 the one below.
const int DIR_ABOVE = 0;
const int DIR_BELOW = 5;

// Whether air or a torch next to water of pressure pr, in direction d (index into g_spread_dirs) from it,
// becomes active: water may flow down, sideways from pressure 2 and up from pressure 3.
inline bool spreadActivates(int d, int pr, bool climb_disabled) {
    if (d == DIR_BELOW)
        return true;
    if (d == DIR_ABOVE)
        return pr >= 3 && !climb_disabled;
    return pr >= 2;
}

// The pressure water of pressure pr carries to the liquid in direction d from it: one less above, one more
// below, within 0 to 255.
inline int spreadPressure(int d, int pr) {
    if (d == DIR_ABOVE)
        return pr - 1 < 0 ? 0 : pr - 1;
    if (d == DIR_BELOW)
        return pr + 1 > 255 ? 255 : pr + 1;
    return pr;
}

const int PRESSURE_SEARCH_MAX_NESTING = 10000;
const int PRESSURE_SPREAD_MAX_NESTING = 10;

void mirroredFlowDirs(u32 mirror, v3s16 dirs[6]) {
    const s16 *m = g_flow_mirror[mirror];
    for (int i = 0; i < 6; i++)
        dirs[i] = v3s16(g_flow_dirs[i].X * m[0], g_flow_dirs[i].Y, g_flow_dirs[i].Z * m[1]);
}

} // namespace

/*
    VoxelArea
*/

void VoxelArea::diff(const VoxelArea &a, std::list<VoxelArea> &list) const {
    if (a.hasEmptyExtent()) {
        if (getVolume() != 0)
            list.push_back(*this);
        return;
    }
    ASSERT(contains(a));
    // Each part exists when a leaves room on its side; this box holds a, so the other axes of the part
    // are never empty. Comparing edges (rather than computing a.MaxEdge + 1) stays right at the ends of
    // the coordinate range.
    if (a.MaxEdge.Z < MaxEdge.Z)
        list.push_back(VoxelArea(v3s16(MinEdge.X, MinEdge.Y, a.MaxEdge.Z + 1), MaxEdge));
    if (a.MinEdge.Z > MinEdge.Z)
        list.push_back(VoxelArea(MinEdge, v3s16(MaxEdge.X, MaxEdge.Y, a.MinEdge.Z - 1)));
    if (a.MaxEdge.Y < MaxEdge.Y)
        list.push_back(VoxelArea(v3s16(MinEdge.X, a.MaxEdge.Y + 1, a.MinEdge.Z),
                                 v3s16(MaxEdge.X, MaxEdge.Y, a.MaxEdge.Z)));
    if (a.MinEdge.Y > MinEdge.Y)
        list.push_back(VoxelArea(v3s16(MinEdge.X, MinEdge.Y, a.MinEdge.Z),
                                 v3s16(MaxEdge.X, a.MinEdge.Y - 1, a.MaxEdge.Z)));
    if (a.MinEdge.X > MinEdge.X)
        list.push_back(VoxelArea(v3s16(MinEdge.X, a.MinEdge.Y, a.MinEdge.Z),
                                 v3s16(a.MinEdge.X - 1, a.MaxEdge.Y, a.MaxEdge.Z)));
    if (a.MaxEdge.X < MaxEdge.X)
        list.push_back(VoxelArea(v3s16(a.MaxEdge.X + 1, a.MinEdge.Y, a.MinEdge.Z),
                                 v3s16(MaxEdge.X, a.MaxEdge.Y, a.MaxEdge.Z)));
}

/*
    VoxelManipulator: storage
*/

VoxelManipulator::VoxelManipulator()
    : m_disable_water_climb(false), m_max_volume(MAX_VOLUME), m_data(nullptr), m_flags(nullptr) {}

VoxelManipulator::~VoxelManipulator() {
    VoxelManipulator::clear();
}

void VoxelManipulator::clear() {
    freeNodes(m_data);
    delete[] m_flags;
    m_data = nullptr;
    m_flags = nullptr;
    m_area = VoxelArea();
    m_emerged_box = VoxelArea();
    m_loads_on_read = false;
    m_pressure_marked.clear();
    m_spread_marked.clear();
    m_flowed_marked.clear();
}

void VoxelManipulator::setNeighbourSteps() {
    const s64 sy = (s64)m_area.MaxEdge.X - m_area.MinEdge.X + 1;
    const s64 sz = sy * ((s64)m_area.MaxEdge.Y - m_area.MinEdge.Y + 1);
    for (int d = 0; d < 6; d++) {
        m_pressure_steps[d] = g_pressure_dirs[d].X + g_pressure_dirs[d].Y * sy + g_pressure_dirs[d].Z * sz;
        m_spread_steps[d] = g_spread_dirs[d].X + g_spread_dirs[d].Y * sy + g_spread_dirs[d].Z * sz;
    }
}

void VoxelManipulator::addArea(VoxelArea a) {
    if (a.hasEmptyExtent() || m_area.contains(a))
        return;
    TimeTaker timer("addArea", &addarea_time);

    VoxelArea new_area = m_area;
    new_area.addArea(a);
    s64 new_volume = new_area.getVolume();
    if (new_volume > m_max_volume)
        throw ProcessingLimitException("VoxelManipulator: volume limit reached");
    // Both arrays are made before anything changes: an allocation failure leaves the manipulator whole.
    std::unique_ptr<MapNode, void (*)(MapNode *)> new_data(allocNodes(new_volume), freeNodes);
    std::unique_ptr<u8[]> new_flags(new u8[new_volume]);
    memset(new_flags.get(), VOXEL_NOT_LOADED, new_volume);

    // Row by row: X is contiguous in both layouts.
    if (!m_area.hasEmptyExtent()) {
        for (s32 z = m_area.MinEdge.Z; z <= m_area.MaxEdge.Z; z++)
            for (s32 y = m_area.MinEdge.Y; y <= m_area.MaxEdge.Y; y++) {
                s64 i = m_area.index(m_area.MinEdge.X, y, z);
                s64 j = new_area.index(m_area.MinEdge.X, y, z);
                s64 row = (s64)m_area.MaxEdge.X - m_area.MinEdge.X + 1;
                for (s64 x = 0; x < row; x++) {
                    if (m_flags[i + x] & VOXEL_NOT_LOADED)
                        continue;
                    new_data.get()[j + x] = m_data[i + x];
                    new_flags[j + x] = m_flags[i + x];
                }
            }
    }

    adoptArrays(new_area, new_data.release(), new_flags.release());
}

void VoxelManipulator::adoptArrays(const VoxelArea &area, MapNode *data, u8 *flags) {
    freeNodes(m_data);
    delete[] m_flags;
    m_area = area;
    m_data = data;
    m_flags = flags;
    setNeighbourSteps();
    m_loads_on_read = canLoadOnRead();
}

void VoxelManipulator::emerge(VoxelArea a, s32 caller_id) {
    if (a.hasEmptyExtent())
        return;
    addArea(a);
    for (s32 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
        for (s32 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++) {
            s64 i = m_area.index(a.MinEdge.X, y, z);
            for (s64 x = 0; x <= (s64)a.MaxEdge.X - a.MinEdge.X; x++)
                if (m_flags[i + x] & VOXEL_NOT_LOADED)
                    m_flags[i + x] = VOXEL_INEXISTENT;
        }
    m_emerged_box = a;
}

void VoxelManipulator::copyFrom(const MapNode *src, VoxelArea src_area, v3s16 from_pos, v3s16 to_pos,
                                v3s16 size) {
    ASSERT(m_area.contains(VoxelArea(to_pos, to_pos + size - v3s16(1, 1, 1))));
    for (s16 z = 0; z < size.Z; z++)
        for (s16 y = 0; y < size.Y; y++) {
            s64 i_src = src_area.index(from_pos + v3s16(0, y, z));
            s64 i_dst = m_area.index(to_pos + v3s16(0, y, z));
            memcpy(&m_data[i_dst], &src[i_src], size.X * sizeof(MapNode));
            memset(&m_flags[i_dst], 0, size.X);
        }
}

void MapBlock::copyTo(VoxelManipulator &dst) {
    ASSERT(m_data != nullptr);
    v3s16 data_size(MAP_BLOCKSIZE, MAP_BLOCKSIZE, MAP_BLOCKSIZE);
    VoxelArea data_area(v3s16(0, 0, 0), data_size - v3s16(1, 1, 1));
    dst.copyFrom(m_data, data_area, v3s16(0, 0, 0), getPosRelative(), data_size);
}

MapNode VoxelManipulator::getNode(v3s16 p) {
    emerge(VoxelArea(p), -1);
    s64 i = m_area.index(p);
    if (m_flags[i] & VOXEL_INEXISTENT) {
        dstream << "EXCEPT: VoxelManipulator::getNode(): "
                << "p=(" << p.X << "," << p.Y << "," << p.Z << ")"
                << ", index=" << i << ", flags=" << (int)m_flags[i] << " is inexistent" << std::endl;
        throw InvalidPositionException("VoxelManipulator: getNode: inexistent");
    }
    return m_data[i];
}

void VoxelManipulator::setNode(v3s16 p, MapNode n) {
    emerge(VoxelArea(p), -1);
    s64 i = m_area.index(p);
    m_data[i] = n;
    // Emerging marked a never-loaded voxel inexistent; a node stored here exists from now on.
    m_flags[i] &= ~(VOXEL_NOT_LOADED | VOXEL_INEXISTENT);
}

void VoxelManipulator::clearFlag(u8 flags) {
    TimeTaker timer("clearFlag", &clearflag_time);
    s64 volume = m_area.getVolume();
    u8 keep = (u8)~flags;
    for (s64 i = 0; i < volume; i++)
        m_flags[i] &= keep;
    if (flags & VOXEL_PRESSURE_CHECKED)
        m_pressure_marked.clear();
    if (flags & VOXEL_SPREAD_CHECKED)
        m_spread_marked.clear();
    if (flags & VOXEL_FLOWED)
        m_flowed_marked.clear();
}

void VoxelManipulator::clearMarks(std::vector<v3s16> &marked, u8 flag) {
    const u8 keep = (u8)~flag;
    // Every listed voxel was held when marked, and the box only grows until clear() empties the lists. The
    // box's layout is worked out once for the whole list.
    const s32 min_x = m_area.MinEdge.X, min_y = m_area.MinEdge.Y, min_z = m_area.MinEdge.Z;
    const s64 step_y = (s64)m_area.MaxEdge.X - min_x + 1;
    const s64 step_z = step_y * ((s64)m_area.MaxEdge.Y - min_y + 1);
    for (v3s16 p : marked)
        m_flags[(p.Z - min_z) * step_z + (p.Y - min_y) * step_y + (p.X - min_x)] &= keep;
    marked.clear();
}

void VoxelManipulator::clearChecked(u8 flags) {
    if (flags & VOXEL_PRESSURE_CHECKED)
        clearMarks(m_pressure_marked, VOXEL_PRESSURE_CHECKED);
    if (flags & VOXEL_SPREAD_CHECKED)
        clearMarks(m_spread_marked, VOXEL_SPREAD_CHECKED);
}

void VoxelManipulator::noteMovedMarks(v3s16 p) {
    u8 f = m_flags[m_area.index(p)];
    if (f & VOXEL_PRESSURE_CHECKED)
        m_pressure_marked.push_back(p);
    if (f & VOXEL_SPREAD_CHECKED)
        m_spread_marked.push_back(p);
}

void VoxelManipulator::print(std::ostream &os, VoxelPrintMode mode) {
    v3s16 em = m_area.getExtent();
    v3s16 of = m_area.MinEdge;
    os << "size: " << em.X << "x" << em.Y << "x" << em.Z << " offset: (" << of.X << "," << of.Y << "," << of.Z
       << ")" << std::endl;
    if (m_area.hasEmptyExtent())
        return;
    for (s32 y = m_area.MaxEdge.Y; y >= m_area.MinEdge.Y; y--) {
        if (em.X > 2 && em.Y > 2) {
            if (y == m_area.MinEdge.Y + 2)
                os << "^     ";
            else if (y == m_area.MinEdge.Y + 1)
                os << "|     ";
            else if (y == m_area.MinEdge.Y)
                os << "y x-> ";
            else
                os << "      ";
        }
        for (s32 z = m_area.MinEdge.Z; z <= m_area.MaxEdge.Z; z++) {
            for (s32 x = m_area.MinEdge.X; x <= m_area.MaxEdge.X; x++) {
                s64 i = m_area.index(x, y, z);
                u8 f = m_flags[i];
                const MapNode &n = m_data[i];
                char c;
                if (f & VOXEL_NOT_LOADED)
                    c = 'N';
                else if (f & VOXEL_INEXISTENT)
                    c = 'I';
                else if (mode == PRINT_MATERIAL)
                    c = n.d < 10 ? (char)('0' + n.d) : 'X';
                else if (mode == PRINT_WATER_PRESSURE) {
                    if (n.d == CONTENT_WATER)
                        c = n.pressure < 10 ? (char)('0' + n.pressure) : 'w';
                    else if (isAirOrTorch(n.d))
                        c = ' ';
                    else
                        c = '#';
                } else
                    c = 'X';
                os << c;
            }
            os << ' ';
        }
        os << std::endl;
    }
}

/*
    Water pressure
*/

// The search is a depth-first walk that may nest 10000 levels. It runs on its own stack of frames in
// exactly the order of the walk written as a recursion: a frame looks at its neighbours in order,
// descends into the first liquid one, and on the way back either passes the found pressure on (adjusted
// by the direction it came from) or goes on with its next neighbour.
int VoxelManipulator::getWaterPressure(v3s16 p, s16 &highest_y, int recur_count) {
    if (m_area.contains(p))
        markCheckedAt(p, m_area.index(p), VOXEL_PRESSURE_CHECKED);
    if (p.Y > highest_y)
        highest_y = p.Y;
    if (recur_count > PRESSURE_SEARCH_MAX_NESTING)
        return -1;
    emergeAround(p, 1);

    std::vector<PressureFrame> &stack = m_pressure_stack;
    stack.clear();
    stack.push_back(PressureFrame{p, recur_count + 1, 0, frameIndex(p)});
    bool returning = false; // the frame above the top one just finished without finding a pressure

    while (!stack.empty()) {
        PressureFrame &f = stack.back();
        if (returning) {
            // The frame above found nothing (a found pressure returns at once).
            returning = false;
            f.dir++;
        }
        int pr = -1;
        bool descended = false;
        const s64 i = f.i;
        for (; f.dir < 6; f.dir++) {
            s64 i2;
            if (i >= 0) {
                i2 = i + m_pressure_steps[f.dir];
            } else {
                const v3s16 p2 = f.p + g_pressure_dirs[f.dir];
                if (!m_area.contains(p2))
                    continue; // inexistent
                i2 = m_area.index(p2);
            }
            if (skipsVoxel([&] { return f.p + g_pressure_dirs[f.dir]; }, i2,
                           VOXEL_INEXISTENT | VOXEL_PRESSURE_CHECKED))
                continue;
            const MapNode &n2 = m_data[i2];
            if (!content_liquid(n2.d))
                continue;
            if (n2.d == CONTENT_ENDLESS_WATER && n2.pressure == 1) {
                pr = 1;
                break;
            }
            // Search from p2: it is entered (marked, highest_y raised) and, unless nested too deep (it
            // then gives -1 at once), searched from.
            const v3s16 p2 = f.p + g_pressure_dirs[f.dir];
            markCheckedAt(p2, i2, VOXEL_PRESSURE_CHECKED);
            if (p2.Y > highest_y)
                highest_y = p2.Y;
            if (f.recur_count > PRESSURE_SEARCH_MAX_NESTING)
                continue;
            s32 child_count = f.recur_count + 1;
            // Growing the box (always into new arrays) moves every voxel: the frames are indexed afresh.
            const MapNode *held = m_data;
            emergeAround(p2, 1);
            if (m_data != held)
                for (PressureFrame &g : stack)
                    g.i = frameIndex(g.p);
            const s64 child_i = frameIndex(p2);
            stack.push_back(PressureFrame{p2, child_count, 0, child_i}); // f is invalid from here on
            descended = true;
            break;
        }
        if (descended)
            continue;
        if (pr != -1) {
            // A found pressure goes back through every frame on the stack, each adjusting it by the
            // direction it looked in: no frame searches on.
            for (size_t k = stack.size(); k-- > 0;) {
                if (stack[k].dir == DIR_ABOVE) {
                    if (pr != 255)
                        pr += 1;
                } else if (stack[k].dir == DIR_BELOW) {
                    if (pr != 1)
                        pr -= 1;
                }
            }
            return pr;
        }
        returning = true;
        stack.pop_back();
    }
    return -1;
}

void VoxelManipulator::spreadWaterPressure(v3s16 p, int pr, VoxelArea request_area, ActiveNodes &active_nodes,
                                           int recur_count) {
    if (recur_count <= PRESSURE_SPREAD_MAX_NESTING && spreadStaysIn(readableBox(), p, recur_count))
        spreadHeld(p, m_area.index(p), pr, request_area, active_nodes, recur_count);
    else
        spreadFrom(p, pr, request_area, active_nodes, recur_count);
}

bool VoxelManipulator::spreadStaysIn(const VoxelArea &emerged, v3s16 p, int recur_count) {
    // Entered at nesting recur_count, it enters nodes at most PRESSURE_SPREAD_MAX_NESTING - recur_count
    // steps from p and emerges around each: those within one step more must lie in the box.
    const s64 r = (s64)PRESSURE_SPREAD_MAX_NESTING - recur_count + 1;
    return p.X - r >= emerged.MinEdge.X && p.X + r <= emerged.MaxEdge.X && p.Y - r >= emerged.MinEdge.Y &&
           p.Y + r <= emerged.MaxEdge.Y && p.Z - r >= emerged.MinEdge.Z && p.Z + r <= emerged.MaxEdge.Z;
}

// The same steps as spreadFrom, in the same order; the nesting limit is tested before a call rather than
// at its start.
void VoxelManipulator::spreadHeldFrom(const v3s16 &p, s64 i, int pr, int recur_count) {
    recur_count++;
    markCheckedAt(p, i, VOXEL_SPREAD_CHECKED);
    MapNode &n = m_data[i];
    n.pressure = (u8)pr;
    if (pr == 1 && n.d == CONTENT_ENDLESS_WATER)
        m_surface_made = true;

    // The neighbour of direction d (a constant: the rules of above and below are settled when compiling).
    auto step = [&](auto direction) {
        constexpr int d = decltype(direction)::value;
        const s64 i2 = i + m_spread_steps[d];
        if (skipsVoxel([&] { return p + g_spread_dirs[d]; }, i2, VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED))
            return;
        const MapNode &n2 = m_data[i2];
        const u8 kind = g_spread_kinds.of[n2.d];
        if (kind == SPREAD_OPEN) {
            if (spreadActivates(d, pr, m_disable_water_climb))
                (*m_held_active_nodes)[p + g_spread_dirs[d]] = 1;
        } else if (kind == SPREAD_LIQUID) {
            const int pr2 = spreadPressure(d, pr);
            if (recur_count > PRESSURE_SPREAD_MAX_NESTING)
                return; // the nested call would return at once
            const v3s16 p2 = p + g_spread_dirs[d];
            if (pr2 != n2.pressure || m_held_request_area->contains(p2))
                spreadHeldFrom(p2, i2, pr2, recur_count);
        }
    };
    step(std::integral_constant<int, 0>());
    step(std::integral_constant<int, 1>());
    step(std::integral_constant<int, 2>());
    step(std::integral_constant<int, 3>());
    step(std::integral_constant<int, 4>());
    step(std::integral_constant<int, 5>());
}

// Positions and the area go by reference: a position built in 16-bit halves and handed over in a register
// stalled every nested call.
void VoxelManipulator::spreadFrom(const v3s16 &p, int pr, const VoxelArea &request_area,
                                  ActiveNodes &active_nodes, int recur_count) {
    // At most 11 nested levels: plain recursion is bounded here.
    if (recur_count > PRESSURE_SPREAD_MAX_NESTING)
        return;
    recur_count++;

    if (m_area.contains(p)) {
        const s64 i = m_area.index(p);
        markCheckedAt(p, i, VOXEL_SPREAD_CHECKED);
        m_data[i].pressure = (u8)pr;
        if (pr == 1 && m_data[i].d == CONTENT_ENDLESS_WATER)
            m_surface_made = true;
    }

    emergeAround(p, 2);

    bool around = holdsAround(p);
    s64 i = around ? m_area.index(p) : -1;
    for (int d = 0; d < 6; d++) {
        const v3s16 p2 = p + g_spread_dirs[d];
        s64 i2;
        if (around) {
            i2 = i + m_spread_steps[d];
        } else {
            if (!m_area.contains(p2))
                continue; // inexistent
            i2 = m_area.index(p2);
        }
        if (skipsVoxel([&] { return p2; }, i2, VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED))
            continue;
        const MapNode &n2 = m_data[i2];
        if (isAirOrTorch(n2.d)) {
            if (spreadActivates(d, pr, m_disable_water_climb))
                active_nodes[p2] = 1;
        } else if (content_liquid(n2.d)) {
            const int pr2 = spreadPressure(d, pr);
            if (pr2 != n2.pressure || request_area.contains(p2)) {
                spreadFrom(p2, pr2, request_area, active_nodes, recur_count);
                // The nested spread may have grown the box.
                around = holdsAround(p);
                i = around ? m_area.index(p) : -1;
            }
        }
    }
}

// A search that finds no surface walks the whole body of water connected to its start, and in a new sea
// (endless water of pressure 0 as generated) every start its spread does not reach walks it again. Such
// a search enters every liquid node connected to its start (when they are few enough that the nesting
// limit cannot cut the walk) and none of them is a surface (endless water of pressure 1) but perhaps the
// start. So one from any node it entered would enter the same nodes and give the same highest Y, as long
// as no spread has made a surface since: nothing but pressures changes while an area is updated, and the
// start's own spread gives it pressure 1 only where that makes a surface. Its marks are then left as they
// are, which are the marks that search would leave.
struct VoxelManipulator::UnreachedSurface {
    bool valid = false;
    s16 highest_y = 0;

    void noteSearch(const VoxelManipulator &vm, int pr, s16 highest) {
        // The marks were cleared before the search, so the list holds at least every node it entered.
        valid = pr == -1 && vm.m_pressure_marked.size() <= (size_t)PRESSURE_SEARCH_MAX_NESTING;
        highest_y = highest;
    }
    bool holds(const VoxelManipulator &vm, v3s16 p) const {
        return valid && !vm.m_surface_made && (vm.flagsAt(p) & VOXEL_PRESSURE_CHECKED);
    }
};

void VoxelManipulator::updateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes,
                                               bool checked3_is_clear) {
    TimeTaker timer("updateAreaWaterPressure", &updateareawaterpressure_time);

    emerge(a, 3);
    if (!checked3_is_clear)
        clearChecked(VOXEL_PRESSURE_CHECKED | VOXEL_SPREAD_CHECKED);
    bool pressure_checked_clear = !checked3_is_clear;

    if (a.hasEmptyExtent())
        return;
    // The marks of a block's update number in the thousands: listed without growing the lists many times.
    const size_t marks_reserved = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
    if (m_spread_marked.capacity() < marks_reserved && a.getVolume() >= (s64)marks_reserved) {
        m_spread_marked.reserve(marks_reserved);
        m_pressure_marked.reserve(marks_reserved);
        m_pressure_stack.reserve(MAP_BLOCKSIZE * MAP_BLOCKSIZE);
    }
    UnreachedSurface unreached;
    // A box within which emerging changes nothing (the box last emerged here, or readableBox()).
    VoxelArea emerged = readableBox();
    // The searches emerge around every node they visit, so liquid in a large area soon reaches its
    // neighbour blocks, and growing the box one block at a time copies it each time. Nothing is written
    // to the map meanwhile, so emerging the ring of neighbours at once gives the same nodes; it is done
    // at the first liquid, and only for areas of a block or more (small updates keep their small box).
    // Where the box loads on read, the ring is only held: its blocks are loaded as they are read.
    bool grown = a.getVolume() < MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE ||
                 std::min({a.MinEdge.X, a.MinEdge.Y, a.MinEdge.Z}) == -32768 ||
                 std::max({a.MaxEdge.X, a.MaxEdge.Y, a.MaxEdge.Z}) == 32767;
    // The first x from x0 to a.MaxEdge.X on row (y, z) where a search starts: liquid, existing and not
    // reached by a spread yet; a.MaxEdge.X + 1 when none. Most of the area is not, so its rows are read
    // straight from the arrays, 16 voxels at a time while the box's row holds them (those past the end of
    // a are read, then left out). The box held a once emerged, and only grows.
    const s32 x_end = a.MaxEdge.X + 1;
    const bool a_held = m_area.contains(a);
    auto nextSearch = [&](s32 x0, s32 y, s32 z) {
        const u8 skip = VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED;
        if (x0 >= x_end)
            return x_end;
        if (a_held) {
            const s64 i0 = m_area.index(x0, y, z);
            const u8 *flags = m_flags + i0;
            const MapNode *data = m_data + i0;
            const s32 n = x_end - x0, held = m_area.MaxEdge.X + 1 - x0;
            s32 k = 0;
            for (; k + MAP_BLOCKSIZE <= held; k += MAP_BLOCKSIZE) {
                u32 found = openVoxels16(flags + k, skip) & MapBlock::liquidOf16(data + k);
                if (n - k <= MAP_BLOCKSIZE) {
                    found &= (u32)(((u64)1 << (n - k)) - 1);
                    return found != 0 ? x0 + k + __builtin_ctz(found) : x_end;
                }
                if (found != 0)
                    return x0 + k + __builtin_ctz(found);
            }
            for (; k < n; k++)
                if (!(flags[k] & skip) && content_liquid(data[k].d))
                    return x0 + k;
            return x_end;
        }
        for (s32 x = x0; x < x_end; x++) {
            v3s16 p(x, y, z);
            if (!(flagsAt(p) & skip) && content_liquid(m_data[m_area.index(p)].d))
                return x;
        }
        return x_end;
    };
    // An area of a block's width and height (a block's update) is first scanned whole, row after row: a
    // row where no search starts now never gets one (spreads only add marks; contents stay), and most rows
    // of most blocks have none, so the walk below passes them over.
    u16 search_rows[MAP_BLOCKSIZE] = {};
    const bool rows_scanned = a_held && x_end - a.MinEdge.X == MAP_BLOCKSIZE && a.getExtent().Y == MAP_BLOCKSIZE &&
                              a.getExtent().Z <= MAP_BLOCKSIZE;
    if (rows_scanned) {
        const BlockRows rows(m_area, a.MinEdge);
        const u8 skip = VOXEL_INEXISTENT | VOXEL_SPREAD_CHECKED;
        bool any = false;
        for (s16 z = 0; z <= a.MaxEdge.Z - a.MinEdge.Z; z++) {
            s64 j = rows.at(0, z);
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++, j += rows.step_y)
                if ((openVoxels16(m_flags + j, skip) & MapBlock::liquidOf16(m_data + j)) != 0) {
                    search_rows[z] |= (u16)(1u << y);
                    any = true;
                }
        }
        if (!any)
            return;
    }
    for (s32 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
        for (s32 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++) {
            if (rows_scanned && !(search_rows[z - a.MinEdge.Z] >> (y - a.MinEdge.Y) & 1))
                continue;
            // The area may grow while searching: the row is indexed afresh after each search.
            for (s32 x = nextSearch(a.MinEdge.X, y, z); x <= a.MaxEdge.X; x = nextSearch(x + 1, y, z)) {
                v3s16 p(x, y, z);
                if (!grown) {
                    reserve(VoxelArea(a.MinEdge - v3s16(1, 1, 1), a.MaxEdge + v3s16(1, 1, 1)), 3);
                    grown = true;
                    emerged = readableBox();
                }

                try {
                    s16 highest_y = -32768;
                    int pr;
                    if (unreached.holds(*this, p)) {
                        // A search from p would walk the same water again: its marks are those left.
                        pr = -1;
                        highest_y = unreached.highest_y;
                    } else {
                        unreached.valid = false;
                        if (!pressure_checked_clear)
                            clearChecked(VOXEL_PRESSURE_CHECKED);
                        pressure_checked_clear = false;
                        m_surface_made = false;
                        pr = getWaterPressure(p, highest_y, 0);
                        unreached.noteSearch(*this, pr, highest_y);
                    }
                    if (pr == -1) {
                        ASSERT(highest_y != -32768);
                        pr = highest_y - p.Y + 1;
                        if (pr > 255)
                            pr = 255;
                    }
                    // A box once emerged stays so; the searches may have moved m_emerged_box elsewhere.
                    if (!spreadStaysIn(emerged, p, 0))
                        emerged = readableBox();
                    if (spreadStaysIn(emerged, p, 0))
                        spreadHeld(p, m_area.index(p), pr, a, active_nodes, 0);
                    else
                        spreadFrom(p, pr, a, active_nodes, 0);
                } catch (ProcessingLimitException &) {
                    unreached.valid = false;
                }
            }
        }
}

/*
    Water flow
*/

// One position being filled: the flow into it has happened; what is left is filling the source (done
// before the frame is pushed) and the pass over its empty neighbours.
struct VoxelManipulator::FlowFrame {
    enum Phase : u8 {
        SOURCE_FILLED,  // the source has been filled (or needed no filling): check the time next
        NEIGHBOURS,     // looking for the next empty neighbour, from index i downward
        NEIGHBOUR_DONE, // the flow into neighbour i has returned
    };
    v3s16 pos;
    u8 mirror;
    Phase phase;
    s8 i;
};

bool VoxelManipulator::flowWaterEnter(v3s16 removed_pos, ActiveNodes &active_nodes, bool debugprint,
                                      const v3s16 *dirs, v3s16 *source, bool *source_used_up) {
    v3s16 src_pos;
    bool used_up;
    {
        TimeTaker timer("flowWater pre", &flowwater_pre_time);

        emerge(VoxelArea(removed_pos - v3s16(1, 1, 1), removed_pos + v3s16(1, 1, 1)), 4);

        if (flagsAt(removed_pos) & (VOXEL_INEXISTENT | VOXEL_FLOWED))
            return false;
        if (!isAirOrTorch(m_data[m_area.index(removed_pos)].d))
            return false;

        int found = -1;
        for (int d = 0; d < 6; d++) {
            if (d == DIR_BELOW && m_disable_water_climb)
                continue;
            v3s16 p2 = removed_pos + dirs[d];
            if (flagsAt(p2) & (VOXEL_INEXISTENT | VOXEL_FLOWED))
                continue;
            const MapNode &n2 = m_data[m_area.index(p2)];
            if (!content_liquid(n2.d))
                continue;
            if (d == DIR_ABOVE) {
                found = d;
                break;
            }
            if (d == DIR_BELOW) {
                if (n2.pressure < 3)
                    return false;
                found = d;
                break;
            }
            if (n2.pressure >= 2) {
                found = d;
                break;
            }
        }
        if (found == -1)
            return false;

        // Move the water.
        src_pos = removed_pos + dirs[found];
        s64 si = m_area.index(src_pos);
        s64 ri = m_area.index(removed_pos);
        MapNode src_n = m_data[si];
        u8 src_f = m_flags[si];
        MapNode removed_n = m_data[ri];
        u8 removed_f = m_flags[ri];

        used_up = src_n.d != CONTENT_ENDLESS_WATER;
        if (used_up) {
            m_data[si].d = removed_n.d;
            m_flags[si] = removed_f;
        }
        m_data[ri].d = src_n.d;
        m_flags[ri] = src_f;
        m_data[ri].param =
            (u8)(removed_n.getLight(LIGHTBANK_DAY) | (removed_n.getLight(LIGHTBANK_NIGHT) << 4));
        m_flags[ri] |= VOXEL_FLOWED;
        m_flowed_marked.push_back(removed_pos);
        if (found == DIR_ABOVE && m_data[ri].pressure == 1)
            m_data[ri].pressure = 2;
        // Marks moved with the flags: they must still be found when the marks are cleared.
        noteMovedMarks(src_pos);
        noteMovedMarks(removed_pos);
    }

    VoxelArea a(removed_pos - v3s16(1, 1, 1), removed_pos + v3s16(1, 1, 1));
    a.addArea(VoxelArea(src_pos - v3s16(1, 1, 1), src_pos + v3s16(1, 1, 1)));
    updateAreaWaterPressure(a, active_nodes, false);

    if (debugprint) {
        dstream << "VoxelManipulator::flowWater(): step done:" << std::endl;
        print(dstream, PRINT_WATER_PRESSURE);
    }

    *source = src_pos;
    *source_used_up = used_up;
    return true;
}

namespace {

void checkStopTime(u32 stoptime) {
    if (stoptime == 0)
        return;
    u32 now = getTimeMs();
    // Past the stop time, or so far before it that the clock must have gone back or wrapped.
    if (now >= stoptime || stoptime - now > 100000) {
        if (log_allowed("flowWater: stoptime reached", dstream))
            dstream << "flowWater: stoptime reached" << std::endl;
        throw ProcessingLimitException("flowWater stoptime reached");
    }
}

} // namespace

// Flows chain: filling a position empties its source, which is filled in turn, and each filled position
// then fills its empty neighbours. The chain is as long as the water body, so it runs on a stack of
// frames instead of the thread's stack, visiting positions in exactly the order of the chain written as
// a recursion: the source first, then the time check, then the neighbours from below to above, starting
// again from below after every flow that moved water; the mirroring counter steps at every call. A frame
// stands for a position that water flowed into during this call, so the stack never holds more frames
// than the manipulator has voxels.
bool VoxelManipulator::flowWater(v3s16 removed_pos, ActiveNodes &active_nodes, int recursion_depth,
                                 bool debugprint, u32 stoptime) {
    (void)recursion_depth;
    std::vector<FlowFrame> stack;
    bool result = false; // what the call that finished last returned

    // A call of the flow into pos, up to and including the filling of its source, which is the next call
    // (and so on along the chain). Every call that moved water leaves its frame for the rest of its work.
    auto call = [&](v3s16 pos) {
        for (;;) {
            u32 mirror = s_flow_mirror_counter % 4;
            s_flow_mirror_counter++;
            v3s16 dirs[6];
            mirroredFlowDirs(mirror, dirs);
            v3s16 source;
            bool used_up = false;
            if (!flowWaterEnter(pos, active_nodes, debugprint, dirs, &source, &used_up)) {
                result = false;
                return;
            }
            stack.push_back(FlowFrame{pos, (u8)mirror, FlowFrame::SOURCE_FILLED, 0});
            if (!used_up)
                return;
            pos = source;
        }
    };

    call(removed_pos);
    while (!stack.empty()) {
        FlowFrame &f = stack.back();
        if (f.phase == FlowFrame::SOURCE_FILLED) {
            checkStopTime(stoptime);
            f.phase = FlowFrame::NEIGHBOURS;
            f.i = DIR_BELOW;
            continue;
        }
        if (f.phase == FlowFrame::NEIGHBOUR_DONE) {
            f.i = result ? DIR_BELOW : f.i - 1;
            f.phase = FlowFrame::NEIGHBOURS;
        }
        v3s16 dirs[6];
        mirroredFlowDirs(f.mirror, dirs);
        bool called = false;
        for (; f.i >= 0; f.i--) {
            if (m_disable_water_climb && f.i == DIR_ABOVE)
                break;
            v3s16 p2 = f.pos + dirs[f.i];
            if (flagsAt(p2) & VOXEL_INEXISTENT)
                continue;
            if (!isAirOrTorch(m_data[m_area.index(p2)].d))
                continue;
            f.phase = FlowFrame::NEIGHBOUR_DONE;
            called = true;
            call(p2); // f is invalid from here on
            break;
        }
        if (!called) {
            result = true;
            stack.pop_back();
        }
    }
    return result;
}

void VoxelManipulator::flowWater(ActiveNodes &active_nodes, int recursion_depth, bool debugprint,
                                 u32 timelimit) {
    addarea_time = 0;
    emerge_time = 0;
    emerge_load_time = 0;
    clearflag_time = 0;
    updateareawaterpressure_time = 0;
    flowwater_pre_time = 0;

    if (active_nodes.empty()) {
        dstream << "flowWater: no active nodes" << std::endl;
        return;
    }

    u32 stoptime = getTimeMs() + timelimit;
    u32 index = (u32)rand() % active_nodes.size();
    // Once the whole box is clear of VOXEL_FLOWED, only the flows below set it, and they list where.
    clearFlag(VOXEL_FLOWED);
    bool first = true;
    try {
        while (!active_nodes.empty()) {
            if (!first)
                clearMarks(m_flowed_marked, VOXEL_FLOWED);
            first = false;
            auto it = active_nodes.begin();
            std::advance(it, index);
            v3s16 p = it->first;
            active_nodes.erase(it);
            flowWater(p, active_nodes, recursion_depth, debugprint, stoptime);
            if (index != 0)
                index--;
        }
    } catch (ProcessingLimitException &) {
    }
}

/*
    MapVoxelManipulator
*/

MapVoxelManipulator::MapVoxelManipulator(Map *map) : m_map(map) {}

void MapVoxelManipulator::clear() {
    VoxelManipulator::clear();
    m_loaded_blocks.clear();
}

void MapVoxelManipulator::emerge(VoxelArea a, s32 caller_id) {
    if (a.hasEmptyExtent())
        return;

    if (m_emerged_box.contains(a.MinEdge) && m_emerged_box.contains(a.MaxEdge))
        return;
    v3s16 bmin = getNodeBlockPos(a.MinEdge);
    v3s16 bmax = getNodeBlockPos(a.MaxEdge);
    VoxelArea block_nodes(bmin * MAP_BLOCKSIZE,
                          bmax * MAP_BLOCKSIZE +
                              v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));

    // The water rules emerge around every position they visit; nearly always everything is there already,
    // and that case must stay cheap (no clock reads).
    bool all_loaded = m_area.contains(block_nodes);
    for (s32 z = bmin.Z; z <= bmax.Z && all_loaded; z++)
        for (s32 y = bmin.Y; y <= bmax.Y && all_loaded; y++)
            for (s32 x = bmin.X; x <= bmax.X && all_loaded; x++)
                all_loaded = m_loaded_blocks.find(v3s16(x, y, z)) != m_loaded_blocks.end();
    if (all_loaded) {
        m_emerged_box = block_nodes;
        return;
    }

    TimeTaker timer("emerge", &emerge_time);
    if (!m_area.contains(block_nodes)) {
        if (isWholeBlocks(m_area))
            growLoading(block_nodes);
        else
            addArea(block_nodes);
    }

    for (s32 z = bmin.Z; z <= bmax.Z; z++)
        for (s32 y = bmin.Y; y <= bmax.Y; y++)
            for (s32 x = bmin.X; x <= bmax.X; x++) {
                v3s16 p(x, y, z);
                if (m_loaded_blocks.find(p) != m_loaded_blocks.end())
                    continue;
                TimeTaker load_timer("emerge load", &emerge_load_time);
                loadBlock(p);
            }
    // When the box is whole blocks and every one of them is emerged, so is the whole box, and the water
    // rules need not come back here until they leave it. (A box grown by hand is not whole blocks: the
    // count of loaded blocks then says nothing of its volume.)
    if (!allBlocksLoaded())
        m_emerged_box = block_nodes;
}

bool MapVoxelManipulator::allBlocksLoaded() {
    if (!isWholeBlocks(m_area) ||
        (s64)m_loaded_blocks.size() * MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE != m_area.getVolume())
        return false;
    m_emerged_box = m_area;
    return true;
}

const MapNode *MapVoxelManipulator::blockNodes(v3s16 bp) {
    // A missing sector or block is common at the edge of the generated world: no exception.
    MapSector *sector = m_map->getSectorNoGenerateNoEx(v2s16(bp.X, bp.Z));
    MapBlock *block = sector != nullptr ? sector->getBlockNoCreateNoEx(bp.Y) : nullptr;
    if (block == nullptr || block->isDummy())
        return nullptr;
    ASSERT(block->readData() != nullptr);
    return block->readData();
}

void MapVoxelManipulator::loadBlock(v3s16 bp) {
    const MapNode *src = blockNodes(bp);
    writeBlockRows(m_data, m_flags, BlockRows(m_area, bp * MAP_BLOCKSIZE), src, src != nullptr ? 0 : VOXEL_INEXISTENT);
    m_loaded_blocks[bp] = src != nullptr;
}

u8 MapVoxelManipulator::loadOnRead(v3s16 p, s64 i) {
    const v3s16 bp = getNodeBlockPos(p);
    // A voxel of a loaded block left unloaded (by hand) reads as it is, as it did before blocks loaded on
    // read.
    if (m_loaded_blocks.find(bp) == m_loaded_blocks.end()) {
        loadBlock(bp);
        allBlocksLoaded();
    }
    return m_flags[i];
}

void MapVoxelManipulator::reserve(VoxelArea a, s32 caller_id) {
    if (!m_loads_on_read) {
        emerge(a, caller_id);
        return;
    }
    if (a.hasEmptyExtent())
        return;
    const VoxelArea block_nodes(getNodeBlockPos(a.MinEdge) * MAP_BLOCKSIZE,
                                getNodeBlockPos(a.MaxEdge) * MAP_BLOCKSIZE +
                                    v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));
    if (!m_area.contains(block_nodes))
        growLoading(block_nodes, false);
}

bool MapVoxelManipulator::isWholeBlocks(const VoxelArea &a) {
    auto aligned = [](s32 v) { return (v & (MAP_BLOCKSIZE - 1)) == 0; };
    return a.hasEmptyExtent() ||
           (aligned(a.MinEdge.X) && aligned(a.MinEdge.Y) && aligned(a.MinEdge.Z) && aligned(a.MaxEdge.X + 1) &&
            aligned(a.MaxEdge.Y + 1) && aligned(a.MaxEdge.Z + 1));
}

// What addArea and then loading the new blocks would give, but every voxel is written once, a block at a
// time: kept from the old box, copied from the map, or made blank. The blocks of block_nodes outside the
// old box are loaded here (unless load is false: they are left not loaded); those inside it are left to
// the caller.
void MapVoxelManipulator::growLoading(const VoxelArea &block_nodes, bool load) {
    VoxelArea new_area = m_area;
    new_area.addArea(block_nodes);
    const s64 new_volume = new_area.getVolume();
    if (new_volume > m_max_volume)
        throw ProcessingLimitException("VoxelManipulator: volume limit reached");
    // Both arrays are made before anything changes: an allocation failure leaves the manipulator whole.
    std::unique_ptr<MapNode, void (*)(MapNode *)> new_data(allocRawNodes(new_volume), freeNodes);
    std::unique_ptr<u8[]> new_flags(new u8[new_volume]);
    MapNode *data = new_data.get();
    u8 *flags = new_flags.get();
    fillFlags(flags, new_volume, VOXEL_NOT_LOADED);

    const size_t row_bytes = sizeof(MapNode) * MAP_BLOCKSIZE;
    std::vector<std::pair<v3s16, bool>> loaded;
    const v3s16 nmin = getNodeBlockPos(new_area.MinEdge), nmax = getNodeBlockPos(new_area.MaxEdge);
    for (s32 bz = nmin.Z; bz <= nmax.Z; bz++)
        for (s32 by = nmin.Y; by <= nmax.Y; by++)
            for (s32 bx = nmin.X; bx <= nmax.X; bx++) {
                const v3s16 bp(bx, by, bz);
                const v3s16 base = bp * MAP_BLOCKSIZE;
                const BlockRows to(new_area, base);
                if (m_area.contains(base)) {
                    const BlockRows from(m_area, base);
                    for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
                        s64 i = from.at(0, z), j = to.at(0, z);
                        for (s16 y = 0; y < MAP_BLOCKSIZE; y++, i += from.step_y, j += to.step_y) {
                            memcpy(&data[j], &m_data[i], row_bytes);
                            memcpy(&flags[j], &m_flags[i], MAP_BLOCKSIZE);
                        }
                    }
                } else if (load && block_nodes.contains(base)) {
                    const MapNode *src = blockNodes(bp);
                    writeBlockRows(data, flags, to, src, src != nullptr ? 0 : VOXEL_INEXISTENT);
                    loaded.emplace_back(bp, src != nullptr);
                }
            }

    adoptArrays(new_area, new_data.release(), new_flags.release());
    for (const auto &l : loaded)
        m_loaded_blocks[l.first] = l.second;
}

void MapVoxelManipulator::blitBack(std::map<v3s16, MapBlock *> &modified_blocks) {
    if (m_area.hasEmptyExtent())
        return;

    // Only voxels of emerged blocks can be loaded (emerging is the only way in, and it takes whole
    // blocks), so the blocks are visited rather than the whole box; a row of a block that matches the
    // map in every byte needs no look at its voxels; one whose voxels are all loaded is written whole (its
    // equal nodes stay as they are). A block goes into modified_blocks at its first write (later writes
    // would find it there).
    const u8 not_loaded = VOXEL_NOT_LOADED | VOXEL_INEXISTENT;
    for (const auto &loaded : m_loaded_blocks) {
        v3s16 blockpos = loaded.first;
        MapBlock *block = m_map->getBlockNoCreateNoEx(blockpos);
        if (block == nullptr || block->isDummy())
            continue;
        const MapNode *bdata = block->readData();
        v3s16 base = blockpos * MAP_BLOCKSIZE;
        const BlockRows rows(m_area, base);
        bool marked = false;
        for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
            for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
                const s64 i0 = rows.at(y, z);
                u32 j0 = MapBlock::index(v3s16(0, y, z));
                if (sameRow(&m_data[i0], &bdata[j0]))
                    continue;
                if (openVoxels16(&m_flags[i0], not_loaded) == 0xffff) {
                    block->setRow(y, z, *reinterpret_cast<const MapNode(*)[MAP_BLOCKSIZE]>(&m_data[i0]));
                    if (!marked) {
                        modified_blocks[blockpos] = block;
                        marked = true;
                    }
                    continue;
                }
                for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
                    const auto i = i0 + x;
                    if (m_flags[i] & not_loaded)
                        continue;
                    if (bdata[j0 + x] != m_data[i]) {
                        block->setNode(v3s16(x, y, z), m_data[i]);
                        if (!marked) {
                            modified_blocks[blockpos] = block;
                            marked = true;
                        }
                    }
                }
            }
    }
}
