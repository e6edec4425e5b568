/*
 * Turns a client's text request into an inventory move, carries it out, and works out what the
 * crafting grid yields. InventoryAction::deSerialize picks the action by its first word and the
 * IMoveAction constructor reads the rest from the same stream. IMoveAction::apply checks the move
 * through isAllowed, then hands items between slots with list calls that pass ownership.
 * applyCraftingMove wraps apply with the rules for "craftresult", while getCraftResult tries
 * patterns through checkItemCombination. applyCraftingMove does not compute the next product, so
 * updateCraftResult has to run after the grid has changed.
 */
#include "items/crafting.h"

#include <cctype>

#include "common/debug.h"
#include "world/mapnode.h"

namespace {

// A decimal integer at the start of text (after white space, with an optional sign); 0 when there is none.
// The result is held between lo and hi.
s32 parseInt(const std::string &text, s32 lo, s32 hi) {
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        i++;
    }
    s64 v = 0;
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
        v = v * 10 + (text[i] - '0');
        // Capping inside the loop keeps v small enough that the next multiplication by ten cannot
        // overflow s64, however many digits the text has.
        if (v > 0x7fffffff)
            v = 0x7fffffff;
    }
    if (negative)
        v = -v;
    // The caller's range is applied after the sign, so the later narrowing to s16 or u16 loses
    // nothing: "70000" read as a count gives 65535.
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return (s32)v;
}

std::string readField(std::istream &is) {
    std::string field;
    // At the end of the input the field stays empty, which parseInt turns into 0. Two spaces in a
    // row also give an empty field.
    std::getline(is, field, ' ');
    return field;
}

} // namespace

/*
    InventoryAction
*/

InventoryAction *InventoryAction::deSerialize(std::istream &is) {
    // This consumes the word and the space after it, so the constructor below starts at the count.
    std::string type = readField(is);
    if (type == "Move")
        return new IMoveAction(is);
    return nullptr;
}

IMoveAction::IMoveAction(std::istream &is) {
    // Each readField call advances the stream, so these statements must keep the order in which
    // serialize writes the fields.
    count = (u16)parseInt(readField(is), 0, 65535);
    from_name = readField(is);
    from_i = (s16)parseInt(readField(is), -32768, 32767);
    to_name = readField(is);
    to_i = (s16)parseInt(readField(is), -32768, 32767);
}

void IMoveAction::serialize(std::ostream &os) {
    // Spaces separate the fields, so a list name holding a space would shift all later fields when
    // read back.
    os << "Move " << count << " " << from_name << " " << from_i << " " << to_name << " " << to_i;
}

bool IMoveAction::isAllowed(Inventory *inventory) {
    InventoryList *from = inventory->getList(from_name);
    InventoryList *to = inventory->getList(to_name);
    if (from == nullptr || to == nullptr)
        return false;
    // The sign is tested before the cast to u32. The destination index needs this check as well,
    // because the list's addItem and changeItem assert on a slot outside the list.
    if (from_i < 0 || (u32)from_i >= from->getSize() || to_i < 0 || (u32)to_i >= to->getSize())
        return false;
    if (from->getItem(from_i) == nullptr)
        return false;
    if (from == to && from_i == to_i)
        return false;
    return true;
}

