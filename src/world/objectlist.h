// The set of objects that live in one map block, keyed by a 16-bit id.
//
// List format, written by serialize and read by update (big-endian, the same for every serialization
// version): u16 count n, then n object records (world/mapblockobject.h) in ascending id order.
//
// Ownership: the list owns its objects and deletes them; it belongs to its block (not owned).
// Thread safety: m_mutex guards m_objects in add, remove, clear, serialize, update and step; get,
// getFreeId, getObjects and wrapObject take no lock (wrapObject runs inside step, which holds it).
// Lock order: when step moves an object into another block, this list's mutex is held while the
// destination list's mutex is taken (by its add). Only the server thread steps lists, so that order never
// meets its reverse; other threads only ever take one list's mutex at a time. Nothing that runs under the
// lock calls a locking operation of the same list.
#pragma once

#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "common/exceptions.h"
#include "common/types.h"

class MapBlock;
class MapBlockObject;

struct DistanceSortedObject {
    DistanceSortedObject(MapBlockObject *a_obj, f32 a_d) : obj(a_obj), d(a_d) {}
    bool operator<(const DistanceSortedObject &other) const { return d < other.d; }

    MapBlockObject *obj;
    f32 d;
};

class MapBlockObjectList {
public:
    // An empty list of block (which may be null for a list that belongs to no block).
    explicit MapBlockObjectList(MapBlock *block);
    // Deletes every object.
    ~MapBlockObjectList();
    MapBlockObjectList(const MapBlockObjectList &) = delete;
    MapBlockObjectList &operator=(const MapBlockObjectList &) = delete;

    // Takes ownership of object and gives it the list's block. An object with id -1 gets the lowest free
    // id from 0. Throws ContainerFullException when ids 0 to 32767 are all taken and AlreadyExistsException
    // when the id is in use; the list then does not take the object. A null object is only logged.
    // Does not mark the block changed (MapBlock::addObject does).
    void add(MapBlockObject *object);
    // The lowest id from 0 that no object uses. Throws ContainerFullException when 0 to 32767 are taken.
    s16 getFreeId();
    // The object with that id, or null.
    MapBlockObject *get(s16 id);
    // Deletes the object with that id; an unknown id does nothing. Does not mark the block changed.
    void remove(s16 id);
    // Deletes every object.
    void clear();
    u32 getCount();

    // Writes the count and every object's record in id order (at most 65535, the first in id order).
    void serialize(std::ostream &os, u8 version);
    // Reads a list and makes this list equal to it: an object whose id and type the stream names keeps
    // living (its position goes through updatePos), one of another type is replaced, and the objects the
    // stream does not name are deleted. Throws SerializationError on an unknown type id or a record cut
    // short; the objects read before it stay, the bad record leaves no new object behind, and the objects
    // the stream had not named yet are kept. smgr is a client's scene manager (the server passes null);
    // neither it nor daynight_ratio changes what is read. Does not mark the block changed.
    void update(std::istream &is, u8 version, void *smgr, u32 daynight_ratio);

    // With server set: steps every object (deleting those whose step asks for it), then moves the objects
    // that have left the block into the block that holds them now. Without it nothing happens.
    void step(f32 dtime, bool server, u32 daynight_ratio);
    // Moves an object whose node lies outside the block into the loaded block that holds it (giving it a
    // new id there and marking that block changed). Returns false when it was moved, true when it stays:
    // its block is not loaded, the block's parent is not a map, it still maps to this block, or the
    // destination list is full. The object must be in this list; the caller holds the list's lock.
    bool wrapObject(MapBlockObject *object);

    // Appends every object whose shown position lies at most max_d from origin (both relative to the
    // block), with that distance, in id order; unsorted. Takes no lock.
    void getObjects(v3f origin, f32 max_d, std::vector<DistanceSortedObject> &dest);

private:
    std::mutex m_mutex;                        // guards m_objects
    std::map<s16, MapBlockObject *> m_objects; // owned
    MapBlock *m_block;                         // the block that owns the list; given to every object added
};
