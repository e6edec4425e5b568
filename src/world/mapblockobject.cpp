/*
 * Keeps the entities that live inside a map block: their stored records, their motion and the
 * rat's behaviour. A stored record opens with the fields serializeBase writes; readObjectHeader
 * takes those back, and update then reads only what follows, so the header must be consumed first.
 * Positions are relative to the owning block, in units of which ten make a node, and the absolute
 * getters add the block's origin. Movement has two separate paths: updatePos and simpleMove smooth
 * a displayed position between received ones, while move simulates collisions against the nodes
 * and is driven by serverStep.
 */
#include "world/mapblockobject.h"

#include <cmath>
#include <cstdlib>

#include "common/debug.h"
#include "common/utility.h"
#include "world/mapblock.h"

namespace {

// Read factors of the scaled record values (single precision, as stored files expect).
const f32 POS_READ_FACTOR = 0.010000001f;
const f32 SPEED_READ_FACTOR = 0.099999994f;
const f32 YAW_READ_FACTOR = 0.1f;

// v x factor truncated toward zero; values beyond the s16 range give its nearest end, NaN gives 0.
s16 scaledS16(f32 v, f32 factor) {
    f32 f = v * factor;
    // The test is negated because NaN fails every comparison and so lands here too; casting NaN or
    // an out-of-range value to s16 would be undefined. In range, 1.239 with factor 100 becomes
    // 123, which reads back as about 1.23.
    if (!(f > -32768.0f))
        return f != f ? 0 : -32768;
    if (f >= 32767.0f)
        return 32767;
    return (s16)f;
}

// A u16 length and that many bytes; longer strings are written cut to 65535 bytes.
void writeString16(std::ostream &os, const std::string &s) {
    size_t n = s.size() < 65535 ? s.size() : 65535;
    writeU16(os, (u16)n);
    os.write(s.data(), (std::streamsize)n);
}

// Throws SerializationError when the stream holds fewer bytes than the length says. The length is at
// most 65535, so the string it sizes is bounded.
std::string readString16(std::istream &is) {
    u16 n = readU16(is);
    std::string s(n, '\0');
    if (n > 0)
        readExact(is, reinterpret_cast<u8 *>(&s[0]), n);
    return s;
}

} // namespace

// MapBlockObject

MapBlockObject::MapBlockObject(MapBlock *block, s16 id, v3f pos)
    : m_collision_box(nullptr), m_selection_box(nullptr), m_block(block), m_id(id), m_pos(pos) {}

// Both boxes are owned, so a subclass must allocate its own with new and not share them between
// objects. Either may stay null.
MapBlockObject::~MapBlockObject() {
    delete m_collision_box;
    delete m_selection_box;
}

// The position of the block's origin in position units (160 per block).
static v3f blockOrigin(MapBlock *block) {
    return v3f(block->getPos()) * (MAP_BLOCKSIZE * NODE_UNITS);
}

v3f MapBlockObject::getAbsolutePos() {
    return m_block == nullptr ? m_pos : blockOrigin(m_block) + m_pos;
}

// Raises only the block's changed flag. The block's data stamp stays the same, since it covers
// nodes and the block's two flags, not objects.
void MapBlockObject::setBlockChanged() {
    if (m_block)
        m_block->setChangedFlag();
}

void MapBlockObject::serializeBase(std::ostream &os, u8 version) {
    writeS16(os, m_id);
    writeS16(os, scaledS16(m_pos.X, 100));
    writeS16(os, scaledS16(m_pos.Y, 100));
    writeS16(os, scaledS16(m_pos.Z, 100));
    writeU16(os, getTypeId());
}

void readObjectHeader(std::istream &is, s16 &id, v3f &pos, u16 &type_id) {
    // The reads are separate statements because the order in which function arguments are
    // evaluated is unspecified. They must mirror serializeBase: id, x, y, z, type.
    id = readS16(is);
    s16 x = readS16(is);
    s16 y = readS16(is);
    s16 z = readS16(is);
    type_id = readU16(is);
    pos = v3f(x * POS_READ_FACTOR, y * POS_READ_FACTOR, z * POS_READ_FACTOR);
}

// MovingObject

