// Inventory items (stacks of materials, crafted things, tools, and items that turn into block objects),
// inventory lists (named rows of slots) and inventories (ordered sets of lists), with their one-line and
// line-based text forms.
//
// Ownership: a slot owns its item, a list owns its slots' items, an inventory owns its lists. Copies are
// deep. Thread safety: none of its own; an inventory is changed only under the lock of whoever owns it.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "common/types.h"

class MapBlockObject;

// The largest stack of one kind.
#define INVENTORY_ITEM_MAX_COUNT 99

// The most slots that one Inventory::deSerialize creates over all its lists. Players' inventories have
// 42; the bound keeps an outside text from sizing arbitrary allocations.
#define INVENTORY_MAX_DESERIALIZED_SLOTS 4096

class InventoryItem {
public:
    explicit InventoryItem(u16 count) : m_count(count) {}
    virtual ~InventoryItem() = default;

    // The type word of the item text.
    virtual const char *getName() const = 0;
    // Writes the item text (one line without its end).
    virtual void serialize(std::ostream &os) = 0;
    // A new item equal to this one, owned by the caller.
    virtual InventoryItem *clone() = 0;
    // The short text a client shows on the slot.
    virtual std::string getText() { return ""; }
    // Whether this item can be merged into other.
    virtual bool addableTo(InventoryItem *other) { return false; }
    // How many more things this stack can take.
    virtual u16 freeSpace() { return 0; }

    u16 getCount() const { return m_count; }
    // A total above 99 is a programming error (assertion).
    void add(u16 count);
    // Removing more than the count is a programming error (assertion).
    void remove(u16 count);

    // Reads one item text and returns a new item owned by the caller. Throws SerializationError
    // "Unknown InventoryItem name" (after logging the word), "Too large material number" or, for a stack
    // count of 0 or above 99, "Invalid item count"; nothing is allocated then. A number that is missing or
    // is not a decimal counts as 0 (content, wear) or 1 (stack count); a wear above 65535 reads as 65535.
    // Names end at a space or a line end.
    static InventoryItem *deSerialize(std::istream &is);

protected:
    // What a stackable item has room for: 99 − count, 0 from 99 on.
    u16 stackFreeSpace() const;

    u16 m_count;
};

// A stack of one node content.
class MaterialItem : public InventoryItem {
public:
    MaterialItem(u8 content, u16 count) : InventoryItem(count), m_content(content) {}

    const char *getName() const override { return "MaterialItem"; }
    void serialize(std::ostream &os) override;
    InventoryItem *clone() override { return new MaterialItem(m_content, m_count); }
    std::string getText() override { return std::to_string(m_count); }
    bool addableTo(InventoryItem *other) override;
    u16 freeSpace() override { return stackFreeSpace(); }

    u8 getMaterial() const { return m_content; }

private:
    u8 m_content;
};

// An item that becomes a block object (a sign, a rat) when placed. Its inventory string is the object's
// (for example "Sign some text" or "Rat ").
class MapBlockObjectItem : public InventoryItem {
public:
    explicit MapBlockObjectItem(std::string inventorystring)
        : InventoryItem(1), m_inventorystring(std::move(inventorystring)) {}

    const char *getName() const override { return "MBOItem"; }
    // Replaces every "|" (the text's terminator) and every line end (which would break the line-based
    // inventory text) in the inventory string by "?" first; the item keeps the replaced text.
    void serialize(std::ostream &os) override;
    InventoryItem *clone() override { return new MapBlockObjectItem(m_inventorystring); }
    std::string getText() override;

    const std::string &getInventoryString() const { return m_inventorystring; }

    // A new object, owned by the caller and in no block yet, at pos (in its block's units), or null for
    // strings that stand for no placeable object. player_pitch is not used.
    MapBlockObject *createObject(v3f pos, f32 player_yaw, f32 player_pitch);

private:
    std::string m_inventorystring;
};

// A stack of a crafted thing such as "Stick".
class CraftItem : public InventoryItem {
public:
    CraftItem(std::string subname, u16 count) : InventoryItem(count), m_subname(std::move(subname)) {}

    const char *getName() const override { return "CraftItem"; }
    void serialize(std::ostream &os) override;
    InventoryItem *clone() override { return new CraftItem(m_subname, m_count); }
    std::string getText() override { return std::to_string(m_count); }
    bool addableTo(InventoryItem *other) override;
    u16 freeSpace() override { return stackFreeSpace(); }

