// Feeds arbitrary text to the readers of item texts, inventory texts and inventory actions, then uses what
// they return the way the server does: adds items to lists, applies moves (with and without the crafting
// rules), rebuilds the craft result and writes everything back out. Whatever is written must read back the
// same, and no stack may leave 1 to 99 things.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/debug.h"
#include "common/exceptions.h"
#include "items/crafting.h"
#include "items/inventory.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::string text(Inventory &inventory) {
    std::ostringstream os;
    inventory.serialize(os);
    return os.str();
}

// Slots over all lists: the reader takes at most INVENTORY_MAX_DESERIALIZED_SLOTS.
u32 slots(Inventory &inventory) {
    std::istringstream is(text(inventory));
    u32 total = 0;
    std::string line;
    while (std::getline(is, line))
        if (line.compare(0, 5, "List ") == 0)
            total += (u32)std::stoul(line.substr(line.rfind(' ') + 1));
    return total;
}

// Whatever the server writes must read back the same.
void checkInventory(Inventory &inventory) {
    check(slots(inventory) <= INVENTORY_MAX_DESERIALIZED_SLOTS);
    std::string written = text(inventory);
    Inventory read;
    std::istringstream is(written);
    read.deSerialize(is);
    check(text(read) == written);
    for (const char *name : {"main", "craft", "craftresult"}) {
        InventoryList *list = inventory.getList(name);
        if (list == nullptr)
            continue;
        for (u32 i = 0; i < list->getSize(); i++) {
            InventoryItem *item = list->getItem(i);
            if (item)
                check(item->getCount() >= 1 && item->getCount() <= 99);
        }
    }
}

// A player's inventory with a few stacks to merge into and to craft from.
void fillPlayer(Inventory &inventory) {
    InventoryList *main = inventory.addList("main", 32);
    main->addItem(new MaterialItem(0, 50));
    main->addItem(new MaterialItem(12, 98));
    main->addItem(new CraftItem("Stick", 99));
    main->addItem(new ToolItem("WPick", 100));
    main->addItem(new MapBlockObjectItem("Sign hi"));
    InventoryList *craft = inventory.addList("craft", 9);
    craft->changeItem(0, new MaterialItem(0, 3));
    craft->changeItem(1, new MaterialItem(0, 2));
    craft->changeItem(2, new MaterialItem(0, 99));
    craft->changeItem(4, new CraftItem("Stick", 2));
    craft->changeItem(7, new CraftItem("Stick", 1));
    inventory.addList("craftresult", 1);
}

void useItem(InventoryItem *item) {
    std::ostringstream os;
    item->serialize(os);
    std::istringstream is(os.str());
    InventoryItem *again = InventoryItem::deSerialize(is);
    std::ostringstream os2;
    again->serialize(os2);
    check(os2.str() == os.str());
    delete again;
    item->getText();
    item->freeSpace();

    Inventory inventory;
    fillPlayer(inventory);
    delete inventory.addItem("main", item->clone());
    delete inventory.addItem("craft", item->clone());
    for (u32 i = 0; i < 9; i++)
        delete inventory.getList("craft")->addItem(i, item->clone());
    updateCraftResult(&inventory);
    std::istringstream take("Move 0 craftresult 0 main 31");
    if (InventoryAction *a = InventoryAction::deSerialize(take)) {
        applyCraftingMove(&inventory, static_cast<IMoveAction *>(a));
        delete a;
    }
    checkInventory(inventory);
    delete item;
}

void useInventory(Inventory &inventory) {
    checkInventory(inventory);
    Inventory copy(inventory);
    check(text(copy) == text(inventory));
    delete inventory.addItem("main", new MaterialItem(0, 99));
    delete inventory.addItem("craft", new CraftItem("Stick", 1));
    // The player's lists, where they fit beside what was read: the server's inventories stay far below
    // the reader's bound, and one read at the bound has no room for more.
    if (slots(inventory) + 32 + 9 + 1 <= INVENTORY_MAX_DESERIALIZED_SLOTS) {
        inventory.addList("main", 32);
        inventory.addList("craft", 9);
        inventory.addList("craftresult", 1);
    }
    updateCraftResult(&inventory);
    const char *moves[] = {"Move 0 main 0 main 1", "Move 5 main 1 craft 0", "Move 0 craftresult 0 main 0",
                           "Move 1 craft 0 main 2"};
    for (const char *m : moves) {
        std::istringstream is(m);
        InventoryAction *a = InventoryAction::deSerialize(is);
        applyCraftingMove(&inventory, static_cast<IMoveAction *>(a));
        delete a;
        updateCraftResult(&inventory);
    }
    checkInventory(inventory);
}

void useActions(const std::string &input) {
    Inventory inventory;
    fillPlayer(inventory);
    Inventory creative(inventory);
    std::istringstream lines(input);
    std::string line;
    int n = 0;
    while (std::getline(lines, line) && n++ < 64) {
        std::istringstream is(line);
        InventoryAction *action = InventoryAction::deSerialize(is);
        if (action == nullptr)
            continue;
        check(action->getType() == IACTION_MOVE);
        std::ostringstream os;
        action->serialize(os);
        std::istringstream again(os.str());
        InventoryAction *reread = InventoryAction::deSerialize(again);
        std::ostringstream os2;
        reread->serialize(os2);
        check(os2.str() == os.str());
        delete reread;

        applyCraftingMove(&inventory, static_cast<IMoveAction *>(action));
        updateCraftResult(&inventory);
        action->apply(&creative);
        delete action;
    }
    checkInventory(inventory);
    checkInventory(creative);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    g_debugstreams[0] = nullptr; // the readers log every refusal; keep the console quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);

    try {
        std::istringstream is(input);
        useItem(InventoryItem::deSerialize(is));
    } catch (SerializationError &) {
    }

    Inventory inventory;
    try {
        std::istringstream is(input);
        inventory.deSerialize(is);
    } catch (SerializationError &) {
    }
    useInventory(inventory);

    useActions(input);
    return 0;
}
