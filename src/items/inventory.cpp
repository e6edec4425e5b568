/*
 * Implements items, slot lists and inventories, together with reading and writing their text form.
 * Reading goes down from Inventory to InventoryList to InventoryItem, each level consuming its own
 * lines or words and throwing SerializationError on bad input. Items change hands as raw pointers:
 * a non-null result from addItem, changeItem or takeItem belongs to the caller, and a null from
 * addItem means the list has taken everything. Merging relies on the stack limit that readCount
 * enforces on input and InventoryItem::add asserts. ItemObject::createInventoryItem uses the same
 * item reader for the text kept by an object in the world.
 */
#include "items/inventory.h"

#include <sstream>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "world/mapblockobject.h"

namespace {

// Reads up to the next space or line end (consumed) or the end of the input.
std::string readWord(std::istream &is) {
    // The separator is consumed but not returned, so the next read starts at the following field.
    // At the end of the input the word is empty.
    std::string word;
    for (;;) {
        int c = is.get();
        if (c == std::char_traits<char>::eof() || c == ' ' || c == '\n')
            break;
        word += (char)c;
    }
    return word;
}

// Skips white space and reads an unsigned decimal. Returns false, leaving value alone, when no digit
// follows. Values beyond 32 bits saturate.
bool readDecimal(std::istream &is, u32 &value) {
    // peek leaves the character in the stream, so whatever ends the number is still there for the
    // next reader.
    while (is.peek() != std::char_traits<char>::eof() && isspace(is.peek()))
        is.get();
    u64 v = 0;
    bool any = false;
    while (is.peek() != std::char_traits<char>::eof() && isdigit(is.peek())) {
        v = v * 10 + (is.get() - '0');
        // Saturating at every digit keeps v from overflowing u64 on long input; "4294967300" gives
        // 4294967295. Callers then see a value that is too large rather than a wrapped small one.
        if (v > 0xffffffffULL)
            v = 0xffffffffULL;
        any = true;
    }
    if (any)
        value = (u32)v;
    return any;
}

// A stack count from an item text: a missing one means a single thing; 0 or more than a stack holds is
// refused, because every later merge relies on the limit.
u16 readCount(std::istream &is) {
    // readDecimal leaves this default alone when no digit follows, so "CraftItem Stick" is one
    // stick, while an explicit 0 is refused below.
    u32 count = 1;
    readDecimal(is, count);
    if (count == 0 || count > INVENTORY_ITEM_MAX_COUNT)
        throw SerializationError("Invalid item count");
    return (u16)count;
}

// Reads one line of is into line and returns its first word (up to a space).
std::string readLine(std::istream &is, std::istringstream &line) {
    std::string text;
    std::getline(is, text, '\n');
    // Callers continue reading from line, which stands just after the first space. At the end of
    // the input the word returned is empty, which both deSerialize loops reject, so a text without
    // its "end" cannot loop forever.
    line.str(text);
    std::string word;
    std::getline(line, word, ' ');
    return word;
}

} // namespace

/*
    InventoryItem
*/

void InventoryItem::add(u16 count) {
    ASSERT(m_count + count <= 99);
    m_count += count;
}

void InventoryItem::remove(u16 count) {
    // Checked first because the unsigned count would wrap below zero. A count of 0 is allowed
    // here; the list methods delete or hand over the whole item instead of leaving an empty stack
    // in a slot.
    ASSERT(m_count >= count);
    m_count -= count;
}

u16 InventoryItem::stackFreeSpace() const {
    // The constructors accept counts above the limit, and without this test the subtraction would
    // wrap: for 120 it would give 65515 instead of 0.
    if (m_count >= INVENTORY_ITEM_MAX_COUNT)
        return 0;
    return INVENTORY_ITEM_MAX_COUNT - m_count;
}