void IMoveAction::apply(Inventory *inventory) {
    if (!isAllowed(inventory)) {
        if (log_allowed("IMoveAction::apply(): Operation not allowed", dstream))
            dstream << "virtual void IMoveAction::apply(Inventory*)"
                    << ": Operation not allowed" << std::endl;
        return;
    }
    // isAllowed has just shown that both lists and the source item exist, so no further null
    // checks are needed.
    InventoryList *from = inventory->getList(from_name);
    InventoryList *to = inventory->getList(to_name);

    InventoryItem *item = from->getItem(from_i);
    InventoryItem *taken;
    // Taking everything lifts the item itself out and leaves the slot empty; a smaller count makes
    // takeItem split off a new stack and leave the rest in place.
    if (count == 0 || count >= item->getCount())
        taken = from->changeItem(from_i, nullptr);
    else
        taken = from->takeItem(from_i, count);
    // Noted before the merge, because addItem may shrink taken or delete it.
    u16 taken_count = taken->getCount();

    // Example: moving 4 of 10 onto a matching stack of 97 fills it to 99 and returns 2, which go
    // back to the 6 in the source to make 8.
    InventoryItem *left = to->addItem(to_i, taken);
    if (left == nullptr)
        return;
    // An unchanged count means the destination holds another kind of item or a full stack.
    bool took_nothing = left->getCount() == taken_count;
    // The remainder and what is left come from one stack, so putting it back always fits.
    InventoryItem *back = from->addItem(from_i, left);
    delete back;
    // The source is whole again by now, so the swap moves the entire stack even when only part was
    // asked for: 4 of 10 dropped on a different item exchanges all 10.
    if (took_nothing) {
        InventoryItem *source = from->changeItem(from_i, nullptr);
        InventoryItem *destination = to->changeItem(to_i, source);
        from->changeItem(from_i, destination);
    }
}

/*
    Crafting
*/

bool checkItemCombination(InventoryItem **items, ItemSpec *specs) {
    // The smallest rectangles around the grid's items and the pattern's cells.
    s16 item_min_x = 3, item_max_x = -1, item_min_y = 3, item_max_y = -1;
    s16 spec_min_x = 3, spec_max_x = -1, spec_min_y = 3, spec_max_y = -1;
    // The minima start at 3 and the maxima at -1, outside the grid, so the first cell found
    // replaces them and a maximum still at -1 means nothing was found.
    for (s16 y = 0; y < 3; y++) {
        for (s16 x = 0; x < 3; x++) {
            s16 i = y * 3 + x;
            if (items[i] != nullptr) {
                item_min_x = std::min(item_min_x, x);
                item_max_x = std::max(item_max_x, x);
                item_min_y = std::min(item_min_y, y);
                item_max_y = std::max(item_max_y, y);
            }
            if (specs[i].type != ITEM_NONE) {
                spec_min_x = std::min(spec_min_x, x);
                spec_max_x = std::max(spec_max_x, x);
                spec_min_y = std::min(spec_min_y, y);
                spec_max_y = std::max(spec_max_y, y);
            }
        }
    }
    if (item_max_x < 0 || spec_max_x < 0)
        return false;
    // Comparing extents rather than positions lets a recipe match anywhere in the grid, but not
    // rotated or mirrored.
    if (item_max_x - item_min_x != spec_max_x - spec_min_x ||
        item_max_y - item_min_y != spec_max_y - spec_min_y)
        return false;

    for (s16 y = 0; y <= spec_max_y - spec_min_y; y++) {
        for (s16 x = 0; x <= spec_max_x - spec_min_x; x++) {
            // Both corners are added back here. With coal stone in slot 4 and a stick in slot 7,
            // the item corner is (1, 1), so the second row compares slot 7 with cell 3 of the
            // torch pattern.
            InventoryItem *item = items[(item_min_y + y) * 3 + item_min_x + x];
            const ItemSpec &spec = specs[(spec_min_y + y) * 3 + spec_min_x + x];
            switch (spec.type) {
            case ITEM_NONE:
                if (item != nullptr)
                    return false;
                break;
            case ITEM_MATERIAL:
                // The type name is compared first because the cast is valid only for that class.
                if (item == nullptr || std::string(item->getName()) != "MaterialItem" ||
                    static_cast<MaterialItem *>(item)->getMaterial() != spec.num)
                    return false;
                break;
            case ITEM_CRAFT:
                if (item == nullptr || std::string(item->getName()) != "CraftItem" ||
                    static_cast<CraftItem *>(item)->getSubName() != spec.name)
                    return false;
                break;
            default:
                ASSERT(0);
            }
        }
    }
    return true;
}

