/*
 * Checks item moves and crafting through their text forms. PlayerInventory builds the lists from
 * item texts, readMove turns a line into a move action, and slots() or text() give the outcome
 * back as strings to compare. updateCraftResult derives "craftresult" from the 3x3 "craft" grid,
 * and applyCraftingMove carries out a move and uses up the grid when a product is taken. The tests
 * of taking a product depend on that order: compute the result, apply the move, then look at what
 * is left.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "items/crafting.h"
#include "world/mapnode.h"

namespace {

std::string itemText(InventoryItem *item) {
    if (item == nullptr)
        return "";
    std::ostringstream os;
    item->serialize(os);
    return os.str();
}

// The caller owns the returned item; fill() passes it on to the list. "" has to be caught here,
// because InventoryItem::deSerialize throws on a text without a known item name.
InventoryItem *readItem(const std::string &text) {
    if (text.empty())
        return nullptr;
    std::istringstream is(text);
    return InventoryItem::deSerialize(is);
}

// A player's inventory: "main" (4 slots here), "craft" (9) and "craftresult" (1), filled from texts.
struct PlayerInventory {
    Inventory inventory;

    PlayerInventory(std::vector<std::string> main, std::vector<std::string> craft = {},
                    std::string result = "") {
        fill("main", 4, main);
        fill("craft", 9, craft);
        fill("craftresult", 1, {result});
    }
    // Texts go to slots by position, so there must be no more of them than size; with fewer, the
    // remaining slots stay empty.
    void fill(const char *name, u32 size, const std::vector<std::string> &texts) {
        InventoryList *list = inventory.addList(name, size);
        for (u32 i = 0; i < texts.size(); i++)
            list->changeItem(i, readItem(texts[i]));
    }
    std::vector<std::string> slots(const char *name) {
        std::vector<std::string> texts;
        InventoryList *list = inventory.getList(name);
        for (u32 i = 0; i < list->getSize(); i++)
            texts.push_back(itemText(list->getItem(i)));
        return texts;
    }
    std::string text() {
        std::ostringstream os;
        inventory.serialize(os);
        return os.str();
    }
};

// Gives null for a text that is not a known action. The static_cast is right only for an
// IACTION_MOVE, hence the check before it.
std::unique_ptr<IMoveAction> readMove(const std::string &text) {
    std::istringstream is(text);
    InventoryAction *action = InventoryAction::deSerialize(is);
    if (action == nullptr)
        return nullptr;
    EXPECT_EQ(action->getType(), IACTION_MOVE);
    return std::unique_ptr<IMoveAction>(static_cast<IMoveAction *>(action));
}

} // namespace

// Numbers out of range are held at the end of the range: a count of 65541 is written as 65535,
// where wrapping at 65536 would give 5. Words that are not numbers read as 0. Missing fields read
// as an empty name or 0, so "Move -3 main 1" is written with two spaces around the empty
// destination name.
TEST(InventoryAction, Texts) {
    const struct {
        const char *text, *written;
    } cases[] = {
        {"Move 0 main 3 craft 4", "Move 0 main 3 craft 4"},
        {"Move 5 main -1 craft 4\n", "Move 5 main -1 craft 4"},
        {"Move x main y craft z", "Move 0 main 0 craft 0"},
        {"Move 70000 main 40000 craft -40000", "Move 65535 main 32767 craft -32768"},
        {"Move 65541 main 65541 craft 5", "Move 65535 main 32767 craft 5"},
        {"Move -3 main 1", "Move 0 main 1  0"},
        {"Move", "Move 0  0  0"},
    };
    for (const auto &c : cases) {
        auto move = readMove(c.text);
        ASSERT_NE(move, nullptr) << c.text;
        std::ostringstream os;
        move->serialize(os);
        EXPECT_EQ(os.str(), c.written) << c.text;
    }
    // The action name must match exactly, case included, and start the text: one leading space is
    // enough for null.
    for (const char *text : {"", "move 0 main 0 main 1", "Drop 1 main 0", " Move 0 main 0 main 1"}) {
        std::istringstream is(text);
        EXPECT_EQ(InventoryAction::deSerialize(is), nullptr) << text;
    }
}

TEST(InventoryAction, RefusedMovesChangeNothing) {
    const char *refused[] = {
        "Move 0 main 0 main 0",     // same slot
        "Move 1 main 0 main 40",    // beyond the list
        "Move 1 main -1 main 1",    // negative slot
        "Move 1 main 4 main 1",     // source beyond the list
        "Move 1 main 2 main 1",     // empty source
        "Move 1 nothing 0 main 1",  // no source list
        "Move 1 main 0 nothing 0",  // no destination list
        "Move 1 main 0 main 65541", // held at the end of the range, not wrapped onto slot 5
    };
    // A fresh inventory for each move, compared as a whole, so that a stray change in "craft" or
    // "craftresult" fails the test too.
    for (const char *text : refused) {
        PlayerInventory player({"MaterialItem 0 10", "MaterialItem 0 95"});
        std::string before = player.text();
        readMove(text)->apply(&player.inventory);
        EXPECT_EQ(player.text(), before) << text;
    }
}

// A count of 0 moves the whole stack. If the target has room for only a part, the rest stays in
// the source: 10 of 50 onto 95 gives 99 and 46, and 50 onto 60 gives 99 and 11. A target that can
// take nothing (another content, a full stack, a tool) is swapped with the whole source stack,
// even if the move names fewer: 3 of 50 onto a pick moves all 50.
TEST(InventoryAction, MovesMergeSplitAndSwap) {
    const struct {
        const char *move;
        std::vector<std::string> before, after;
    } cases[] = {
        {"Move 3 main 0 main 2", {"MaterialItem 0 10"}, {"MaterialItem 0 7", "", "MaterialItem 0 3", ""}},
        {"Move 0 main 0 main 2", {"MaterialItem 0 10"}, {"", "", "MaterialItem 0 10", ""}},
        {"Move 10 main 0 main 2", {"MaterialItem 0 10"}, {"", "", "MaterialItem 0 10", ""}},
        {"Move 10 main 0 main 1",
         {"MaterialItem 0 50", "MaterialItem 0 95"},
         {"MaterialItem 0 46", "MaterialItem 0 99", "", ""}},
        {"Move 0 main 0 main 1",
         {"MaterialItem 0 50", "MaterialItem 0 60"},
         {"MaterialItem 0 11", "MaterialItem 0 99", "", ""}},
        {"Move 0 main 0 main 1",
         {"MaterialItem 0 50", "MaterialItem 1 2"},
         {"MaterialItem 1 2", "MaterialItem 0 50", "", ""}},
        {"Move 3 main 0 main 1",
         {"MaterialItem 0 50", "ToolItem WPick 9"},
         {"ToolItem WPick 9", "MaterialItem 0 50", "", ""}},
        {"Move 5 main 0 main 1",
         {"MaterialItem 0 50", "MaterialItem 0 99"},
         {"MaterialItem 0 99", "MaterialItem 0 50", "", ""}},
        {"Move 0 main 0 main 1",
         {"ToolItem WPick 1", "ToolItem WPick 2"},
         {"ToolItem WPick 2", "ToolItem WPick 1", "", ""}},
        {"Move 2 main 0 main 1",
         {"CraftItem Stick 4", "CraftItem Stick 1"},
         {"CraftItem Stick 2", "CraftItem Stick 3", "", ""}},
    };
    for (const auto &c : cases) {
        PlayerInventory player(c.before);
        readMove(c.move)->apply(&player.inventory);
        EXPECT_EQ(player.slots("main"), c.after) << c.move;
    }

    PlayerInventory player({"MaterialItem 0 10"});
    readMove("Move 4 main 0 craft 8")->apply(&player.inventory);
    EXPECT_EQ(player.slots("main")[0], "MaterialItem 0 6");
    EXPECT_EQ(player.slots("craft")[8], "MaterialItem 0 4");
}

// Grids are written row by row, slots 0 to 2 on top. Only the kind of an item counts, not its
// stack size, as T with 3 and ST with 5 show. Small patterns may be shifted: C above S works in
// slots 2 and 5 as well as in 0 and 3, while S above C or C beside S makes nothing.
TEST(Crafting, Recipes) {
    const std::string W = "MaterialItem 12 1", S = "CraftItem Stick 1", T = "MaterialItem 4 3",
                      ST = "MaterialItem 0 5", M = "MaterialItem 7 1", C = "MaterialItem 11 2";
    const struct {
        std::vector<std::string> grid;
        const char *product;
    } cases[] = {
        {{"", "", "", "", T}, "MaterialItem 12 4"},
        {{T}, "MaterialItem 12 4"},
        {{"", "", "", "", T, W}, ""},
        {{"", "", "", "", "", "", "", "", W}, "CraftItem Stick 4"},
        {{W, W, W, W, W, W, "", S, ""}, "MBOItem Sign|"},
        {{W, W, W, W, W, W, S, "", ""}, ""},
        {{W, W, W, W, W, "", "", S, ""}, ""},
        {{"", "", C, "", "", S}, "MaterialItem 3 4"},
        {{C, "", "", S}, "MaterialItem 3 4"},
        {{S, "", "", C}, ""},
        {{C, S}, ""},
        {{W, W, W, "", S, "", "", S, ""}, "ToolItem WPick 0"},
        {{ST, ST, ST, "", S, "", "", S, ""}, "ToolItem STPick 0"},
        {{M, M, M, "", S, "", "", S, ""}, "ToolItem MesePick 0"},
        {{M, M, ST, "", S, "", "", S, ""}, ""},
        {{"", S, "", "", S, "", W, W, W}, ""},      // materials in the bottom row
        {{W, W, W, "", S, "", "", S, S}, ""},       // an extra stick
        {{W, W, W, "", S, "", "", W, ""}, ""},      // wood for a stick
        {{W, W, "", "", S, "", "", S, ""}, ""},     // a missing wood
        {{"", "", "", "", "", "", "", "", ""}, ""}, // empty grid
        {{"ToolItem WPick 0"}, ""},
    };
    // The result slot starts with an unrelated item, so an expected "" shows that a grid without a
    // recipe clears the old result.
    for (const auto &c : cases) {
        PlayerInventory player({}, c.grid, "MaterialItem 1 1");
        updateCraftResult(&player.inventory);
        EXPECT_EQ(player.slots("craftresult")[0], c.product) << testing::PrintToString(c.grid);
    }
}

// checkItemCombination compares shapes, not fixed slots: the wood lies in slot 4 and the pattern
// asks for it in slot 8, yet they match. An empty pattern does not match a filled grid, nor a
// filled pattern an empty grid.
TEST(Crafting, PatternsOnTheirOwn) {
    ItemSpec empty[9];
    InventoryItem *grid[9] = {};
    MaterialItem wood(CONTENT_WOOD, 1);
    grid[4] = &wood;
    EXPECT_FALSE(checkItemCombination(grid, empty));
    ItemSpec specs[9];
    specs[8] = ItemSpec(ITEM_MATERIAL, (u16)CONTENT_WOOD);
    EXPECT_TRUE(checkItemCombination(grid, specs));
    InventoryItem *none[9] = {};
    EXPECT_FALSE(checkItemCombination(none, specs));
    // A spec made from a name carries 65535 in num instead of a content number.
    specs[8] = ItemSpec(ITEM_CRAFT, "Stick");
    EXPECT_EQ(specs[8].num, 65535);
    EXPECT_FALSE(checkItemCombination(grid, specs));
}

// updateCraftResult copes with absent or short lists. Without "craftresult" it has nowhere to
// write, without "craft" it empties the result, and a grid of 2 slots is matched as if the others
// were empty.
TEST(Crafting, NoResultListOrNoGrid) {
    Inventory inventory;
    inventory.addList("craft", 9)->addItem(new MaterialItem(CONTENT_TREE, 1));
    updateCraftResult(&inventory); // nothing to fill
    inventory.clear();
    inventory.addList("craftresult", 1)->addItem(new MaterialItem(1, 1));
    updateCraftResult(&inventory);
    EXPECT_EQ(inventory.getList("craftresult")->getUsedSlots(), 0u);
    inventory.addList("craft", 2)->addItem(new MaterialItem(CONTENT_TREE, 1)); // a short grid
    updateCraftResult(&inventory);
    EXPECT_EQ(itemText(inventory.getList("craftresult")->getItem(0)), "MaterialItem 12 4");
}

// Stacks of 2 and 3 in the grid let the amount used up be read off. A count of 0 uses one of each
// stack, leaving 1 and 2. A count of 2 uses up the 2 and leaves 1 of the 3, so no recipe remains
// and the result is empty.
TEST(Crafting, TakingTheProduct) {
    const std::string ST2 = "MaterialItem 0 2", S3 = "CraftItem Stick 3";
    const std::string ST1 = "MaterialItem 0 1", S2 = "CraftItem Stick 2";
    const std::vector<std::string> untouched = {ST2, ST2, ST2, "", S3, "", "", S3, ""};
    const std::vector<std::string> used_once = {ST1, ST1, ST1, "", S2, "", "", S2, ""};
    const struct {
        const char *move;
        bool product; // whether "craftresult" was filled from the grid before the move
        std::vector<std::string> main_before, main_after, craft_after;
        const char *result_after;
    } cases[] = {
        // count 0: every grid stack one smaller, the product where the move says
        {"Move 0 craftresult 0 main 2",
         true,
         {},
         {"", "", "ToolItem STPick 0", ""},
         used_once,
         "ToolItem STPick 0"},
        // a count of 2 consumes two of every stack
        {"Move 2 craftresult 0 main 0",
         true,
         {},
         {"ToolItem STPick 0", "", "", ""},
         {"", "", "", "", "CraftItem Stick 1", "", "", "CraftItem Stick 1", ""},
         ""},
        // onto an occupied slot: swapped, and what came back goes to "main"
        {"Move 0 craftresult 0 main 0",
         true,
         {"MaterialItem 1 1"},
         {"ToolItem STPick 0", "MaterialItem 1 1", "", ""},
         used_once,
         "ToolItem STPick 0"},
        // refused with a product present: the grid is used and the product lands in "main"
        {"Move 0 craftresult 0 main 9",
         true,
         {},
         {"ToolItem STPick 0", "", "", ""},
         used_once,
         "ToolItem STPick 0"},
        {"Move 0 craftresult 1 main 0",
         true,
         {},
         {"ToolItem STPick 0", "", "", ""},
         used_once,
         "ToolItem STPick 0"},
        {"Move 0 craftresult 0 nolist 0",
         true,
         {},
         {"ToolItem STPick 0", "", "", ""},
         used_once,
         "ToolItem STPick 0"},
        // refused out of an empty "craftresult": nothing is consumed
        {"Move 0 craftresult 0 main 0", false, {}, {"", "", "", ""}, untouched, "ToolItem STPick 0"},
        {"Move 3 craftresult 0 main 9", false, {}, {"", "", "", ""}, untouched, "ToolItem STPick 0"},
        // into the result: not applied
        {"Move 0 main 0 craftresult 0",
         true,
         {"MaterialItem 1 1"},
         {"MaterialItem 1 1", "", "", ""},
         untouched,
         "ToolItem STPick 0"},
        // any other move: applied
        {"Move 0 main 0 main 3",
         true,
         {"MaterialItem 1 1"},
         {"", "", "", "MaterialItem 1 1"},
         untouched,
         "ToolItem STPick 0"},
    };
    for (const auto &c : cases) {
        PlayerInventory player(c.main_before, untouched);
        if (c.product)
            updateCraftResult(&player.inventory);
        applyCraftingMove(&player.inventory, readMove(c.move).get());
        EXPECT_EQ(player.slots("main"), c.main_after) << c.move;
        EXPECT_EQ(player.slots("craft"), c.craft_after) << c.move;
        // result_after describes the grid after the move, not what the move left in the slot. The
        // cases without a product beforehand still expect a pick here, because their untouched
        // grid yields one now.
        updateCraftResult(&player.inventory);
        EXPECT_EQ(player.slots("craftresult")[0], c.result_after) << c.move;
    }
}

// The grid yields 4 of material 12. One goes to slot 3 as asked; the other 3 are added to "main"
// and join the 1 in slot 0, making 4. The grid pays once for the whole product, from 2 to 1.
TEST(Crafting, PartOfAProductGoesToMain) {
    PlayerInventory player({"MaterialItem 12 1"}, {"", "", "", "", "MaterialItem 4 2"});
    updateCraftResult(&player.inventory);
    applyCraftingMove(&player.inventory, readMove("Move 1 craftresult 0 main 3").get());
    EXPECT_EQ(player.slots("main"),
              (std::vector<std::string>{"MaterialItem 12 4", "", "", "MaterialItem 12 1"}));
    EXPECT_EQ(player.slots("craft")[4], "MaterialItem 4 1");

    // With "main" full, what stays in "craftresult" is dropped.
    PlayerInventory full({"ToolItem WPick 0", "ToolItem WPick 0", "ToolItem WPick 0", "MaterialItem 12 98"},
                         {"MaterialItem 4 1"});
    // Again 4 are made and 1 is moved, which fills slot 3 from 98 to 99. The other 3 find neither
    // room on that stack nor an empty slot.
    updateCraftResult(&full.inventory);
    applyCraftingMove(&full.inventory, readMove("Move 1 craftresult 0 main 3").get());
    EXPECT_EQ(full.slots("main")[3], "MaterialItem 12 99");
    EXPECT_EQ(full.slots("craftresult")[0], "");
    EXPECT_EQ(full.slots("craft")[0], "");
}