InventoryItem *InventoryItem::deSerialize(std::istream &is) {
    DSTACK("static InventoryItem* InventoryItem::deSerialize(std::istream&)");
    std::string name = readWord(is);
    if (name == "MaterialItem") {
        u32 material = 0;
        readDecimal(is, material);
        // Tested before the narrowing to u8, where 256 would turn into 0 and name a different
        // content.
        if (material > 255)
            throw SerializationError("Too large material number");
        u16 count = readCount(is);
        return new MaterialItem((u8)material, count);
    } else if (name == "MBOItem") {
        std::string inventorystring;
        // Read up to the bar rather than a space, because the object's string contains spaces, as
        // in "Sign some text|".
        std::getline(is, inventorystring, '|');
        return new MapBlockObjectItem(inventorystring);
    } else if (name == "CraftItem") {
        std::string subname = readWord(is);
        u16 count = readCount(is);
        return new CraftItem(subname, count);
    } else if (name == "ToolItem") {
        std::string toolname = readWord(is);
        u32 wear = 0;
        readDecimal(is, wear);
        // Unlike a bad count, a wear that is too large is capped, so the tool is still loaded.
        if (wear > 65535)
            wear = 65535;
        return new ToolItem(toolname, (u16)wear);
    }
    if (log_allowed("Unknown InventoryItem name", dstream))
        dstream << "Unknown InventoryItem name=\"" << escapeForLog(name) << "\"" << std::endl;
    throw SerializationError("Unknown InventoryItem name");
}

/*
    MaterialItem
*/

void MaterialItem::serialize(std::ostream &os) {
    // The cast makes the stream write a number; a u8 would be written as a character.
    os << getName() << " " << (unsigned)m_content << " " << m_count;
}

bool MaterialItem::addableTo(InventoryItem *other) {
    // The class is established by name before the cast, and only equal contents share a stack.
    if (std::string(other->getName()) != "MaterialItem")
        return false;
    return static_cast<MaterialItem *>(other)->m_content == m_content;
}

/*
    MapBlockObjectItem
*/

void MapBlockObjectItem::serialize(std::ostream &os) {
    // The changes are made in the item itself, so "Sign a|b" stays "Sign a?b" from then on and
    // reads back as the same string.
    for (char &c : m_inventorystring) {
        if (c == '|' || c == '\n')
            c = '?';
    }
    os << getName() << " " << m_inventorystring << "|";
}

std::string MapBlockObjectItem::getText() {
    // These are prefix tests. compare shortens its range for strings below that length, so a short
    // or empty string simply does not match.
    if (m_inventorystring.compare(0, 3, "Rat") == 0 || m_inventorystring.compare(0, 4, "Sign") == 0)
        return "";
    return "obj";
}

MapBlockObject *MapBlockObjectItem::createObject(v3f pos, f32 player_yaw, f32 player_pitch) {
    std::istringstream is(m_inventorystring);
    std::string name;
    // The first word selects the object; for a sign, the rest of the string up to a bar becomes
    // its text.
    std::getline(is, name, ' ');
    if (name == "Sign") {
        std::string text;
        std::getline(is, text, '|');
        SignObject *sign = new SignObject(nullptr, -1, pos);
        sign->setText(text);
        // The negated yaw makes the sign's orientation follow the player who places it.
        sign->setYaw(-player_yaw);
        return sign;
    } else if (name == "Rat") {
        return new RatObject(nullptr, -1, pos);
    } else if (name == "ItemObj") {
        if (log_allowed("MapBlockObjectItem::createObject(): WARNING: Ignoring ItemObj", dstream))
            dstream << "MapBlockObject* MapBlockObjectItem::createObject(v3f, irr::f32, irr::f32)"
                    << ": WARNING: Ignoring ItemObj "
                    << "because an item-object should never be inside "
                    << "an object-item." << std::endl;
        return nullptr;
    }
    return nullptr;
}

/*
    CraftItem
*/

void CraftItem::serialize(std::ostream &os) {
    // The subname is read back up to the next space, so it must not contain one.
    os << getName() << " " << m_subname << " " << m_count;
}

