/*
 * Keeps the objects of one block in a map ordered by id, and through that order gives out ids,
 * writes records and walks the objects. An object enters through add or update and leaves by
 * deletion or by wrapObject, which hands it to the list of a neighbouring block. The step function
 * runs three passes under one lock: step the objects, delete those that asked for it, then wrap
 * those that have left the block. The mutex is not recursive, so the helpers called under it,
 * getFreeId and wrapObject, must not lock this list again.
 */
#include "world/objectlist.h"

#include <set>

#include "common/debug.h"
#include "common/utility.h"
#include "world/map.h"
#include "world/mapblock.h"
#include "world/mapblockobject.h"

// A broken invariant with the assertion text of the given condition.
#define OBJECTLIST_ASSERT(expr, text)                                                                        \
    ((expr) ? (void)0 : assert_fail(text, debug_module_path(__FILE__).c_str(), __LINE__, __PRETTY_FUNCTION__))

MapBlockObjectList::MapBlockObjectList(MapBlock *block) : m_block(block) {}

// The pointers in the map are raw, so the map's own destructor would free only the entries and
// leak the objects.
MapBlockObjectList::~MapBlockObjectList() {
    clear();
}

void MapBlockObjectList::add(MapBlockObject *object) {
    if (object == nullptr) {
        dstream << "MapBlockObjectList::add(): NULL object" << std::endl;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // An id of -1 asks for a free one. A caller's own id goes through the duplicate check below,
    // which a freshly found id passes.
    if (object->m_id == -1)
        object->m_id = getFreeId();
    if (m_objects.find(object->m_id) != m_objects.end()) {
        dstream << "MapBlockObjectList::add(): object with same id already exists" << std::endl;
        throw AlreadyExistsException("MapBlockObjectList already has given id");
    }
    // Reached only after every check that can throw, so a refused object keeps its old block
    // pointer.
    object->m_block = m_block;
    m_objects[object->m_id] = object;
}

// Walks the sorted ids from 0 for as long as they match the counter, and stops at the first gap:
// with ids 0, 1 and 3 taken the result is 2. Starting at lower_bound(0) skips negative ids, which
// a stream can bring in. The caller must hold the lock, as add does, or the id could be taken
// before it is used.
s16 MapBlockObjectList::getFreeId() {
    // Wider than the id type, so that a full range can count on to 32768 and be detected below
    // instead of overflowing.
    s32 id = 0;
    for (auto i = m_objects.lower_bound(0); i != m_objects.end() && i->first == id; ++i)
        id++;
    if (id > 32767)
        throw ContainerFullException("MapBlockObjectList doesn't fit more objects");
    return (s16)id;
}

MapBlockObject *MapBlockObjectList::get(s16 id) {
    auto i = m_objects.find(id);
    return i == m_objects.end() ? nullptr : i->second;
}

// Frees the object, so pointers obtained earlier from get or getObjects are dangling afterwards.
void MapBlockObjectList::remove(s16 id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto i = m_objects.find(id);
    if (i == m_objects.end())
        return;
    delete i->second;
    m_objects.erase(i);
}

void MapBlockObjectList::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &i : m_objects)
        delete i.second;
    // Must follow the deletes under the same lock; otherwise the map would expose freed pointers.
    m_objects.clear();
}

u32 MapBlockObjectList::getCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return (u32)m_objects.size();
}

void MapBlockObjectList::serialize(std::ostream &os, u8 version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count has 16 bits: a list read from a stream that ended early can hold a few more objects, of
    // which the first 65535 are written.
    u32 count = m_objects.size() < 65535 ? (u32)m_objects.size() : 65535;
    writeU16(os, (u16)count);
    auto i = m_objects.begin();
    for (u32 n = 0; n < count; n++, ++i)
        i->second->serialize(os, version);
}

