// Player actions: digging, placing, block objects, sign texts and inventory moves.
#include <gtest/gtest.h>

#include "play_fixture.h"
#include "server/actions.h"

namespace {

const v3s16 STONE_POS(2, 3, 2);
// STPick on stone: 65535 / 50, truncated.
const u16 STPICK_STONE_WEAR = 1310;

} // namespace

TEST_F(PlayTest, DigRefusals) {
    join();
    const struct {
        v3s16 p;
        u8 content; // CONTENT_UNKNOWN: not loaded
        const char *log;
    } cases[] = {
        {v3s16(2, 3, 2), CONTENT_AIR, "Server: Not finishing digging: Node not diggable"},
        {v3s16(2, 3, 2), CONTENT_WATER, "Server: Not finishing digging: Node not diggable"},
        {v3s16(2, 3, 2), CONTENT_ENDLESS_WATER, "Server: Not finishing digging: Node not diggable"},
        {v3s16(2, 40, 2), CONTENT_UNKNOWN, "Server: Not finishing digging: Node not found"},
    };
    for (const auto &c : cases) {
        if (c.content != CONTENT_UNKNOWN)
            setNode(c.p, MapNode(c.content));
        LogCapture log;
        dig(c.p);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_TRUE(b->removed_nodes.empty());
        EXPECT_TRUE(items().empty());
        if (c.content != CONTENT_UNKNOWN) {
            EXPECT_EQ(getNode(c.p).d, c.content);
        }
    }
}

TEST_F(PlayTest, DigTellsTheOthersWearsTheToolAndYieldsTheMaterial) {
    join();
    setNode(STONE_POS, MapNode(CONTENT_STONE));
    setMain({"ToolItem STPick 100"});
    dig(STONE_POS);
    EXPECT_EQ(b->removed_nodes, std::vector<v3s16>{STONE_POS});
    EXPECT_TRUE(a->removed_nodes.empty());
    EXPECT_EQ(getNode(STONE_POS).d, CONTENT_AIR);
    std::vector<std::string> expected{"ToolItem STPick " + std::to_string(100 + STPICK_STONE_WEAR),
                                      "MaterialItem 0 1"};
    EXPECT_EQ(items(), expected);
    EXPECT_EQ(receivedMain(), expected);

    // A second stone stacks onto the first.
    setNode(STONE_POS, MapNode(CONTENT_STONE));
    dig(STONE_POS, 5); // an empty slot: the bare hand
    EXPECT_EQ(items()[1], "MaterialItem 0 2");
}

TEST_F(PlayTest, ToolWearAtTheLimitAndUnsuitableTools) {
    join();
    const u16 limit = 65535 - STPICK_STONE_WEAR;
    const struct {
        const char *tool;
        u8 content;
        std::vector<std::string> after;
        bool warning;
    } cases[] = {
        {"ToolItem STPick 64224", CONTENT_STONE, {"ToolItem STPick 65534", "MaterialItem 0 1"}, false},
        {"ToolItem STPick 64225", CONTENT_STONE, {"MaterialItem 0 1"}, false},
        {"ToolItem STPick 65535", CONTENT_STONE, {"MaterialItem 0 1"}, false},
        // The table has no entry for clouds: the pick is unsuitable, digs anyway and wears by 0.
        {"ToolItem STPick 7", CONTENT_CLOUD, {"ToolItem STPick 7", "MaterialItem 10 1"}, true},
        // Not a tool: nothing wears.
        {"MaterialItem 4 3", CONTENT_STONE, {"MaterialItem 4 3", "MaterialItem 0 1"}, false},
    };
    ASSERT_EQ(limit, 64225);
    for (const auto &c : cases) {
        setMain({c.tool});
        setNode(STONE_POS, MapNode(c.content));
        LogCapture log;
        dig(STONE_POS);
        EXPECT_EQ(items(), c.after) << c.tool;
        EXPECT_EQ(getNode(STONE_POS).d, CONTENT_AIR);
        EXPECT_EQ(
            log.text().find("Server: WARNING: Player digged with impossible material + tool combination") !=
                std::string::npos,
            c.warning)
            << log.text();
    }
}