bool CraftItem::addableTo(InventoryItem *other) {
    if (std::string(other->getName()) != "CraftItem")
        return false;
    return static_cast<CraftItem *>(other)->m_subname == m_subname;
}

/*
    ToolItem
*/

void ToolItem::serialize(std::ostream &os) {
    // The wear stands where stackable items have their count; a tool is created with a count of 1
    // and needs none in its text.
    os << getName() << " " << m_toolname << " " << m_wear;
}

bool ToolItem::addWear(u16 wear) {
    // The subtraction is done in int, so nothing wraps. At wear 65000, adding 534 gives 65534 and
    // the tool survives, but adding 535 would reach 65535 and breaks it.
    if (m_wear < 65535 - wear) {
        m_wear += wear;
        return false;
    }
    m_wear = 65535;
    return true;
}

/*
    InventoryList
*/

InventoryList::InventoryList(std::string name, u32 size)
    : m_items(size, nullptr), m_size(size), m_name(std::move(name)) {}

InventoryList::~InventoryList() {
    clearItems();
}

// The list starts without slots, so the assignment has nothing to delete and can do all the
// copying.
InventoryList::InventoryList(const InventoryList &other) : m_size(0) {
    *this = other;
}

InventoryList &InventoryList::operator=(const InventoryList &other) {
    // Without this test, assigning a list to itself would delete the items it is about to clone.
    if (this == &other)
        return *this;
    // assign below overwrites the pointers without deleting what they point to, so the old items
    // have to go first.
    clearItems();
    m_name = other.m_name;
    m_size = other.m_size;
    // Slots and m_size are set together; the methods use either as the bound and rely on their
    // being equal.
    m_items.assign(m_size, nullptr);
    for (u32 i = 0; i < m_size; i++) {
        if (other.m_items[i])
            m_items[i] = other.m_items[i]->clone();
    }
    return *this;
}

void InventoryList::clearItems() {
    // The loop takes each pointer by reference so that the slot itself becomes null and cannot be
    // deleted twice.
    for (InventoryItem *&item : m_items) {
        delete item;
        item = nullptr;
    }
}

u32 InventoryList::getUsedSlots() const {
    u32 used = 0;
    for (InventoryItem *item : m_items) {
        if (item)
            used++;
    }
    return used;
}

InventoryItem *InventoryList::getItem(u32 i) {
    // Callers may probe any index; takeItem and updateCraftResult depend on null for a slot that
    // does not exist.
    if (i >= m_items.size())
        return nullptr;
    return m_items[i];
}

InventoryItem *InventoryList::changeItem(u32 i, InventoryItem *newitem) {
    ASSERT(i < m_items.size());
    // The old item is handed over, not deleted, so a caller that drops the result leaks it.
    // Passing null empties the slot.
    InventoryItem *olditem = m_items[i];
    m_items[i] = newitem;
    return olditem;
}

void InventoryList::deleteItem(u32 i) {
    ASSERT(i < m_items.size());
    delete m_items[i];
    m_items[i] = nullptr;
}

InventoryItem *InventoryList::addItem(u32 i, InventoryItem *newitem) {
    ASSERT(i < m_items.size());
    InventoryItem *item = m_items[i];
    if (item == nullptr) {
        m_items[i] = newitem;
        return nullptr;
    }
    // Items that cannot merge come back untouched, with the same pointer and count;
    // IMoveAction::apply uses the count to recognise that nothing went in.
    if (!newitem->addableTo(item))
        return newitem;
    u16 space = item->freeSpace();
    if (newitem->getCount() <= space) {
        item->add(newitem->getCount());
        // The stack has been absorbed, so the caller's pointer is invalid from here on and must
        // not be used after a null result.
        delete newitem;
        return nullptr;
    }
    // Example: 10 added to a stack of 95 fill the 4 free places, and the same item comes back with
    // a count of 6.
    item->add(space);
    newitem->remove(space);
    return newitem;
}

