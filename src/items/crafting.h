// Inventory actions (the moves clients send as text) and crafting: the recipe patterns, their matching
// against the 3×3 "craft" grid, and the rules that place and take the product of the "craftresult" list.
#pragma once

#include <iostream>
#include <string>

#include "common/types.h"
#include "items/inventory.h"

#define IACTION_MOVE 0

// A change of an inventory requested by a client.
class InventoryAction {
public:
    virtual ~InventoryAction() = default;

    // Reads an action text and returns a new action owned by the caller, or null when the first word is
    // not a known action.
    static InventoryAction *deSerialize(std::istream &is);

    virtual u16 getType() const = 0;
    virtual void serialize(std::ostream &os) = 0;
    virtual void apply(Inventory *inventory) = 0;
};

// Moves (part of) a stack from one slot to another: "Move <count> <from_name> <from_i> <to_name> <to_i>".
class IMoveAction : public InventoryAction {
public:
    IMoveAction() = default;
    // Reads the fields after the word "Move", each up to the next space. A number that is not a decimal
    // gives 0; numbers beyond a field's range are held at its nearest end.
    explicit IMoveAction(std::istream &is);

    u16 getType() const override { return IACTION_MOVE; }
    void serialize(std::ostream &os) override;
    // Refuses (logging "...: Operation not allowed" to dstream, changing nothing) when a list is missing,
    // a slot is outside its list, the source slot is empty or source and destination are the same slot.
    // Otherwise takes count things (0: the whole stack), merges them into the destination and puts the
    // rest back; when the destination took nothing, the two slots are swapped.
    void apply(Inventory *inventory) override;
    // Whether apply would do anything (the checks above).
    bool isAllowed(Inventory *inventory);

    u16 count = 0; // 0 means the whole stack
    std::string from_name;
    s16 from_i = -1;
    std::string to_name;
    s16 to_i = -1;
};

// The kinds of recipe cells. Tools and object items have values but are not matched.
enum ItemSpecType {
    ITEM_NONE = 0,
    ITEM_MATERIAL = 1,
    ITEM_CRAFT = 2,
    ITEM_TOOL = 3,
    ITEM_MBO = 4,
};

// One cell of a recipe pattern.
struct ItemSpec {
    ItemSpec() = default;
    ItemSpec(ItemSpecType a_type, std::string a_name) : type(a_type), name(std::move(a_name)), num(65535) {}
    ItemSpec(ItemSpecType a_type, u16 a_num) : type(a_type), num(a_num) {}

    ItemSpecType type = ITEM_NONE;
    std::string name; // ITEM_CRAFT: the subname
    u16 num = 65535;  // ITEM_MATERIAL: the content
};

// Whether the nine grid slots (row by row; null is empty) hold the nine-cell pattern specs, both taken as
// the smallest rectangles around their non-empty cells, aligned at their top-left corners. Counts are not
// compared. An empty grid or an empty pattern never matches. A tool or object-item cell that is reached is
// a programming error (assertion).
bool checkItemCombination(InventoryItem **items, ItemSpec *specs);

// The product of the first recipe that the nine grid slots match, as a new item owned by the caller, or
// null.
InventoryItem *getCraftResult(InventoryItem **items);

// Rebuilds "craftresult" from "craft": empties it, then adds the product of the grid (slots 0 to 8) if any.
// Does nothing without a "craftresult" list.
void updateCraftResult(Inventory *inventory);

// Applies a client's move outside creative mode:
// - out of "craftresult": lowers every stack of "craft" by the move's count (1 for a count of 0), applies
//   the move and adds whatever stays in "craftresult" to "main" (what does not fit is dropped), also when
//   the move itself is refused; a refused move out of an empty "craftresult" consumes nothing;
// - into "craftresult" (from another list): not applied;
// - otherwise: applied.
// The caller sends the inventory afterwards, which rebuilds the product.
void applyCraftingMove(Inventory *inventory, IMoveAction *action);