InventoryItem *getCraftResult(InventoryItem **items) {
    // Cells left default are ITEM_NONE, so the short recipes below fill in only the cells they
    // use.
    const ItemSpec none;
    const ItemSpec wood(ITEM_MATERIAL, (u16)CONTENT_WOOD);
    const ItemSpec stick(ITEM_CRAFT, "Stick");

    // Tree: 4 wood.
    {
        ItemSpec specs[9];
        specs[0] = ItemSpec(ITEM_MATERIAL, (u16)CONTENT_TREE);
        if (checkItemCombination(items, specs))
            return new MaterialItem(CONTENT_WOOD, 4);
    }
    // Wood: 4 sticks.
    {
        ItemSpec specs[9];
        specs[0] = wood;
        if (checkItemCombination(items, specs))
            return new CraftItem("Stick", 4);
    }
    // Sign.
    {
        ItemSpec specs[9] = {wood, wood, wood, wood, wood, wood, none, stick, none};
        if (checkItemCombination(items, specs))
            return new MapBlockObjectItem("Sign");
    }
    // Coal stone above a stick: 4 torches.
    {
        ItemSpec specs[9];
        specs[0] = ItemSpec(ITEM_MATERIAL, (u16)CONTENT_COALSTONE);
        specs[3] = stick;
        if (checkItemCombination(items, specs))
            return new MaterialItem(CONTENT_TORCH, 4);
    }
    // Picks: three of a material over two sticks.
    const struct {
        u8 material;
        const char *tool;
    } picks[] = {
        {CONTENT_WOOD, "WPick"},
        {CONTENT_STONE, "STPick"},
        {CONTENT_MESE, "MesePick"},
    };
    // The three tools share one shape, so only the material of the top row changes between rounds.
    for (const auto &pick : picks) {
        const ItemSpec m(ITEM_MATERIAL, (u16)pick.material);
        ItemSpec specs[9] = {m, m, m, none, stick, none, none, stick, none};
        if (checkItemCombination(items, specs))
            return new ToolItem(pick.tool, 0);
    }
    return nullptr;
}

void updateCraftResult(Inventory *inventory) {
    InventoryList *result = inventory->getList("craftresult");
    if (result == nullptr)
        return;
    // Emptied before the grid is looked at, so an old product disappears even when there is no
    // "craft" list or no recipe matches.
    result->clearItems();
    InventoryList *craft = inventory->getList("craft");
    if (craft == nullptr)
        return;
    InventoryItem *items[9];
    // getItem returns null past the end of the list, so a "craft" list with fewer than nine slots
    // reads as having empty cells. The pointers are only borrowed; the list keeps the items.
    for (u32 i = 0; i < 9; i++)
        items[i] = craft->getItem(i);
    InventoryItem *product = getCraftResult(items);
    // addItem returns null once the product is stored, and otherwise the part without room, which
    // is freed here.
    if (product)
        delete result->addItem(product);
}

void applyCraftingMove(Inventory *inventory, IMoveAction *action) {
    if (action->from_name == "craftresult") {
        // Without a product, consuming the grid for a refused move would lose the materials for nothing.
        // With one, a refused move still uses the grid and the product goes to "main" below.
        InventoryList *product_list = inventory->getList("craftresult");
        if (!action->isAllowed(inventory) && (product_list == nullptr || product_list->getUsedSlots() == 0)) {
            action->apply(inventory); // logs the refusal
            return;
        }
        // The grid is lowered before the move, so a product moved into "craft" is not itself
        // reduced.
        if (InventoryList *craft = inventory->getList("craft"))
            craft->decrementMaterials(action->count == 0 ? 1 : action->count);
        action->apply(inventory);
        InventoryList *main = inventory->getList("main");
        InventoryList *result = inventory->getList("craftresult");
        if (main && result) {
            for (u32 i = 0; i < result->getSize(); i++) {
                // Detaching the item from its slot first leaves one owner, so main can store it or
                // hand back a remainder to delete.
                InventoryItem *item = result->changeItem(i, nullptr);
                if (item)
                    delete main->addItem(item);
            }
        }
        return;
    }
    if (action->to_name == "craftresult")
        return;
    action->apply(inventory);
}