TEST_F(PlayTest, CreativeDiggingAddsNothing) {
    g_settings.set("creative_mode", "true");
    join();
    std::vector<std::string> before = items();
    setNode(STONE_POS, MapNode(CONTENT_STONE));
    dig(STONE_POS);
    EXPECT_EQ(getNode(STONE_POS).d, CONTENT_AIR);
    EXPECT_EQ(b->removed_nodes, std::vector<v3s16>{STONE_POS});
    EXPECT_EQ(items(), before);
}

TEST_F(PlayTest, DiggingAboveAPlaceholderBlockDoesNotEndTheServer) {
    join();
    // The block below is a placeholder: the sunlight that falls through the dug node runs into it.
    MapSector *sector = map->emergeSector(v2s16(0, 0));
    sector->insertBlock(new MapBlock(map, v3s16(0, -1, 0), true));
    v3s16 p(4, 0, 4);
    setNode(p, MapNode(CONTENT_STONE));
    // Sunlight above.
    setNode(p + v3s16(0, 1, 0), MapNode(CONTENT_AIR, LIGHT_SUN));
    setMain({});
    LogCapture log;
    dig(p);
    EXPECT_NE(log.text().find("Lighting stopped at a missing node while digging at (4,0,4)"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(getNode(p).d, CONTENT_AIR);
    EXPECT_EQ(getNode(p).getLight(LIGHTBANK_DAY), LIGHT_SUN);
    // The light spread into the sides of the opened node.
    EXPECT_GT(getNode(p + v3s16(1, 0, 0)).getLight(LIGHTBANK_DAY), 0);
    EXPECT_EQ(items(), std::vector<std::string>{"MaterialItem 0 1"});
    // The server goes on.
    setNode(STONE_POS, MapNode(CONTENT_STONE));
    dig(STONE_POS);
    EXPECT_EQ(getNode(STONE_POS).d, CONTENT_AIR);
}

TEST(PlacedNode, TorchDirections) {
    const struct {
        u8 content;
        v3s16 under, over;
        u8 pressure;
    } cases[] = {
        {CONTENT_TORCH, v3s16(5, 4, 5), v3s16(5, 5, 5), 8},  // on the floor: -Y
        {CONTENT_TORCH, v3s16(6, 5, 5), v3s16(5, 5, 5), 1},  // on a wall to +X
        {CONTENT_TORCH, v3s16(5, 5, 4), v3s16(5, 5, 5), 32}, // on a wall to -Z
        {CONTENT_TORCH, v3s16(5, 6, 5), v3s16(5, 5, 5), 4},  // under a ceiling
        {CONTENT_STONE, v3s16(5, 4, 5), v3s16(5, 5, 5), 0},
    };
    for (const auto &c : cases) {
        MapNode n = makePlacedNode(c.content, c.under, c.over);
        EXPECT_EQ(n.d, c.content);
        EXPECT_EQ(n.param, 0);
        EXPECT_EQ(n.pressure, c.pressure) << c.under;
    }
}

TEST_F(PlayTest, PlacingMaterials) {
    join();
    v3s16 floor(3, 2, 3), over(3, 3, 3);
    setNode(floor, MapNode(CONTENT_GRASS));
    setMain({"MaterialItem 0 2", "MaterialItem 3 1"});

    // Stone onto grass: every peer gets the node, the grass below turns to mud, one stone is used.
    place(floor, over);
    ASSERT_EQ(a->added_nodes.size(), 1u);
    ASSERT_EQ(b->added_nodes.size(), 1u);
    EXPECT_EQ(b->added_nodes[0].first, over);
    EXPECT_EQ(b->added_nodes[0].second, MapNode(CONTENT_STONE, 0, 0));
    EXPECT_EQ(getNode(over).d, CONTENT_STONE);
    EXPECT_EQ(getNode(floor).d, CONTENT_MUD);
    EXPECT_EQ(items(), (std::vector<std::string>{"MaterialItem 0 1", "MaterialItem 3 1"}));
    EXPECT_EQ(receivedMain(), items());

    // Onto a solid node nothing happens.
    place(floor, over);
    EXPECT_EQ(b->added_nodes.size(), 1u);
    EXPECT_EQ(items()[0], "MaterialItem 0 1");

    // Into water: the water is replaced; the last item of a stack leaves the slot.
    v3s16 wet(8, 3, 8);
    setNode(wet, MapNode(CONTENT_WATER, 0, 1));
    place(wet - v3s16(0, 1, 0), wet);
    EXPECT_EQ(getNode(wet).d, CONTENT_STONE);
    EXPECT_EQ(items(), std::vector<std::string>{"MaterialItem 3 1"});

    // A torch against the wall to its +X side.
    v3s16 torch(10, 3, 10);
    place(torch + v3s16(1, 0, 0), torch, 1);
    EXPECT_EQ(getNode(torch), MapNode(CONTENT_TORCH, getNode(torch).param, 1));
    EXPECT_TRUE(items().empty());

    // Not loaded, and an empty slot.
    setMain({"MaterialItem 0 5"});
    LogCapture log;
    place(v3s16(0, 50, 0), v3s16(0, 51, 0));
    EXPECT_NE(log.text().find("Server: Ignoring ADDNODE: Node not found"), std::string::npos);
    place(floor, v3s16(4, 3, 3), 7);
    place(floor, v3s16(4, 3, 3), 65535);
    EXPECT_EQ(getNode(v3s16(4, 3, 3)).d, CONTENT_AIR);
    EXPECT_EQ(items(), std::vector<std::string>{"MaterialItem 0 5"});
}

TEST_F(PlayTest, CreativePlacingConsumesNothing) {
    g_settings.set("creative_mode", "true");
    join();
    std::vector<std::string> before = items();
    place(v3s16(3, 2, 3), v3s16(3, 3, 3), 3); // "MaterialItem 0 1"
    EXPECT_EQ(getNode(v3s16(3, 3, 3)).d, CONTENT_STONE);
    EXPECT_EQ(items(), before);
}

TEST_F(PlayTest, PlacingObjects) {
    join();
    setMain({"MBOItem Sign hello|", "CraftItem Stick 4", "MBOItem ItemObj x|"});
    withPlayer([](Player &p) { p.setYaw(30); });

    place(v3s16(1, 2, 1), v3s16(1, 3, 1), 0);
    place(v3s16(1, 2, 1), v3s16(17, 3, 1), 1);
    MapBlockObject *sign = object(v3s16(0, 0, 0), 0);
    ASSERT_NE(sign, nullptr);
    ASSERT_EQ(sign->getTypeId(), MAPBLOCKOBJECT_TYPE_SIGN);
    EXPECT_EQ(static_cast<SignObject *>(sign)->getText(), "hello");
    EXPECT_EQ(sign->m_pos, v3f(10, 30, 10));
    EXPECT_FLOAT_EQ(static_cast<SignObject *>(sign)->getYaw(), -30);
    // Anything else lies on the ground as an item object, in the block of the node.
    EXPECT_EQ(map->getBlockNoCreateNoEx(v3s16(1, 0, 0)), nullptr);
    map->makeBlock(v3s16(1, 0, 0));
    place(v3s16(1, 2, 1), v3s16(17, 3, 1), 1);
    MapBlockObject *stick = object(v3s16(1, 0, 0), 0);
    ASSERT_NE(stick, nullptr);
    ASSERT_EQ(stick->getTypeId(), MAPBLOCKOBJECT_TYPE_ITEM);
    EXPECT_EQ(static_cast<ItemObject *>(stick)->getItemString(), "CraftItem Stick 4");
    EXPECT_EQ(stick->m_pos, v3f(10, 30, 10));

    // An object item that stands for no object stays in the inventory.
    LogCapture log;
    place(v3s16(1, 2, 1), v3s16(2, 3, 1), 2);
    EXPECT_NE(log.text().find("WARNING: item resulted in NULL object, not placing onto map"),
              std::string::npos);
    EXPECT_EQ(items(), std::vector<std::string>{"MBOItem ItemObj x|"});

    // A placeholder block takes no object.
    MapSector *sector = map->emergeSector(v2s16(0, 0));
    sector->insertBlock(new MapBlock(map, v3s16(0, 1, 0), true));
    setMain({"MBOItem Sign hello|"});
    place(v3s16(1, 16, 1), v3s16(1, 17, 1), 0);
    EXPECT_NE(log.text().find("Error while placing object: block not found"), std::string::npos);
    EXPECT_EQ(items(), std::vector<std::string>{"MBOItem Sign hello|"});
}

TEST_F(PlayTest, PickingUpObjects) {
    join();
    v3s16 bp(0, 0, 0);
    SignObject *sign = new SignObject(nullptr, -1, v3f(0, 0, 0));
    sign->setText("note");
    s16 sign_id = addObject(bp, sign);
    ItemObject *item = new ItemObject(nullptr, -1, v3f(10, 0, 0));
    item->setItemString("MaterialItem 8 3");
    s16 item_id = addObject(bp, item);
    ItemObject *broken = new ItemObject(nullptr, -1, v3f(20, 0, 0));
    broken->setItemString("NoSuchItem 1");
    s16 broken_id = addObject(bp, broken);

    // A full "main" list leaves the object where it is.
    std::vector<std::string> full(32, "MaterialItem 0 99");
    setMain(full);
    LogCapture log;
    click(bp, sign_id, 0);
    EXPECT_NE(log.text().find("Player inventory has no free space"), std::string::npos);
    EXPECT_NE(object(bp, sign_id), nullptr);

    setMain({"MaterialItem 8 1"});
    click(bp, sign_id, 1); // right button: nothing
    EXPECT_NE(object(bp, sign_id), nullptr);
    click(bp, sign_id, 0);
    click(bp, item_id, 0);
    EXPECT_EQ(object(bp, sign_id), nullptr);
    EXPECT_EQ(object(bp, item_id), nullptr);
    EXPECT_EQ(items(), (std::vector<std::string>{"MaterialItem 8 4", "MBOItem Sign note|"}));
    EXPECT_EQ(receivedMain(), items());

    // An item string that reads as nothing leaves the object and the inventory alone.
    click(bp, broken_id, 0);
    EXPECT_NE(object(bp, broken_id), nullptr);
    EXPECT_EQ(items().size(), 2u);

    click(v3s16(5, 5, 5), 0, 0);
    click(bp, 999, 0);
    EXPECT_NE(log.text().find("CLICK_OBJECT block not found"), std::string::npos);
    EXPECT_NE(log.text().find("CLICK_OBJECT object not found"), std::string::npos);
}

TEST_F(PlayTest, CreativePickingUpOnlyRemoves) {
    g_settings.set("creative_mode", "true");
    join();
    s16 id = addObject(v3s16(0, 0, 0), new RatObject(nullptr, -1, v3f(0, 10, 0)));
    std::vector<std::string> before = items();
    click(v3s16(0, 0, 0), id);
    EXPECT_EQ(object(v3s16(0, 0, 0), id), nullptr);
    EXPECT_EQ(items(), before);
}

TEST_F(PlayTest, SignText) {
    join();
    v3s16 bp(0, 0, 0);
    s16 sign_id = addObject(bp, new SignObject(nullptr, -1, v3f(0, 0, 0)));
    s16 rat_id = addObject(bp, new RatObject(nullptr, -1, v3f(0, 10, 0)));
    auto signText = [this, bp](s16 id, const std::string &text, int declared, u32 cut = 0) {
        std::vector<u8> msg(12);
        writeU16(&msg[0], TOSERVER_SIGN_TEXT);
        writeV3S16(&msg[2], bp);
        writeS16(&msg[8], id);
        writeU16(&msg[10], (u16)declared);
        msg.insert(msg.end(), text.begin(), text.end());
        msg.resize(msg.size() - cut);
        a->send(SharedBuffer<u8>(msg.data(), (u32)msg.size()));
        exchange();
    };
    auto text = [this, bp, sign_id] { return static_cast<SignObject *>(object(bp, sign_id))->getText(); };

    signText(sign_id, "keep out", 8);
    EXPECT_EQ(text(), "keep out");
    // A declared length beyond the message is cut at its end.
    signText(sign_id, "short", 1000);
    EXPECT_EQ(text(), "short");
    // Shorter than the text header: dropped.
    signText(sign_id, "", 0, 3);
    EXPECT_EQ(text(), "short");
    LogCapture log;
    signText(rat_id, "rat", 3);
    signText(77, "x", 1);
    EXPECT_NE(log.text().find("Error while setting sign text: object is not a sign"), std::string::npos);
    EXPECT_NE(log.text().find("Error while setting sign text: object not found"), std::string::npos);
}

TEST_F(PlayTest, InventoryMovesAndCrafting) {
    join();
    setMain({"MaterialItem 0 5", "CraftItem Stick 4"});
    auto move = [this](const std::string &text) { sendText(*a, TOSERVER_INVENTORY_ACTION, text); };

    // Stone across the top row of the grid, sticks down the middle.
    move("Move 1 main 0 craft 0");
    move("Move 1 main 0 craft 1");
    move("Move 1 main 0 craft 2");
    move("Move 1 main 1 craft 4");
    move("Move 1 main 1 craft 7");
    EXPECT_EQ(items("craftresult"), std::vector<std::string>{"ToolItem STPick 0"});

    // A move into "craftresult" is dropped; the client still gets its inventory.
    size_t inventories = a->commands.size();
    move("Move 0 main 0 craftresult 0");
    EXPECT_GT(a->commands.size(), inventories);
    EXPECT_EQ(items(), (std::vector<std::string>{"MaterialItem 0 2", "CraftItem Stick 2"}));

    // Count 0 takes the pick, consumes one of each grid stack and puts the pick into "main".
    move("Move 0 craftresult 0 main 5");
    EXPECT_EQ(items(),
              (std::vector<std::string>{"MaterialItem 0 2", "CraftItem Stick 2", "ToolItem STPick 0"}));
    EXPECT_TRUE(items("craft").empty());
    EXPECT_TRUE(items("craftresult").empty());
    EXPECT_EQ(receivedMain(), items());

    LogCapture log;
    move("Jump 1 main 0 craft 0");
    move("Move 1 nolist 0 main 0");
    EXPECT_NE(log.text().find("TOSERVER_INVENTORY_ACTION: InventoryAction::deSerialize() returned NULL"),
              std::string::npos);
    EXPECT_EQ(items().size(), 3u);
}

TEST_F(PlayTest, CreativeMovesSkipTheCraftingRules) {
    g_settings.set("creative_mode", "true");
    join();
    sendText(*a, TOSERVER_INVENTORY_ACTION, "Move 1 main 3 craftresult 0");
    EXPECT_EQ(items("craftresult"), std::vector<std::string>{"MaterialItem 0 1"});
}

TEST_F(PlayTest, DiggingBesideWaterMakesItFlow) {
    g_settings.set("endless_water", "false");
    join();
    // A pool of water two deep at x 5..7 on a stone floor, walled at x 8 by the stone that is dug; a
    // channel of air behind it.
    for (s16 x = 4; x <= 12; x++)
        for (s16 z = 4; z <= 6; z++)
            for (s16 y = 1; y <= 3; y++) {
                bool inside = x >= 5 && x <= 7 && z == 5 && y >= 2;
                setNode(v3s16(x, y, z),
                        inside ? MapNode(CONTENT_WATER, 0, (u8)(4 - y)) : MapNode(CONTENT_STONE));
            }
    for (s16 x = 9; x <= 11; x++)
        setNode(v3s16(x, 2, 5), MapNode(CONTENT_AIR));
    v3s16 wall(8, 2, 5);
    // Only the players' own block is sent. Alice receives it (and acknowledges it) before the dig.
    g_settings.set("max_block_send_distance", "0");
    g_settings.set("max_block_generate_distance", "0");
    for (int i = 0; i < 20 && a->block_data.count(v3s16(0, 0, 0)) == 0; i++) {
        server().AsyncRunStep();
        exchange();
    }
    ASSERT_EQ(a->block_data.count(v3s16(0, 0, 0)), 1u);
    auto received_water = [this] {
        std::istringstream is(a->block_data[v3s16(0, 0, 0)], std::ios_base::binary);
        MapBlock block(nullptr, v3s16(0, 0, 0));
        block.deSerialize(is, a->init_version);
        int water = 0;
        for (s16 x = 8; x <= 11; x++)
            water += content_liquid(block.getNode(v3s16(x, 2, 5)).d);
        return water;
    };
    EXPECT_EQ(received_water(), 0);

    dig(wall);
    for (int i = 0; i < 20; i++) {
        server().step(0.3f);
        server().AsyncRunStep();
        exchange();
    }
    int water = 0;
    for (s16 x = 8; x <= 11; x++)
        water += content_liquid(getNode(v3s16(x, 2, 5)).d);
    EXPECT_GT(water, 0);
    // The water pass marked the block for resending: Alice sees the flow.
    EXPECT_EQ(received_water(), water);
}