InventoryItem *InventoryList::addItem(InventoryItem *newitem) {
    if (m_items.empty())
        return newitem;
    // Existing stacks are topped up before an empty slot is used. With slots of nothing and 95
    // wood, adding 10 wood makes the second 99 and puts 6 into the first.
    for (u32 i = 0; i < m_items.size() && newitem; i++) {
        if (m_items[i])
            newitem = addItem(i, newitem);
    }
    // An empty slot accepts the whole remainder, so this loop stores at most once and then stops
    // on the null result.
    for (u32 i = 0; i < m_items.size() && newitem; i++) {
        if (m_items[i] == nullptr)
            newitem = addItem(i, newitem);
    }
    return newitem;
}

InventoryItem *InventoryList::takeItem(u32 i, u32 count) {
    InventoryItem *item = getItem(i);
    // getItem gives null for an index outside the list, so the direct access to m_items[i] further
    // down stays in range.
    if (count == 0 || item == nullptr)
        return nullptr;
    if (count < item->getCount()) {
        // Cloning keeps the kind and its data. Taking 4 of 10 removes 6 from the clone and 4 from
        // the original, so the total stays the same.
        InventoryItem *taken = item->clone();
        // The clone has the whole count; leave it with the part taken.
        taken->remove(taken->getCount() - count);
        item->remove(count);
        return taken;
    }
    m_items[i] = nullptr;
    return item;
}

void InventoryList::decrementMaterials(u16 count) {
    if (count == 0)
        return;
    for (InventoryItem *&item : m_items) {
        if (item == nullptr)
            continue;
        // Strictly less, so no stack of zero remains: with a count of 5, a stack of 8 drops to 3
        // while stacks of 5 and 2 are deleted. A single tool goes at any count but 0.
        if (count < item->getCount()) {
            item->remove(count);
        } else {
            delete item;
            item = nullptr;
        }
    }
}

void InventoryList::serialize(std::ostream &os) {
    // Empty slots get a line too, because the reader knows a slot's index only from the position
    // of its line.
    for (InventoryItem *item : m_items) {
        if (item) {
            os << "Item ";
            item->serialize(os);
        } else {
            os << "Empty";
        }
        os << "\n";
    }
    os << "end\n";
}

void InventoryList::deSerialize(std::istream &is) {
    clearItems();
    // The number of slots is fixed before reading and the text cannot enlarge it. If "end" comes
    // early, the remaining slots stay empty.
    u32 item_i = 0;
    for (;;) {
        std::istringstream iss;
        std::string name = readLine(is, iss);
        if (name == "end")
            break;
        if (name == "Item") {
            // Checked before the item is read, so no item is created that has no slot to own it.
            if (item_i >= getSize())
                throw SerializationError("too many items");
            // iss holds this one line only, so a malformed item cannot swallow the lines that
            // follow.
            m_items[item_i++] = InventoryItem::deSerialize(iss);
        } else if (name == "Empty") {
            if (item_i >= getSize())
                throw SerializationError("too many items");
            item_i++;
        } else {
            throw SerializationError("Unknown inventory identifier");
        }
    }
}

void InventoryList::print(std::ostream &os) {
    os << "InventoryList:" << std::endl;
    for (u32 i = 0; i < m_items.size(); i++) {
        if (m_items[i] == nullptr)
            continue;
        os << i << ": ";
        m_items[i]->serialize(os);
        os << std::endl;
    }
}

/*
    Inventory
*/

Inventory::~Inventory() {
    clear();
}

Inventory::Inventory(const Inventory &other) {
    *this = other;
}

Inventory &Inventory::operator=(const Inventory &other) {
    if (this == &other)
        return *this;
    clear();
    // The list's copy constructor clones the items, so the two inventories share nothing
    // afterwards.
    for (InventoryList *list : other.m_lists)
        m_lists.push_back(new InventoryList(*list));
    return *this;
}

