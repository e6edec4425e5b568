// The objects that live inside map blocks: signs with a text, rats that wander about and items that lie on
// the ground.
//
// Units: positions and speeds are in position units (NODE_UNITS = 10 per node), relative to the object's
// block: (0,0,0) is the centre of the block's node (0,0,0). Speeds are in units per second, yaws in degrees.
//
// Record of an object, written by serialize (big-endian; the serialization version does not change it):
//   s16 id, s16 X, Y and Z of the position x 100 (truncated toward zero), u16 type id, then the body:
//     sign (2):  s16 yaw x 10, u16 length n, n bytes of text          (14 + n bytes in all)
//     rat (3):   s16 X, Y and Z of the speed x 10, s16 yaw x 10        (18 bytes in all)
//     item (4):  u16 length n, n bytes of the item string             (12 + n bytes in all)
//   Scaled values beyond the s16 range are written as the nearest end of the range.
// The list (world/objectlist.h) reads the header and then calls update, which reads the body.
//
// Ownership: an object in a list is owned by that list; m_block and m_id are set by the list.
// Thread safety: an object is used under its list's lock, or by the one thread that holds it outside a list.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "common/exceptions.h"
#include "common/types.h"

class MapBlock;
class InventoryItem;

#define MAPBLOCKOBJECT_TYPE_SIGN 2
#define MAPBLOCKOBJECT_TYPE_RAT 3
#define MAPBLOCKOBJECT_TYPE_ITEM 4

class MapBlockObject {
public:
    // Code that creates an object for a list passes no block and id -1; the list sets both.
    MapBlockObject(MapBlock *block, s16 id, v3f pos);
    virtual ~MapBlockObject();
    MapBlockObject(const MapBlockObject &) = delete;
    MapBlockObject &operator=(const MapBlockObject &) = delete;

    // Where the object is shown, relative to its block.
    virtual v3f getRelativeShowPos() { return m_pos; }
    virtual u16 getTypeId() const = 0;
    // Writes the whole record (header and body).
    virtual void serialize(std::ostream &os, u8 version) = 0;
    // Reads the body of a record whose header the list has read. Does not mark the block changed.
    // Throws SerializationError when the body is cut short; the object's fields then stay as they were.
    virtual void update(std::istream &is, u8 version) = 0;
    // The text from which the inventory item standing for a picked-up object is made.
    virtual std::string getInventoryString() { return "None"; }
    // Takes a position read from a record for an object that already exists.
    virtual void updatePos(v3f pos) { m_pos = pos; }
    // The object's behaviour on the server for dtime seconds; true asks the list to delete the object.
    virtual bool serverStep(f32 dtime, u32 daynight_ratio) { return false; }
    virtual std::string infoText() { return ""; }

    // 160 x block position + m_pos per axis, or m_pos without a block.
    v3f getAbsolutePos();
    // Marks the block changed, when there is a block.
    void setBlockChanged();

    aabb3f *m_collision_box; // owned; null: the object moves without colliding with nodes
    aabb3f *m_selection_box; // owned; the box by which a client picks the object
    MapBlock *m_block;       // the block whose list holds the object; null while in no list
    s16 m_id;                // the id in that list; -1 until the list gives one
    v3f m_pos;               // relative to m_block

protected:
    // Writes the record header: id, scaled position, type id.
    void serializeBase(std::ostream &os, u8 version);
};

// Reads a record header: the id, the position (the stored values x 0.010000001) and the type id. Throws
// SerializationError when the stream ends first.
void readObjectHeader(std::istream &is, s16 &id, v3f &pos, u16 &type_id);

// An object with a speed that moves through the world colliding with nodes, and a shown position that is
// interpolated between the positions a reader receives.
class MovingObject : public MapBlockObject {
public:
    MovingObject(MapBlock *block, s16 id, v3f pos);

    v3f getRelativeShowPos() override { return m_showpos; }
    // 160 x block position + m_showpos per axis, or m_pos without a block.
    v3f getAbsoluteShowPos();

    // Writes the header and the speed body (s16 X, Y, Z of the speed x 10).
    void serialize(std::ostream &os, u8 version) override;
    // Reads the speed body.
    void update(std::istream &is, u8 version) override;
    bool serverStep(f32 dtime, u32 daynight_ratio) override { return false; }
    // Client-side behaviour: nothing on the server.
    virtual void clientStep(f32 dtime) {}

    // Moves the object for dtime seconds under a constant acceleration. With a collision box it collides
    // with the walkable nodes around its start node (nodes that cannot be read count as solid) and sets
    // m_touching_ground; without one it moves freely. Does nothing while the object's node lies outside
    // its block (the list's wrap step moves such objects) or when it has no block.
    void move(f32 dtime, v3f acceleration);

    // Display interpolation for a reader that refreshes a list it holds.
    void updatePos(v3f pos) override;
    void simpleMove(f32 dtime);

    v3f m_speed;
    bool m_touching_ground;
    v3f m_oldpos;          // the position before the last move, or the shown position at the last updatePos
    f32 m_showpos_timer;   // seconds since the last updatePos
    f32 m_update_interval; // estimated seconds between updatePos calls
    v3f m_showpos;

protected:
    // Reads the three scaled speed values into speed (the object is not changed).
    static void readSpeed(std::istream &is, v3f &speed);
    void writeSpeed(std::ostream &os);
};

class SignObject : public MapBlockObject {
public:
    SignObject(MapBlock *block, s16 id, v3f pos);

    u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_SIGN; }
    void serialize(std::ostream &os, u8 version) override;
    void update(std::istream &is, u8 version) override;
    // "Sign " and the text.
    std::string getInventoryString() override { return "Sign " + m_text; }
    // The text between double quotes.
    std::string infoText() override { return "\"" + m_text + "\""; }

    // Keeps the first 50 characters of a longer text; marks the block changed.
    void setText(std::string text);
    std::string getText() const { return m_text; }
    void setYaw(f32 yaw) { m_yaw = yaw; }
    f32 getYaw() const { return m_yaw; }

    std::string m_text;
    f32 m_yaw;
};

class RatObject : public MovingObject {
public:
    // A new rat faces yaw 0 with all its timers at 0.
    RatObject(MapBlock *block, s16 id, v3f pos);

    u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_RAT; }
    void serialize(std::ostream &os, u8 version) override;
    void update(std::istream &is, u8 version) override;
    // "Rat " (with the trailing space).
    std::string getInventoryString() override { return "Rat "; }
    // Ages the rat (true past 60 seconds, without moving it), turns it at random (two rand() calls per
    // turn), makes it jump when it is stuck on the ground, and moves it under gravity.
    bool serverStep(f32 dtime, u32 daynight_ratio) override;

    f32 m_yaw;
    f32 m_jump_timer;
    f32 m_turn_timer;
    f32 m_age;
};

class ItemObject : public MapBlockObject {
public:
    ItemObject(MapBlock *block, s16 id, v3f pos);

    u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_ITEM; }
    void serialize(std::ostream &os, u8 version) override;
    void update(std::istream &is, u8 version) override;
    // "ItemObj " and the item string.
    std::string getInventoryString() override { return "ItemObj " + m_itemstring; }
    // The item string between double quotes.
    std::string infoText() override { return "\"" + m_itemstring + "\""; }

    // Stores the text form of an inventory item; marks the block changed.
    void setItemString(std::string s);
    std::string getItemString() const { return m_itemstring; }

    // A new inventory item (owned by the caller) read from the item string, or null when the string
    // cannot be read. Defined with the inventory items (items/inventory.cpp), so the world needs no items.
    InventoryItem *createInventoryItem();

    std::string m_itemstring;
};
