// A server on the in-memory network with two joined players, alice and bob, standing in block (0,0,0) of a
// blank map, and helpers to act as alice and to look into the world.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "world/mapblockobject.h"

class PlayTest : public ServerTest {
protected:
    // Joins both players; a test that changes the settings does so first.
    void join() {
        map_ready();
        a = &joinClient("alice");
        b = &joinClient("bob");
    }
    // The block under the players exists before anyone joins.
    void map_ready() {
        server();
        map->makeBlock(v3s16(0, 0, 0));
    }

    void nodeAction(BotClient &c, u8 action, v3s16 p_under, v3s16 p_over, u16 item_i) {
        c.send(makeToServerNodeAction(action, p_under, p_over, item_i));
        exchange();
    }
    void click(v3s16 blockpos, s16 id, u8 button = 0) {
        a->send(makeToServerClickObject(button, blockpos, id));
        exchange();
    }
    void dig(v3s16 p, u16 item_i = 0) { nodeAction(*a, NODE_ACTION_DIGGING_COMPLETED, p, p, item_i); }
    void place(v3s16 p_under, v3s16 p_over, u16 item_i = 0) {
        nodeAction(*a, NODE_ACTION_PLACE, p_under, p_over, item_i);
    }
    void sendText(BotClient &c, u16 command, const std::string &text) {
        SharedBuffer<u8> msg(2 + (u32)text.size());
        writeU16(&msg[0], command);
        memcpy(&msg[2], text.data(), text.size());
        c.send(msg);
        exchange();
    }

    // Runs f(player) on alice's player (or the one of peer) under the world lock.
    template <typename F> void withPlayer(F f, u16 peer = 0) {
        u16 id = peer != 0 ? peer : peerIdOf(*a);
        server().withEnvironment([&](Environment &env) { f(*env.getPlayer(id)); });
    }
    // Replaces alice's "main" list by the item texts (one slot each, from slot 0).
    void setMain(const std::vector<std::string> &items) {
        withPlayer([&](Player &p) {
            InventoryList *main = p.inventory.getList("main");
            main->clearItems();
            for (u32 i = 0; i < items.size(); i++) {
                std::istringstream is(items[i]);
                main->changeItem(i, InventoryItem::deSerialize(is));
            }
        });
    }
    // The item texts of a list of alice's, one per used slot in slot order.
    std::vector<std::string> items(const std::string &list = "main") {
        std::vector<std::string> texts;
        withPlayer([&](Player &p) {
            InventoryList *l = p.inventory.getList(list);
            for (u32 i = 0; i < l->getSize(); i++)
                if (InventoryItem *item = l->getItem(i)) {
                    std::ostringstream os;
                    item->serialize(os);
                    texts.push_back(os.str());
                }
        });
        return texts;
    }
    // The inventory text alice last received, as item texts of main.
    std::vector<std::string> receivedMain() {
        Inventory inventory;
        std::istringstream is(a->inventory);
        inventory.deSerialize(is);
        std::vector<std::string> texts;
        InventoryList *l = inventory.getList("main");
        for (u32 i = 0; l != nullptr && i < l->getSize(); i++)
            if (InventoryItem *item = l->getItem(i)) {
                std::ostringstream os;
                item->serialize(os);
                texts.push_back(os.str());
            }
        return texts;
    }

    void setNode(v3s16 p, MapNode n) { map->setNode(p, n); }
    MapNode getNode(v3s16 p) { return map->getNode(p); }
    // Adds obj to the block at blockpos (made when missing) and returns its id.
    s16 addObject(v3s16 blockpos, MapBlockObject *obj) {
        MapBlock *block = map->getBlockNoCreateNoEx(blockpos);
        if (block == nullptr)
            block = map->makeBlock(blockpos);
        block->addObject(obj);
        return obj->m_id;
    }
    MapBlockObject *object(v3s16 blockpos, s16 id) {
        MapBlock *block = map->getBlockNoCreateNoEx(blockpos);
        return block == nullptr ? nullptr : block->m_objects.get(id);
    }

    BotClient *a = nullptr;
    BotClient *b = nullptr;
};