    const std::string &getSubName() const { return m_subname; }

private:
    std::string m_subname;
};

// A tool ("WPick", "STPick", "MesePick") with its wear, out of 65535.
class ToolItem : public InventoryItem {
public:
    ToolItem(std::string toolname, u16 wear)
        : InventoryItem(1), m_toolname(std::move(toolname)), m_wear(wear) {}

    const char *getName() const override { return "ToolItem"; }
    void serialize(std::ostream &os) override;
    InventoryItem *clone() override { return new ToolItem(m_toolname, m_wear); }

    std::string getToolName() const { return m_toolname; }
    u16 getWear() const { return m_wear; }
    void setWear(u16 wear) { m_wear = wear; }
    // The digging rule: adds wear when the total stays below 65535; otherwise sets the wear to 65535 and
    // returns true (the tool broke; the caller removes it).
    bool addWear(u16 wear);

private:
    std::string m_toolname;
    u16 m_wear;
};

// A named row of a fixed number of slots, each empty (null) or holding one owned item.
class InventoryList {
public:
    InventoryList(std::string name, u32 size);
    ~InventoryList();
    InventoryList(const InventoryList &other);
    InventoryList &operator=(const InventoryList &other);

    // Deletes every item; the slots stay, empty.
    void clearItems();

    std::string getName() const { return m_name; }
    u32 getSize() const { return m_size; }
    u32 getUsedSlots() const;

    // The item in slot i (the list keeps it), or null when the slot is empty or i is not below the size.
    InventoryItem *getItem(u32 i);
    // Puts newitem into slot i and returns what was there (now owned by the caller). i < size (assertion).
    InventoryItem *changeItem(u32 i, InventoryItem *newitem);
    // Deletes the item in slot i. i < size (assertion).
    void deleteItem(u32 i);
    // Stores or merges newitem into slot i (i < size, assertion) and returns the part that did not fit
    // (null when all went in; the list takes ownership of the rest).
    InventoryItem *addItem(u32 i, InventoryItem *newitem);
    // Merges newitem into the non-empty slots in index order, then puts what is left into the first empty
    // slot. Returns null or the part that could not be placed.
    InventoryItem *addItem(InventoryItem *newitem);
    // Takes count things from slot i as a new stack owned by the caller; null for a count of 0 or an empty
    // slot; a count not below the stack's takes the whole item out of the slot.
    InventoryItem *takeItem(u32 i, u32 count);
    // Lowers every non-empty slot by count; stacks that are not larger are deleted. 0 does nothing.
    void decrementMaterials(u16 count);

    // One line per slot ("Item " and the item text, or "Empty"), then "end".
    void serialize(std::ostream &os);
    // Empties the list and reads slot lines up to "end". Throws SerializationError "too many items" or
    // "Unknown inventory identifier" (also for the end of input), or an item text's error; the slots read
    // before the error stay filled.
    void deSerialize(std::istream &is);
    // "InventoryList:", then "<index>: <item text>" for every non-empty slot.
    void print(std::ostream &os);

private:
    std::vector<InventoryItem *> m_items; // owned; null is empty
    u32 m_size;
    std::string m_name;
};

// An ordered set of owned lists. Names are not forced to be unique; look-ups take the first match.
class Inventory {
public:
    Inventory() = default;
    ~Inventory();
    Inventory(const Inventory &other);
    Inventory &operator=(const Inventory &other);

    // Deletes every list.
    void clear();
    // Returns the list called name when it has size slots (items kept); replaces a list of that name and
    // another size, in place, by an empty one; otherwise appends a new empty list. The inventory owns it.
    InventoryList *addList(const std::string &name, u32 size);
    InventoryList *getList(const std::string &name);
    u32 getListCount() const { return (u32)m_lists.size(); }
    // The index of the first list called name, or -1.
    s32 getListIndex(const std::string &name);
    // The leftover of that list's addItem, or newitem itself when there is no such list.
    InventoryItem *addItem(const std::string &listname, InventoryItem *newitem);

    // For each list "List <name> <size>" and its lines, then a final "end".
    void serialize(std::ostream &os);
    // Replaces the lists by those read. Throws SerializationError "Unknown inventory identifier", "Too many
    // inventory slots" (more than INVENTORY_MAX_DESERIALIZED_SLOTS over all lists) or a list's error; the
    // lists completed before the error are kept, the one being read is dropped.
    void deSerialize(std::istream &is);

private:
    std::vector<InventoryList *> m_lists; // owned
};