MovingObject::MovingObject(MapBlock *block, s16 id, v3f pos)
    : MapBlockObject(block, id, pos), m_speed(0, 0, 0), m_touching_ground(false), m_oldpos(pos),
      m_showpos_timer(0), m_update_interval(0), m_showpos(pos) {}

v3f MovingObject::getAbsoluteShowPos() {
    return m_block == nullptr ? m_pos : blockOrigin(m_block) + m_showpos;
}

void MovingObject::readSpeed(std::istream &is, v3f &speed) {
    s16 x = readS16(is);
    s16 y = readS16(is);
    s16 z = readS16(is);
    speed = v3f(x * SPEED_READ_FACTOR, y * SPEED_READ_FACTOR, z * SPEED_READ_FACTOR);
}

void MovingObject::writeSpeed(std::ostream &os) {
    writeS16(os, scaledS16(m_speed.X, 10));
    writeS16(os, scaledS16(m_speed.Y, 10));
    writeS16(os, scaledS16(m_speed.Z, 10));
}

void MovingObject::serialize(std::ostream &os, u8 version) {
    serializeBase(os, version);
    writeSpeed(os);
}

void MovingObject::update(std::istream &is, u8 version) {
    v3f speed;
    readSpeed(is, speed);
    m_speed = speed;
}

void MovingObject::updatePos(v3f pos) {
    // The new glide starts from where the object is displayed now, not from the last received
    // position, so it does not jump.
    m_oldpos = m_showpos;
    m_pos = pos;
    // The interval estimates the time between updates. An estimate that is unset or above one
    // second is replaced by the measured time; otherwise it is a moving average: 0.2 s with a
    // measured 0.3 s gives 0.03 + 0.18 = 0.21 s.
    if (m_update_interval < 0.001f || m_update_interval > 1.0f)
        m_update_interval = m_showpos_timer;
    else
        m_update_interval = 0.1f * m_showpos_timer + 0.9f * m_update_interval;
    m_showpos_timer = 0;
}

void MovingObject::simpleMove(f32 dtime) {
    m_showpos_timer += dtime;
    f32 t = 1.0f;
    // t is the share of the interval that has passed. Up to 1.5 it runs past m_pos, so a late
    // update does not freeze the motion; without a usable interval t stays 1 and m_pos is shown at
    // once.
    if (m_update_interval >= 0.001f) {
        t = m_showpos_timer / m_update_interval;
        if (t > 1.5f)
            t = 1.5f;
    }
    m_showpos = m_oldpos + (m_pos - m_oldpos) * t;
}

namespace {

f32 &axis(v3f &v, int a) {
    return a == 0 ? v.X : a == 1 ? v.Y : v.Z;
}
f32 axis(const v3f &v, int a) {
    return a == 0 ? v.X : a == 1 ? v.Y : v.Z;
}

} // namespace