void Inventory::clear() {
    // Pointers obtained earlier from getList or addList are invalid after this.
    for (InventoryList *list : m_lists)
        delete list;
    m_lists.clear();
}

InventoryList *Inventory::addList(const std::string &name, u32 size) {
    s32 i = getListIndex(name);
    if (i != -1) {
        // A size change drops the old list with its items, and pointers to it become invalid, but
        // its position among the lists is kept.
        if (m_lists[i]->getSize() != size) {
            delete m_lists[i];
            m_lists[i] = new InventoryList(name, size);
        }
        return m_lists[i];
    }
    m_lists.push_back(new InventoryList(name, size));
    return m_lists.back();
}

InventoryList *Inventory::getList(const std::string &name) {
    s32 i = getListIndex(name);
    if (i == -1)
        return nullptr;
    return m_lists[i];
}

s32 Inventory::getListIndex(const std::string &name) {
    for (u32 i = 0; i < m_lists.size(); i++) {
        if (m_lists[i]->getName() == name)
            return i;
    }
    return -1;
}

InventoryItem *Inventory::addItem(const std::string &listname, InventoryItem *newitem) {
    InventoryList *list = getList(listname);
    // With no such list the item stays with the caller, who has to keep or delete whatever comes
    // back.
    if (list == nullptr)
        return newitem;
    return list->addItem(newitem);
}

void Inventory::serialize(std::ostream &os) {
    for (InventoryList *list : m_lists) {
        os << "List " << list->getName() << " " << list->getSize() << "\n";
        list->serialize(os);
    }
    os << "end\n";
}

void Inventory::deSerialize(std::istream &is) {
    clear();
    u32 slots = 0;
    for (;;) {
        std::istringstream iss;
        std::string name = readLine(is, iss);
        if (name == "end")
            break;
        if (name != "List")
            throw SerializationError("Unknown inventory identifier");
        std::string listname;
        std::getline(iss, listname, ' ');
        u32 listsize = 0;
        // A missing size leaves 0, and such a list accepts no slot lines, only its "end".
        readDecimal(iss, listsize);
        // slots never passes the limit, so this difference cannot wrap, whereas adding a huge
        // listsize to slots could. After 4000 slots, a list of 100 is refused because 96 remain.
        if (listsize > INVENTORY_MAX_DESERIALIZED_SLOTS - slots)
            throw SerializationError("Too many inventory slots");
        slots += listsize;
        InventoryList *list = new InventoryList(listname, listsize);
        try {
            // The slot lines come from the main stream, not from the header line in iss, and this
            // call consumes the list's own "end"; the next "end" closes the inventory.
            list->deSerialize(is);
        } catch (...) {
            // The list is not in m_lists yet, so nothing else would free it when the error passes
            // through.
            delete list;
            throw;
        }
        m_lists.push_back(list);
    }
}

/*
    ItemObject (a dropped item in the world; defined here so the world needs no items)
*/

InventoryItem *ItemObject::createInventoryItem() {
    // A text that cannot be read becomes a null result instead of an exception, so callers have to
    // test for null. A non-null item is new and belongs to the caller.
    try {
        std::istringstream is(m_itemstring, std::ios_base::binary);
        InventoryItem *item = InventoryItem::deSerialize(is);
        if (log_allowed("ItemObject::createInventoryItem()", dstream))
            dstream << "InventoryItem* ItemObject::createInventoryItem()"
                    << ": m_itemstring=\"" << escapeForLog(m_itemstring) << "\""
                    << " -> item=" << item << std::endl;
        return item;
    } catch (SerializationError &e) {
        if (log_allowed("ItemObject::createInventoryItem(): serialization error", dstream))
            dstream << "InventoryItem* ItemObject::createInventoryItem()"
                    << ": serialization error: "
                    << "m_itemstring=\"" << escapeForLog(m_itemstring) << "\"" << std::endl;
        return nullptr;
    }
}
