/*
 * Checks items, item lists and whole inventories, mostly by writing them as text and comparing,
 * since the text shows contents, order and counts at once. Ownership matters throughout: a list
 * takes over an item given to it, and what addItem, takeItem or changeItem return belongs to the
 * caller. Bad text makes the readers throw SerializationError. The last tests follow item texts
 * into map objects and back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "common/exceptions.h"
#include "items/inventory.h"
#include "world/mapblockobject.h"
#include "world/mapnode.h"

namespace {

std::unique_ptr<InventoryItem> readItem(const std::string &text) {
    std::istringstream is(text);
    return std::unique_ptr<InventoryItem>(InventoryItem::deSerialize(is));
}

std::string itemText(InventoryItem *item) {
    if (item == nullptr)
        return "null";
    std::ostringstream os;
    item->serialize(os);
    return os.str();
}

std::string listText(InventoryList &list) {
    std::ostringstream os;
    list.serialize(os);
    return os.str();
}

std::string inventoryText(Inventory &inventory) {
    std::ostringstream os;
    inventory.serialize(os);
    return os.str();
}

// A list whose slots hold the given item texts ("" is an empty slot).
std::unique_ptr<InventoryList> makeList(std::initializer_list<const char *> slots) {
    auto list = std::make_unique<InventoryList>("main", (u32)slots.size());
    u32 i = 0;
    for (const char *text : slots) {
        // The list takes the item over, hence release(). An empty text places nothing but still
        // counts as a slot, which is why i advances outside the condition.
        if (*text)
            list->changeItem(i, readItem(text).release());
        i++;
    }
    return list;
}

} // namespace

// getCount is 1 for tools and object items; the number after a tool's name is not a count, so
// STPick 65535 is still one thing. Object texts run up to the '|', so the space in "Rat |" belongs
// to the text and has to survive.
TEST(InventoryItem, TextsRoundTrip) {
    const struct {
        const char *text, *name, *shown;
        u16 count;
    } cases[] = {
        {"MaterialItem 2 5", "MaterialItem", "5", 5},
        {"MaterialItem 255 99", "MaterialItem", "99", 99},
        {"CraftItem Stick 4", "CraftItem", "4", 4},
        {"ToolItem WPick 0", "ToolItem", "", 1},
        {"ToolItem STPick 65535", "ToolItem", "", 1},
        {"MBOItem Sign Example text|", "MBOItem", "", 1},
        {"MBOItem Rat |", "MBOItem", "", 1},
        {"MBOItem ItemObj MaterialItem 1 1|", "MBOItem", "obj", 1},
    };
    for (const auto &c : cases) {
        auto item = readItem(c.text);
        EXPECT_STREQ(item->getName(), c.name) << c.text;
        EXPECT_EQ(item->getText(), c.shown) << c.text;
        EXPECT_EQ(item->getCount(), c.count) << c.text;
        EXPECT_EQ(itemText(item.get()), c.text);
        std::unique_ptr<InventoryItem> copy(item->clone());
        EXPECT_EQ(itemText(copy.get()), c.text);
    }
}

// Missing or unreadable numbers fall back to a default, and a tool's number is held at 65535. An
// object text stops at the first '|', and a line end inside it becomes '?', since an item takes up
// one line in a list's text.
TEST(InventoryItem, LenientTexts) {
    const struct {
        const char *text, *written;
    } cases[] = {
        {"MaterialItem 1", "MaterialItem 1 1"},            // missing count: one thing
        {"MaterialItem", "MaterialItem 0 1"},              // missing content: 0
        {"MaterialItem 3 4 trailing", "MaterialItem 3 4"}, // rest ignored
        {"MaterialItem  7  8", "MaterialItem 7 8"},        // leading white space skipped
        {"ToolItem WPick", "ToolItem WPick 0"},
        {"ToolItem WPick x", "ToolItem WPick 0"},
        {"ToolItem WPick 99999", "ToolItem WPick 65535"},
        {"CraftItem Stick", "CraftItem Stick 1"},
        {"CraftItem St\nick 4", "CraftItem St 1"}, // names end at a line end
        {"MBOItem Sign a|b", "MBOItem Sign a|"},
        {"MBOItem Sign no bar", "MBOItem Sign no bar|"},
        {"MBOItem Sign two\nlines|", "MBOItem Sign two?lines|"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemText(readItem(c.text).get()), c.written) << c.text;
}

// Material numbers and counts are refused rather than adjusted. Content 255 can be read, 300
// cannot, and a count must be from 1 to 99. A written 0 throws although a missing count reads as
// 1.
TEST(InventoryItem, BadTextsThrow) {
    const struct {
        const char *text, *error;
    } cases[] = {
        {"MaterialItem 300 1", "Too large material number"},
        {"MaterialItem 99999999999 1", "Too large material number"},
        {"Foo 1 2", "Unknown InventoryItem name"},
        {"", "Unknown InventoryItem name"},
        {"materialitem 1 1", "Unknown InventoryItem name"},
        {"MaterialItem 1 100", "Invalid item count"},
        {"MaterialItem 1 65536", "Invalid item count"},
        {"MaterialItem 1 0", "Invalid item count"},
        {"CraftItem Stick 500", "Invalid item count"},
        {"CraftItem Stick 0", "Invalid item count"},
    };
    for (const auto &c : cases) {
        std::istringstream is(c.text);
        try {
            delete InventoryItem::deSerialize(is);
            ADD_FAILURE() << c.text << " was read";
        } catch (SerializationError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

// '|' ends an object's text when it is read, so "a|b" written as it is would come back as "a".
// getInventoryString makes the same replacement.
TEST(InventoryItem, ObjectItemReplacesTerminatorsWhenWritten) {
    MapBlockObjectItem item("Sign a|b");
    EXPECT_EQ(itemText(&item), "MBOItem Sign a?b|");
    EXPECT_EQ(item.getInventoryString(), "Sign a?b");
}

// Free space is 99 minus the count, but stops at 0: for 120, which the constructor accepts and the
// text reader refuses, it must not turn negative or wrap. Tools and object items have none, and
// two equal picks are not addable.
TEST(InventoryItem, FreeSpaceAndAddable) {
    const struct { u16 count, free; } spaces[] = {{1, 98}, {97, 2}, {99, 0}, {120, 0}};
    for (const auto &c : spaces) {
        EXPECT_EQ(MaterialItem(1, c.count).freeSpace(), c.free) << c.count;
        EXPECT_EQ(CraftItem("Stick", c.count).freeSpace(), c.free) << c.count;
    }
    EXPECT_EQ(ToolItem("WPick", 0).freeSpace(), 0);
    EXPECT_EQ(MapBlockObjectItem("Rat ").freeSpace(), 0);

    MaterialItem m1(1, 1), m1b(1, 5), m2(2, 1);
    CraftItem stick("Stick", 1), stick2("Stick", 2), other("Rod", 1);
    ToolItem pick("WPick", 0), pick2("WPick", 0);
    MapBlockObjectItem rat("Rat "), rat2("Rat ");
    const struct {
        InventoryItem *a, *b;
        bool addable;
    } cases[] = {
        {&m1, &m1b, true},       {&m1, &m2, false},    {&m1, &stick, false},   {&stick, &stick2, true},
        {&stick, &other, false}, {&stick, &m1, false}, {&pick, &pick2, false}, {&rat, &rat2, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.a->addableTo(c.b), c.addable) << itemText(c.a) << " to " << itemText(c.b);
}

TEST(InventoryItemDeathTest, StackLimitIsAnInvariant) {
    MaterialItem item(1, 98);
    // This reaches 99, the highest count allowed. EXPECT_DEATH runs its statement in a child
    // process, so item is still at 99 for both checks: one more breaks the upper limit, and 100 is
    // more than there is to remove.
    item.add(1);
    EXPECT_DEATH(item.add(1), "m_count \\+ count <= 99");
    EXPECT_DEATH(item.remove(100), "m_count >= count");
}

// Matching stacks are filled first, and only the rest looks for an empty slot: 60 onto 50 gives 99
// and a new stack of 11. In the fourth case 20 splits into 1 for slot 1, 9 for slot 2 and 10 for
// slot 0. What fits nowhere comes back, as the 4 left of 5 added to 98.
TEST(InventoryList, AddItemMergesAndPlaces) {
    const struct {
        std::initializer_list<const char *> before;
        const char *added, *left;
        std::initializer_list<const char *> after;
    } cases[] = {
        {{"MaterialItem 1 50", "", ""},
         "MaterialItem 1 60",
         "null",
         {"MaterialItem 1 99", "MaterialItem 1 11", ""}},
        {{"MaterialItem 2 5", "MaterialItem 3 5"},
         "MaterialItem 1 5",
         "MaterialItem 1 5",
         {"MaterialItem 2 5", "MaterialItem 3 5"}},
        {{"ToolItem WPick 0", "", ""},
         "ToolItem WPick 7",
         "null",
         {"ToolItem WPick 0", "ToolItem WPick 7", ""}},
        // merging goes to every matching stack before the first empty slot
        {{"", "MaterialItem 1 98", "MaterialItem 1 90"},
         "MaterialItem 1 20",
         "null",
         {"MaterialItem 1 10", "MaterialItem 1 99", "MaterialItem 1 99"}},
        {{"MaterialItem 1 98", "MaterialItem 2 1"},
         "MaterialItem 1 5",
         "MaterialItem 1 4",
         {"MaterialItem 1 99", "MaterialItem 2 1"}},
        {{}, "MaterialItem 1 1", "MaterialItem 1 1", {}},
    };
    for (const auto &c : cases) {
        auto list = makeList(c.before);
        // addItem takes the item over, and whatever it returns is the caller's again. Null means
        // that everything was placed, and deleting null does nothing.
        InventoryItem *left = list->addItem(readItem(c.added).release());
        EXPECT_EQ(itemText(left), c.left) << c.added;
        delete left;
        EXPECT_EQ(listText(*list), listText(*makeList(c.after))) << c.added;
    }
}

TEST(InventoryList, AddItemIntoSlot) {
    auto list = makeList({"MaterialItem 1 95", "ToolItem WPick 0"});
    InventoryItem *left = list->addItem(0, new MaterialItem(1, 10));
    EXPECT_EQ(itemText(left), "MaterialItem 1 6");
    EXPECT_EQ(itemText(list->getItem(0)), "MaterialItem 1 99");
    // A refusal returns the very same pointer, so left is still owned here and is deleted once,
    // below.
    EXPECT_EQ(list->addItem(1, left), left); // not addable: unchanged
    EXPECT_EQ(left->getCount(), 6);
    delete left;
}

// A count of 0, an empty slot and a slot beyond the list give null. Asking for 200 of 7 takes the
// 7, and a stack taken whole leaves its slot empty. A tool keeps its number 5 when taken.
TEST(InventoryList, TakeItem) {
    const struct {
        u32 slot, count;
        const char *taken, *remaining;
    } cases[] = {
        {0, 0, "null", "MaterialItem 1 7"},
        {1, 3, "null", "null"},
        {0, 3, "MaterialItem 1 3", "MaterialItem 1 4"},
        {0, 7, "MaterialItem 1 7", "null"},
        {0, 200, "MaterialItem 1 7", "null"},
        {2, 1, "ToolItem WPick 5", "null"},
        {9, 1, "null", "null"},
    };
    for (const auto &c : cases) {
        auto list = makeList({"MaterialItem 1 7", "", "ToolItem WPick 5"});
        std::unique_ptr<InventoryItem> taken(list->takeItem(c.slot, c.count));
        EXPECT_EQ(itemText(taken.get()), c.taken) << c.slot << " " << c.count;
        EXPECT_EQ(itemText(list->getItem(c.slot)), c.remaining) << c.slot << " " << c.count;
    }
}

// Craft items are reduced along with materials. A stack smaller than the count is emptied: with 3
// the single stick vanishes, while a plain remove(3) on it would break the check that the stack
// holds enough.
TEST(InventoryList, DecrementMaterials) {
    const struct {
        u16 count;
        std::initializer_list<const char *> after;
    } cases[] = {
        {0, {"MaterialItem 12 3", "", "CraftItem Stick 1"}},
        {1, {"MaterialItem 12 2", "", ""}},
        {3, {"", "", ""}},
    };
    for (const auto &c : cases) {
        auto list = makeList({"MaterialItem 12 3", "", "CraftItem Stick 1"});
        list->decrementMaterials(c.count);
        EXPECT_EQ(listText(*list), listText(*makeList(c.after))) << c.count;
    }
}

TEST(InventoryList, AccessAndDeepCopy) {
    auto list = makeList({"MaterialItem 1 7", "", "ToolItem WPick 5"});
    EXPECT_EQ(list->getSize(), 3u);
    EXPECT_EQ(list->getUsedSlots(), 2u);
    EXPECT_EQ(list->getItem(3), nullptr);

    // Copying and assigning must both clone the items. The source is changed only afterwards, so
    // shared items would show up as changed or freed in the copies. Assignment also takes over
    // name and size: "other" with 1 slot becomes "main" with 3.
    InventoryList copy(*list);
    InventoryList assigned("other", 1);
    assigned = *list;
    list->deleteItem(0);
    delete list->changeItem(2, new CraftItem("Stick", 1));
    for (InventoryList *l : {&copy, &assigned}) {
        EXPECT_EQ(l->getName(), "main");
        EXPECT_EQ(listText(*l), "Item MaterialItem 1 7\nEmpty\nItem ToolItem WPick 5\nend\n");
    }
    std::ostringstream os;
    copy.print(os);
    EXPECT_EQ(os.str(), "InventoryList:\n0: MaterialItem 1 7\n2: ToolItem WPick 5\n");
}

// Items placed before the error stay in the list, and used counts them. Even "Empty" takes up a
// slot, so a list of size 0 refuses it. Text that stops without "end" is an error too, reported as
// an unknown identifier.
TEST(InventoryList, ReadErrors) {
    const struct {
        u32 size;
        const char *text, *error;
        u32 used;
    } cases[] = {
        {2, "Item MaterialItem 1 1\nItem MaterialItem 1 2\nItem MaterialItem 1 3\nend\n", "too many items",
         2},
        {0, "Empty\nend\n", "too many items", 0},
        {2, "Item MaterialItem 1 1\n", "Unknown inventory identifier", 1},
        {2, "\nend\n", "Unknown inventory identifier", 0},
        {2, "Stuff\nend\n", "Unknown inventory identifier", 0},
        {2, "Item Foo\nend\n", "Unknown InventoryItem name", 0},
        {2, "Item MaterialItem 1 1000\nend\n", "Invalid item count", 0},
    };
    for (const auto &c : cases) {
        InventoryList list("main", c.size);
        std::istringstream is(c.text);
        try {
            list.deSerialize(is);
            ADD_FAILURE() << c.text;
        } catch (SerializationError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
        EXPECT_EQ(list.getUsedSlots(), c.used) << c.text;
    }
}

TEST(Inventory, TextRoundTrip) {
    const char *text = "List main 3\n"
                       "Item MaterialItem 2 5\n"
                       "Empty\n"
                       "Item ToolItem STPick 1310\n"
                       "end\n"
                       "List craft 9\n"
                       "Item CraftItem Stick 4\n"
                       "Empty\nEmpty\nEmpty\nEmpty\nEmpty\nEmpty\nEmpty\n"
                       "Item MBOItem Sign hi|\n"
                       "end\n"
                       "List craftresult 1\n"
                       "Empty\n"
                       "end\n"
                       "end\n";
    Inventory inventory;
    std::istringstream is(text);
    inventory.deSerialize(is);
    EXPECT_EQ(inventoryText(inventory), text);

    // Slots after the last line stay empty.
    std::istringstream shorter("List main 3\nItem MaterialItem 2 5\nend\nend\n");
    // Reading replaces the old contents: "craft" and "craftresult" from the first text are gone.
    inventory.deSerialize(shorter);
    EXPECT_EQ(inventoryText(inventory), "List main 3\nItem MaterialItem 2 5\nEmpty\nEmpty\nend\nend\n");

    Inventory copy(inventory), assigned;
    assigned.addList("x", 2);
    assigned = inventory;
    inventory.clear();
    EXPECT_EQ(inventoryText(copy), inventoryText(assigned));
    EXPECT_NE(copy.getList("main"), nullptr);
}

// The old lists are dropped even if the text is empty. Lists completed before the error stay, and
// the one that failed is left out. The slot limit is for the inventory as a whole: a list of 4000
// is read, but 97 more, 4097 together, are refused.
TEST(Inventory, ReadErrorsKeepCompletedLists) {
    const struct {
        const char *text, *error, *kept;
    } cases[] = {
        {"List main 1\nEmpty\nend\nList craft 2\nItem A\n", "Unknown InventoryItem name",
         "List main 1\nEmpty\nend\nend\n"},
        {"List main 2\nItem MaterialItem 1 1\nItem MaterialItem 1 1\nItem MaterialItem 1 1\nend\nend\n",
         "too many items", "end\n"},
        {"Lists\n", "Unknown inventory identifier", "end\n"},
        {"", "Unknown inventory identifier", "end\n"},
        {"List main 4000000000\nend\nend\n", "Too many inventory slots", "end\n"},
        {"List a 4000\nend\nList b 97\nend\nend\n", "Too many inventory slots", "List a 4000\n"},
    };
    for (const auto &c : cases) {
        Inventory inventory;
        inventory.addList("old", 1);
        std::istringstream is(c.text);
        try {
            inventory.deSerialize(is);
            ADD_FAILURE() << c.text;
        } catch (SerializationError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
        // Only the beginning is compared, because "List a 4000" is followed by 4000 lines of
        // "Empty" that the table does not spell out.
        EXPECT_EQ(inventoryText(inventory).substr(0, strlen(c.kept)), c.kept) << c.text;
        EXPECT_EQ(inventory.getList("old"), nullptr);
    }
}

// Asking for an existing name with the same size returns the same list with its items. Another
// size gives an empty list at the same index, so the other lists keep their positions; use the
// returned pointer from then on.
TEST(Inventory, AddListKeepsOrReplacesInPlace) {
    Inventory inventory;
    InventoryList *first = inventory.addList("first", 1);
    InventoryList *main = inventory.addList("main", 32);
    inventory.addList("last", 1);
    main->addItem(new MaterialItem(1, 1));

    EXPECT_EQ(inventory.addList("main", 32), main);
    EXPECT_EQ(main->getUsedSlots(), 1u);

    InventoryList *bigger = inventory.addList("main", 16);
    EXPECT_EQ(bigger->getSize(), 16u);
    EXPECT_EQ(bigger->getUsedSlots(), 0u);
    EXPECT_EQ(inventory.getListIndex("first"), 0);
    EXPECT_EQ(inventory.getListIndex("main"), 1);
    EXPECT_EQ(inventory.getListIndex("last"), 2);
    EXPECT_EQ(inventory.getListIndex("none"), -1);
    EXPECT_EQ(inventory.getList("first"), first);
    EXPECT_EQ(inventory.getList("none"), nullptr);
}

// An item that finds no room, or no list of that name, comes back as the same pointer, so it can
// be offered again and is deleted once by the caller.
TEST(Inventory, AddItemToNamedList) {
    Inventory inventory;
    inventory.addList("main", 1);
    EXPECT_EQ(inventory.addItem("main", new MaterialItem(1, 1)), nullptr);
    MaterialItem *item = new MaterialItem(2, 1);
    EXPECT_EQ(inventory.addItem("main", item), item); // full
    EXPECT_EQ(inventory.addItem("none", item), item);
    delete item;
}

TEST(Inventory, OutOfRangeCountsNeverReachTheStackLimit) {
    // A dropped item read from a block file, picked up into a stack and merged afterwards.
    Inventory inventory;
    InventoryList *main = inventory.addList("main", 2);
    main->addItem(new MaterialItem(1, 50));
    for (const char *text : {"MaterialItem 1 500", "MaterialItem 1 0"}) {
        std::istringstream is(text);
        EXPECT_THROW(InventoryItem::deSerialize(is), SerializationError) << text;
    }
    // 60 onto 50 fills slot 0 to 99 and puts 11 in slot 1, where the next 1 joins them. A stack of
    // 500 let in by the reader would already stand beyond the 99 that add() insists on.
    EXPECT_EQ(inventory.addItem("main", new MaterialItem(1, 60)), nullptr);
    InventoryItem *left = inventory.addItem("main", new MaterialItem(1, 1));
    EXPECT_EQ(itemText(left), "null");
}

// The word before the first space must match fully, so "Signs x" makes nothing, while the bare
// name is enough for a sign or a rat. Sign text is cut to 50 characters. "ItemObj" makes no object
// here, although it is a readable item text.
TEST(MapBlockObjectItem, CreateObject) {
    const std::string sixty(60, 'x');
    const struct {
        std::string inventorystring;
        int type; // -1: no object
        std::string text;
    } cases[] = {
        {"Sign hello", MAPBLOCKOBJECT_TYPE_SIGN, "hello"},
        {"Sign " + sixty, MAPBLOCKOBJECT_TYPE_SIGN, sixty.substr(0, 50)},
        {"Sign", MAPBLOCKOBJECT_TYPE_SIGN, ""},
        {"Rat ", MAPBLOCKOBJECT_TYPE_RAT, ""},
        {"Rat", MAPBLOCKOBJECT_TYPE_RAT, ""},
        {"None", -1, ""},
        {"ItemObj MaterialItem 1 1", -1, ""},
        {"Signs x", -1, ""},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        MapBlockObjectItem item(c.inventorystring);
        std::unique_ptr<MapBlockObject> obj(item.createObject(v3f(10, 20, 30), 45, 10));
        if (c.type < 0) {
            EXPECT_EQ(obj, nullptr) << c.inventorystring;
            continue;
        }
        ASSERT_NE(obj, nullptr) << c.inventorystring;
        EXPECT_EQ(obj->getTypeId(), c.type) << c.inventorystring;
        // An id of -1 and a null block mark an object that is not in a block yet; until then the
        // caller owns it.
        EXPECT_EQ(obj->m_id, -1);
        EXPECT_EQ(obj->m_block, nullptr);
        EXPECT_EQ(obj->m_pos, v3f(10, 20, 30));
        if (c.type == MAPBLOCKOBJECT_TYPE_SIGN) {
            auto *sign = static_cast<SignObject *>(obj.get());
            EXPECT_EQ(sign->getText(), c.text) << c.inventorystring;
            EXPECT_FLOAT_EQ(sign->getYaw(), -45);
        }
    }
}

// Unlike InventoryItem::deSerialize, createInventoryItem does not throw on a bad text but returns
// null. The object keeps its string as it was set, even if no item can be made from it.
TEST(ItemObject, CreateInventoryItem) {
    const struct {
        const char *itemstring, *item;
    } cases[] = {
        {"MaterialItem 1 1", "MaterialItem 1 1"},
        {"ToolItem WPick 300", "ToolItem WPick 300"},
        {"MBOItem Rat |", "MBOItem Rat |"},
        {"MaterialItem 1 500", "null"},
        {"MaterialItem 999 1", "null"},
        {"Junk", "null"},
        {"", "null"},
    };
    for (const auto &c : cases) {
        ItemObject obj(nullptr, -1, v3f(0, 0, 0));
        obj.setItemString(c.itemstring);
        std::unique_ptr<InventoryItem> item(obj.createInventoryItem());
        EXPECT_EQ(itemText(item.get()), c.item) << c.itemstring;
        EXPECT_EQ(obj.getItemString(), c.itemstring);
    }
}