void MovingObject::move(f32 dtime, v3f acc) {
    DSTACK("%s: typeid=%i, pos=(%f,%f,%f), speed=(%f,%f,%f), dtime=%f, acc=(%f,%f,%f)",
           "void MovingObject::move(float, v3f)", getTypeId(), m_pos.X, m_pos.Y, m_pos.Z, m_speed.X,
           m_speed.Y, m_speed.Z, dtime, acc.X, acc.Y, acc.Z);

    if (m_block == nullptr)
        return;
    // The position must lie in the object's own block, because m_pos is block-relative; otherwise
    // the object stays where it is.
    v3s16 oldpos_i = floatToInt(m_pos);
    if (!m_block->isValidPosition(oldpos_i))
        return;

    if (m_collision_box == nullptr) {
        m_speed += acc * dtime;
        m_pos += m_speed * dtime;
        return;
    }

    // Speeds above 10000 are dropped to zero rather than scaled; those above 200 keep their
    // direction. At 200 a sub-step lasts 0.5 / 200 = 0.0025 s, so a 0.1 s step takes about 40 of
    // them.
    f32 speed_length = (f32)m_speed.getLength();
    if (speed_length > 10000) {
        m_speed = v3f(0, 0, 0);
        speed_length = 0;
    }
    if (speed_length > 200) {
        m_speed *= 200.0f / speed_length;
        speed_length = 200;
    }

    // No sub-step moves more than half a unit at the starting speed.
    f32 dtime_max_increment = speed_length > 0.001f ? 0.5f / speed_length : 0.5f;
    const v3f oldpos = m_pos;
    v3f pos = oldpos;
    f32 dtime_remaining = dtime;
    m_touching_ground = false;
    // Overlap a node may have with the object's box without stopping it: the step-up tolerance.
    const f32 d = 1.5f;
    const f32 half = NODE_UNITS / 2;

    do {
        f32 dt = dtime_max_increment < dtime_remaining ? dtime_max_increment : dtime_remaining;
        m_speed += acc * dt;
        pos += m_speed * dt;

        const aabb3f objectbox = *m_collision_box + pos;
        const aabb3f oldbox = *m_collision_box + oldpos;

        // The 3 x 4 x 3 nodes are taken around the starting node for the whole call, not around
        // the moving pos.
        for (s16 y = oldpos_i.Y - 1; y <= oldpos_i.Y + 2; y++)
            for (s16 z = oldpos_i.Z - 1; z <= oldpos_i.Z + 1; z++)
                for (s16 x = oldpos_i.X - 1; x <= oldpos_i.X + 1; x++) {
                    try {
                        if (!content_walkable(m_block->getNodeParent(v3s16(x, y, z)).d))
                            continue;
                    } catch (InvalidPositionException &) {
                        // A node that cannot be read is solid.
                    }
                    const aabb3f nodebox(x * NODE_UNITS - half, y * NODE_UNITS - half, z * NODE_UNITS - half,
                                         x * NODE_UNITS + half, y * NODE_UNITS + half, z * NODE_UNITS + half);

                    // The node's top must be within d of the object's bottom, with more than d of
                    // horizontal overlap. For a top at 5 and a box reaching 2.5 down, that means a
                    // centre between 6 and 9. One touching sub-step is enough for the whole move.
                    if (std::fabs(nodebox.MaxEdge.Y - objectbox.MinEdge.Y) < d &&
                        objectbox.MinEdge.X < nodebox.MaxEdge.X - d &&
                        objectbox.MaxEdge.X > nodebox.MinEdge.X + d &&
                        objectbox.MinEdge.Z < nodebox.MaxEdge.Z - d &&
                        objectbox.MaxEdge.Z > nodebox.MinEdge.Z + d)
                        m_touching_ground = true;

                    if (!nodebox.intersectsWithBox(objectbox))
                        continue;

                    // Axes Z, then Y, then X; objectbox stays as it was for the whole sub-step.
                    static const int axes[3][3] = {{2, 0, 1}, {1, 0, 2}, {0, 1, 2}};
                    for (const auto &ax : axes) {
                        int a = ax[0], b = ax[1], c = ax[2];
                        f32 speed_a = axis(m_speed, a);
                        // The object must have been on the near side of the face when the move
                        // began, give or take d, and still be heading for it. Zeroing the speed
                        // below therefore also keeps later nodes from stopping the same axis again
                        // in this sub-step.
                        bool towards =
                            (axis(nodebox.MaxEdge, a) > axis(objectbox.MinEdge, a) &&
                             axis(nodebox.MaxEdge, a) <= axis(oldbox.MinEdge, a) + d && speed_a < 0) ||
                            (axis(nodebox.MinEdge, a) < axis(objectbox.MaxEdge, a) &&
                             axis(nodebox.MinEdge, a) >= axis(oldbox.MaxEdge, a) - d && speed_a > 0);
                        // Requiring more than d of overlap on the other two axes keeps an object
                        // sunk slightly into the floor from catching on the sides of neighbouring
                        // floor nodes.
                        bool overlaps = axis(objectbox.MinEdge, b) < axis(nodebox.MaxEdge, b) - d &&
                                        axis(objectbox.MaxEdge, b) > axis(nodebox.MinEdge, b) + d &&
                                        axis(objectbox.MinEdge, c) < axis(nodebox.MaxEdge, c) - d &&
                                        axis(objectbox.MaxEdge, c) > axis(nodebox.MinEdge, c) + d;
                        if (towards && overlaps) {
                            axis(m_speed, a) = 0;
                            // The axis returns to its value at the start of the whole move, not of
                            // the sub-step; the other axes keep their progress, so the object
                            // slides along the surface.
                            axis(pos, a) = axis(oldpos, a);
                        }
                    }
                }

        dtime_remaining -= dt;
    } while (dtime_remaining > 0.001f);

    m_pos = pos;
}