// Starts by assuming that every present object is to go and crosses off each id that a record
// names. A list with ids 0, 1 and 2 that reads records for 0 and 2 therefore loses only 1. An id
// named twice is applied twice, the later record winning, since the object made or kept by the
// first is found again.
void MapBlockObjectList::update(std::istream &is, u8 version, void *smgr, u32 daynight_ratio) {
    std::lock_guard<std::mutex> lock(m_mutex);

    std::set<s16> ids_to_delete;
    for (auto &i : m_objects)
        ids_to_delete.insert(i.first);

    // Each record takes at least ten bytes, so a count larger than the data ends in SerializationError
    // before it has made more objects than the data holds records.
    u16 count = readU16(is);
    for (u16 n = 0; n < count; n++) {
        s16 id;
        v3f pos;
        u16 type_id;
        readObjectHeader(is, id, pos, type_id);

        MapBlockObject *obj = nullptr;
        bool created = false;
        auto i = m_objects.find(id);
        // Only an object of the same type can read this record's body, so a matching id alone is
        // not enough to keep it.
        if (i != m_objects.end() && i->second->getTypeId() == type_id) {
            obj = i->second;
            obj->updatePos(pos);
        } else {
            if (i != m_objects.end()) {
                delete i->second;
                m_objects.erase(i);
            }
            switch (type_id) {
            case MAPBLOCKOBJECT_TYPE_SIGN:
                obj = new SignObject(m_block, id, pos);
                break;
            case MAPBLOCKOBJECT_TYPE_RAT:
                obj = new RatObject(m_block, id, pos);
                break;
            case MAPBLOCKOBJECT_TYPE_ITEM:
                obj = new ItemObject(m_block, id, pos);
                break;
            default:
                throw SerializationError("MapBlockObjectList::update(): Unknown MapBlockObject type");
            }
            // Entered in the map before its body is read, which is why the handler below has to
            // take it out again on failure.
            m_objects[id] = obj;
            created = true;
        }

        try {
            obj->update(is, version);
        } catch (SerializationError &) {
            // A body cut short: an object made for this record is not kept half read.
            if (created) {
                m_objects.erase(id);
                delete obj;
            }
            // Leaving here skips the deletion loop, so objects that the stream had not reached are
            // not mistaken for removed ones.
            throw;
        }
        ids_to_delete.erase(id);
    }

    // Each id left here was present at the start and never named, so its entry is untouched and
    // find cannot miss.
    for (s16 id : ids_to_delete) {
        auto i = m_objects.find(id);
        delete i->second;
        m_objects.erase(i);
    }
}

void MapBlockObjectList::step(f32 dtime, bool server, u32 daynight_ratio) {
    const char *sig = "void MapBlockObjectList::step(float, bool, irr::u32)";
    DSTACK("%s", sig);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!server)
        return;

    std::vector<s16> ids_to_delete; // ascending: collected in id order
    {
        DSTACK("%s: stepping objects", sig);
        for (auto &i : m_objects) {
            MapBlockObject *obj = i.second;
            DSTACK("%s: stepping object type %i", sig, obj->getTypeId());
            // The id is only noted here, because erasing the current entry would invalidate the
            // iterator of this loop.
            if (obj->serverStep(dtime, daynight_ratio))
                ids_to_delete.push_back(i.first);
        }
    }
    {
        DSTACK("%s: deleting objects", sig);
        for (s16 id : ids_to_delete) {
            auto i = m_objects.find(id);
            delete i->second;
            m_objects.erase(i);
        }
    }
    {
        DSTACK("%s: object wrap loop", sig);
        // A list without a block has no bounds to test and no parent to search, and wrapObject
        // dereferences the block.
        if (m_block == nullptr)
            return;
        // An object that leaves the list invalidates the walk, which then starts again; every restart
        // follows a removal, so the walk ends.
        bool restart = true;
        while (restart) {
            restart = false;
            for (auto &i : m_objects) {
                MapBlockObject *obj = i.second;
                if (m_block->isValidPosition(floatToInt(obj->m_pos)))
                    continue;
                // True means that the object stays although it lies outside. The map is then
                // unchanged, so the walk may go on; the object is tried again on a restart and in
                // the next step.
                if (wrapObject(obj))
                    continue;
                restart = true;
                break;
            }
        }
    }
}