// SignObject

SignObject::SignObject(MapBlock *block, s16 id, v3f pos) : MapBlockObject(block, id, pos), m_yaw(0) {
    m_selection_box = new aabb3f(-4, -5, -4, 4, 5, 4);
}

void SignObject::serialize(std::ostream &os, u8 version) {
    serializeBase(os, version);
    writeS16(os, scaledS16(m_yaw, 10));
    writeString16(os, m_text);
}

void SignObject::update(std::istream &is, u8 version) {
    s16 yaw = readS16(is);
    // Both values are read before either is assigned, so a short record throws without leaving the
    // sign half updated.
    std::string text = readString16(is);
    m_yaw = yaw * YAW_READ_FACTOR;
    m_text = text;
}

// The 50-byte limit applies only here; update accepts any length the record holds and does not
// mark the block changed.
void SignObject::setText(std::string text) {
    if (text.size() > 50)
        text.resize(50);
    m_text = text;
    setBlockChanged();
}

// RatObject

RatObject::RatObject(MapBlock *block, s16 id, v3f pos)
    : MovingObject(block, id, pos), m_yaw(0), m_jump_timer(0), m_turn_timer(0), m_age(0) {
    m_collision_box = new aabb3f(-3, -2.5f, -3, 3, 2.5f, 3);
    m_selection_box = new aabb3f(-3, -2.5f, -3, 3, 2.5f, 3);
}

void RatObject::serialize(std::ostream &os, u8 version) {
    serializeBase(os, version);
    writeSpeed(os);
    writeS16(os, scaledS16(m_yaw, 10));
}

void RatObject::update(std::istream &is, u8 version) {
    v3f speed;
    readSpeed(is, speed);
    s16 yaw = readS16(is);
    m_speed = speed;
    m_yaw = yaw * YAW_READ_FACTOR;
}

// Returns true once the age passes 60 seconds, without moving. The age is not serialized, so a rat
// built from stored data starts again from 0.
bool RatObject::serverStep(f32 dtime, u32 daynight_ratio) {
    m_age += dtime;
    if (m_age > 60)
        return true;

    // Degrees to radians, the first factor being 1/180. The horizontal speed is reset to 20 units
    // (two nodes) per second on each step, undoing any stop by a wall.
    f32 a = m_yaw * 0.0055555557f * 3.14159f;
    m_speed.X = std::cos(a) * 20;
    m_speed.Z = std::sin(a) * 20;

    // Stuck on the ground (less than 10 units per second in the last step): jump, at most once a second.
    if (m_touching_ground && m_oldpos.getDistanceFrom(m_pos) < dtime * 10) {
        m_jump_timer -= dtime;
        if (m_jump_timer < 0.0f) {
            m_jump_timer += 1.0f;
            // Against the gravity of 98.1 used below, this rises about 50 * 50 / (2 * 98.1) = 12.7
            // units, enough to clear one node.
            m_speed.Y = 50;
        }
    }

    m_turn_timer -= dtime;
    if (m_turn_timer < 0.0f) {
        // Adds 0 to 2.97 seconds until the next turn. The turn itself is between -180 and 178.2
        // degrees.
        m_turn_timer += (f32)(rand() % 100) * 0.01f * 3.0f;
        m_yaw += (f32)(rand() % 200 - 100) * 1.8f;
        // Whole turns of the truncated yaw come off, so a negative yaw stays negative.
        m_yaw -= 360.0f * (f32)((s32)m_yaw / 360);
    }

    // Must precede move: the next step compares m_oldpos with m_pos to tell whether the rat is
    // stuck.
    m_oldpos = m_pos;
    move(dtime, v3f(0, -98.1f, 0));
    return false;
}

// ItemObject

ItemObject::ItemObject(MapBlock *block, s16 id, v3f pos) : MapBlockObject(block, id, pos) {
    m_selection_box = new aabb3f(-3, -5, -3, 3, 1, 3);
}

void ItemObject::serialize(std::ostream &os, u8 version) {
    serializeBase(os, version);
    writeString16(os, m_itemstring);
}

void ItemObject::update(std::istream &is, u8 version) {
    m_itemstring = readString16(is);
}

void ItemObject::setItemString(std::string s) {
    m_itemstring = s;
    setBlockChanged();
}