// Object positions are relative to their block, so a move means finding the absolute node, looking
// up its block and shifting the position by the difference between the blocks. All reasons to stay
// are checked before the object is touched, except a full destination, which is undone afterwards.
bool MapBlockObjectList::wrapObject(MapBlockObject *object) {
    DSTACK("bool MapBlockObjectList::wrapObject(MapBlockObject*)");

    OBJECTLIST_ASSERT(object->m_block == m_block, "object->m_block == m_block");
    auto entry = m_objects.find(object->m_id);
    OBJECTLIST_ASSERT(entry != m_objects.end(), "m_objects.find(object->m_id) != __null");
    OBJECTLIST_ASSERT(entry->second == object, "m_objects[object->m_id] == object");

    NodeContainer *parent = m_block->getParent();
    if (parent == nullptr || parent->nodeContainerId() != NODECONTAINER_ID_MAP) {
        dstream << "WARNING: Wrapping object not possible: MapBlock's parent is not map" << std::endl;
        return true;
    }
    Map *map = static_cast<Map *>(parent);

    v3s16 blockpos = m_block->getPos();
    v3s16 pos_i = floatToInt(object->m_pos);
    // For block X 1 and an object at node X 16, the absolute node is 1 * 16 + 16 = 32, which lies
    // in block X 2.
    v3s16 newblockpos = getNodeBlockPos(blockpos * MAP_BLOCKSIZE + pos_i);
    MapBlock *newblock;
    try {
        newblock = map->getBlockNoCreate(newblockpos);
    } catch (InvalidPositionException &) {
        return true;
    }
    // A placeholder has no nodes to hold the object and is never stored: the object stays.
    if (newblock->isDummy())
        return true;
    // Besides being pointless, adding to the same list would lock the mutex that step already
    // holds.
    if (newblock == m_block) {
        dstream << "WARNING: Wrapping object not possible: newblock == oldblock" << std::endl;
        return true;
    }

    const f32 block_units = MAP_BLOCKSIZE * NODE_UNITS;
    v3f oldpos = object->m_pos;
    s16 oldid = object->m_id;
    // Keeps the absolute position the same: going from block X 1 to 2 adds -1 block, so node X 16
    // becomes 0 in the new block.
    v3f newpos = oldpos + v3f(blockpos - newblockpos) * block_units;

    m_objects.erase(entry);
    object->m_pos = newpos;
    // Makes add choose an id that is free in the destination, where the old one may be in use.
    object->m_id = -1;
    object->m_block = nullptr;
    try {
        newblock->m_objects.add(object);
    } catch (ContainerFullException &) {
        // The destination has no free id: the object stays here rather than belonging to no list.
        object->m_pos = oldpos;
        // The old id is still free here, because the lock has been held since the entry was
        // erased.
        object->m_id = oldid;
        object->m_block = m_block;
        m_objects[oldid] = object;
        dstream << "WARNING: Wrapping object not possible: new block is full" << std::endl;
        return true;
    }
    newblock->setChangedFlag();
    return false;
}

// Hands out borrowed pointers that stay valid only until the object is deleted. The distance limit
// is inclusive.
void MapBlockObjectList::getObjects(v3f origin, f32 max_d, std::vector<DistanceSortedObject> &dest) {
    for (auto &i : m_objects) {
        MapBlockObject *obj = i.second;
        f32 d = (f32)obj->getRelativeShowPos().getDistanceFrom(origin);
        if (d <= max_d)
            dest.push_back(DistanceSortedObject(obj, d));
    }
}
