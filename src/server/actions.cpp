// The game rules of player actions: moving, digging, placing, picking up objects, sign texts and inventory
// moves. Every handler runs inside ProcessData with m_world_mutex and m_connection_mutex held, after the
// dispatch has checked the peer, its negotiated version, its player and the command's minimum length
// (TOSERVER_SIGN_TEXT has none: its handler bounds every read by datasize).
//
// A client's action never ends the server: a world access that fails inside a handler (a block that is
// missing or a placeholder somewhere the lighting or the objects reach) is logged and the action ends there.
#include "server/actions.h"

#include <sstream>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/settings.h"
#include "common/utility.h"
#include "items/crafting.h"
#include "items/materials.h"
#include "server/server.h"
#include "world/mapblockobject.h"
#include "world/voxel.h"

MapNode makePlacedNode(u8 content, v3s16 p_under, v3s16 p_over) {
    MapNode n(content, 0, 0);
    if (content == CONTENT_TORCH)
        n.pressure = packDir(p_under - p_over);
    return n;
}

void wearDiggingTool(InventoryList *mainlist, u16 item_i, u8 content) {
    InventoryItem *item = mainlist->getItem(item_i);
    if (item == nullptr || std::string(item->getName()) != "ToolItem")
        return;
    ToolItem *tool = static_cast<ToolItem *>(item);
    DiggingProperties prop = getDiggingProperties(content, tool->getToolName());
    if (!prop.diggable && log_allowed("Server: WARNING: Player digged", derr_server))
        derr_server << "Server: WARNING: Player digged"
                    << " with impossible material + tool"
                    << " combination" << std::endl;
    if (tool->addWear(prop.wear))
        mainlist->deleteItem(item_i);
}

namespace {

// The text of a string field that the message may end before: at most length bytes from start, cut at the
// end of the message.
std::string readText(const u8 *data, u32 datasize, u32 start, u32 length) {
    if (start >= datasize)
        return "";
    u32 available = datasize - start;
    return std::string(reinterpret_cast<const char *>(&data[start]), length < available ? length : available);
}

} // namespace

void Server::handlePlayerState(u8 *data, u32 datasize, Player *player) {
    player->setPosition(readScaledV3(&data[2]));
    player->setSpeed(readScaledV3(&data[14]));
    player->setPitch(wrapDegrees(readScaled(&data[26])));
    player->setYaw(wrapDegrees(readScaled(&data[30])));
}

void Server::handleNodeAction(u8 *data, u32 datasize, u16 peer_id, Player *player) {
    u8 action = data[2];
    v3s16 p_under = readV3S16(&data[3]);
    v3s16 p_over = readV3S16(&data[9]);
    u16 item_i = readU16(&data[15]);
    try {
        if (action == NODE_ACTION_START_DIGGING || action == NODE_ACTION_STOP_DIGGING)
            return;
        if (action == NODE_ACTION_DIGGING_COMPLETED)
            digNode(peer_id, player, p_under, item_i);
        else if (action == NODE_ACTION_PLACE)
            placeItem(peer_id, player, p_under, p_over, item_i);
        else if (log_allowed("Server: Ignoring invalid node action", derr_server))
            derr_server << "Server: Ignoring invalid node action " << (int)action << std::endl;
    } catch (InvalidPositionException &e) {
        if (log_allowed("Server: Node action stopped at a missing node", derr_server))
            derr_server << getTimestamp() << ": Server: Node action " << (int)action << " at " << p_under
                        << " stopped at a missing node: " << e.what() << std::endl;
    }
}

void Server::digNode(u16 peer_id, Player *player, v3s16 p, u16 item_i) {
    Map &map = m_environment.getMap();
    MapNode n;
    try {
        n = map.getNode(p);
    } catch (InvalidPositionException &e) {
        if (log_allowed("Server: Not finishing digging: Node not found", derr_server))
            derr_server << "Server: Not finishing digging: Node not found" << std::endl;
        return;
    }
    if (!content_diggable(n.d)) {
        if (log_allowed("Server: Not finishing digging: Node not diggable", derr_server))
            derr_server << "Server: Not finishing digging: Node not diggable" << std::endl;
        return;
    }

    SharedBuffer<u8> reply(2 + 6);
    writeU16(&reply[0], TOCLIENT_REMOVENODE);
    writeV3S16(&reply[2], p);
    for (auto &i : m_clients) {
        RemoteClient *client = i.second;
        if (client->peer_id == peer_id || client->negotiated_version == SER_FMT_VER_INVALID)
            continue;
        try {
            sendInOrder(client->peer_id, reply);
        } catch (con::PeerNotFoundException &e) {
            // The peer has just gone; its deletion is queued.
        }
    }

    if (!g_settings.getBool("creative_mode")) {
        if (InventoryList *mainlist = player->inventory.getList("main")) {
            wearDiggingTool(mainlist, item_i, n.d);
            // What does not fit is not kept.
            delete mainlist->addItem(new MaterialItem(n.d, 1));
        }
        SendInventory(peer_id);
    }

    std::map<v3s16, MapBlock *> modified_blocks;
    try {
        map.removeNodeAndUpdate(p, modified_blocks);
    } catch (InvalidPositionException &e) {
        // The lighting reached a missing or placeholder block. The others were told the node is gone and the
        // digger holds its material, so it goes in any case; the light is spread from where it is open.
        if (log_allowed("Server: Lighting stopped at a missing node while digging", derr_server))
            derr_server << getTimestamp() << ": Server: Lighting stopped at a missing node while digging at "
                        << p << ": " << e.what() << std::endl;
        try {
            MapNode air(CONTENT_AIR, 0, 0);
            if (map.getNode(p).d != CONTENT_AIR)
                map.setNode(p, air);
        } catch (InvalidPositionException &) {
        }
        for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
            try {
                map.lightNeighbors(bank, p, modified_blocks);
            } catch (InvalidPositionException &) {
            }
        }
        // The sunlit column under the opened node lights its sides.
        for (s32 y = p.Y - 1; y >= -32768; y--) {
            v3s16 below(p.X, (s16)y, p.Z);
            try {
                if (map.getNode(below).getLight(LIGHTBANK_DAY) != LIGHT_SUN)
                    break;
                map.lightNeighbors(LIGHTBANK_DAY, below, modified_blocks);
            } catch (InvalidPositionException &) {
                break;
            }
        }
        for (auto &i : modified_blocks)
            i.second->updateDayNightDiff();
    }

    updateWaterAround(p);
}

void Server::placeItem(u16 peer_id, Player *player, v3s16 p_under, v3s16 p_over, u16 item_i) {
    Map &map = m_environment.getMap();
    bool creative = g_settings.getBool("creative_mode");
    InventoryList *mainlist = player->inventory.getList("main");
    if (mainlist == nullptr)
        return;
    InventoryItem *item = mainlist->getItem(item_i);
    if (item == nullptr)
        return;

    if (std::string(item->getName()) == "MaterialItem") {
        MaterialItem *mitem = static_cast<MaterialItem *>(item);
        MapNode old;
        try {
            old = map.getNode(p_over);
        } catch (InvalidPositionException &e) {
            derr_server << "Server: Ignoring ADDNODE: Node not found" << std::endl;
            return;
        }
        if (!content_replaceable(old.d))
            return;

        RemoteClient *client = getClient(peer_id);
        client->m_time_since_building.set(0.0f);

        MapNode n = makePlacedNode(mitem->getMaterial(), p_under, p_over);
        u32 nodelength = MapNode::serializedLength(client->negotiated_version);
        SharedBuffer<u8> reply(2 + 6 + nodelength);
        writeU16(&reply[0], TOCLIENT_ADDNODE);
        writeV3S16(&reply[2], p_over);
        n.serialize(&reply[8], client->negotiated_version);
        sendToAllInOrder(reply);

        if (!creative) {
            if (mitem->getCount() == 1)
                mainlist->deleteItem(item_i);
            else
                mitem->remove(1);
            SendInventory(peer_id);
        }

        std::map<v3s16, MapBlock *> modified_blocks;
        try {
            map.addNodeAndUpdate(p_over, n, modified_blocks);
        } catch (InvalidPositionException &e) {
            // The lighting reached a missing or placeholder block; every peer was told of the node and the
            // item is spent, so the node stays.
            if (log_allowed("Server: Lighting stopped at a missing node while placing", derr_server))
                derr_server << getTimestamp()
                            << ": Server: Lighting stopped at a missing node while placing at " << p_over
                            << ": " << e.what() << std::endl;
            try {
                if (map.getNode(p_over) != n)
                    map.setNode(p_over, n);
            } catch (InvalidPositionException &) {
            }
            for (auto &i : modified_blocks)
                i.second->updateDayNightDiff();
        }
        updateWaterAround(p_over);
        return;
    }

    // Any other item becomes a block object at p_over.
    v3s16 blockpos = getNodeBlockPos(p_over);
    MapBlock *block = map.getBlockNoCreateNoEx(blockpos);
    // A placeholder block is never stored: an object put there would be lost.
    if (block == nullptr || block->isDummy()) {
        if (log_allowed("Error while placing object: block not found", derr_server))
            derr_server << "Error while placing object: block not found" << std::endl;
        return;
    }
    v3s16 relpos = p_over - blockpos * MAP_BLOCKSIZE;
    v3f pos = intToFloat(relpos);

    MapBlockObject *obj = nullptr;
    if (std::string(item->getName()) != "MBOItem") {
        if (log_allowed("Placing a miscellaneous item on map", dout_server))
            dout_server << "Placing a miscellaneous item on map" << std::endl;
        ItemObject *iobj = new ItemObject(nullptr, -1, pos);
        std::ostringstream os(std::ios_base::binary);
        item->serialize(os);
        if (log_allowed("Item string is", dout_server))
            dout_server << "Item string is \"" << escapeForLog(os.str()) << "\"" << std::endl;
        iobj->setItemString(os.str());
        obj = iobj;
    } else {
        obj =
            static_cast<MapBlockObjectItem *>(item)->createObject(pos, player->getYaw(), player->getPitch());
    }
    if (obj == nullptr) {
        if (log_allowed("WARNING: item resulted in NULL object", derr_server))
            derr_server << "WARNING: item resulted in NULL object, "
                        << "not placing onto map" << std::endl;
        return;
    }

    try {
        block->addObject(obj);
    } catch (BaseException &e) {
        // The block's list is full or the id is taken: the object is not placed and the item stays.
        if (log_allowed("Error while placing object", derr_server))
            derr_server << "Error while placing object: " << e.what() << std::endl;
        delete obj;
        return;
    }
    if (log_allowed("Placed object", dout_server))
        dout_server << "Placed object" << std::endl;
    if (!creative) {
        mainlist->deleteItem(item_i);
        SendInventory(peer_id);
    }
}

void Server::updateWaterAround(v3s16 p) {
    MapVoxelManipulator v(&m_environment.getMap());
    v.m_disable_water_climb = g_settings.getBool("disable_water_climb");
    try {
        v.updateAreaWaterPressure(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), m_active_water_nodes);
    } catch (ProcessingLimitException &e) {
        if (log_allowed("Processing limit reached (1)", dstream))
            dstream << "Processing limit reached (1)" << std::endl;
    }
    std::map<v3s16, MapBlock *> modified_blocks;
    v.blitBack(modified_blocks);
}

MapBlockObject *Server::findObject(v3s16 blockpos, s16 id, MapBlock *&block, const char *no_block,
                                   const char *no_object) {
    block = m_environment.getMap().getBlockNoCreateNoEx(blockpos);
    if (block == nullptr) {
        if (log_allowed(no_block, derr_server))
            derr_server << no_block << std::endl;
        return nullptr;
    }
    MapBlockObject *obj = block->m_objects.get(id);
    if (obj == nullptr && log_allowed(no_object, derr_server))
        derr_server << no_object << std::endl;
    return obj;
}

void Server::handleClickObject(u8 *data, u32 datasize, u16 peer_id, Player *player) {
    u8 button = data[2];
    v3s16 blockpos = readV3S16(&data[3]);
    s16 id = readS16(&data[9]);

    MapBlock *block = nullptr;
    MapBlockObject *obj =
        findObject(blockpos, id, block, "CLICK_OBJECT block not found", "CLICK_OBJECT object not found");
    if (obj == nullptr)
        return;
    if (button != 0)
        return;

    InventoryList *mainlist = player->inventory.getList("main");
    if (!g_settings.getBool("creative_mode") && mainlist != nullptr) {
        if (mainlist->getUsedSlots() == mainlist->getSize()) {
            if (log_allowed("Player inventory has no free space", dout_server))
                dout_server << "Player inventory has no free space" << std::endl;
            return;
        }
        InventoryItem *item;
        if (obj->getTypeId() == MAPBLOCKOBJECT_TYPE_ITEM) {
            item = static_cast<ItemObject *>(obj)->createInventoryItem();
            // An item string that cannot be read stands for nothing that could be picked up; the object
            // stays as it is.
            if (item == nullptr) {
                if (log_allowed("CLICK_OBJECT object holds no valid item", derr_server))
                    derr_server << "CLICK_OBJECT object holds no valid item" << std::endl;
                return;
            }
        } else {
            item = new MapBlockObjectItem(obj->getInventoryString());
        }
        // There is a free slot, so everything fits.
        delete mainlist->addItem(item);
        SendInventory(peer_id);
    }

    block->m_objects.remove(id);
    block->setChangedFlag();
}

void Server::handleSignText(u8 *data, u32 datasize, Player *player) {
    // Block position, object id and text length come before the text.
    if (datasize < 12)
        return;
    v3s16 blockpos = readV3S16(&data[2]);
    s16 id = readS16(&data[8]);
    u16 textlen = readU16(&data[10]);
    std::string text = readText(data, datasize, 12, textlen);

    MapBlock *block = nullptr;
    MapBlockObject *obj = findObject(blockpos, id, block, "Error while setting sign text: block not found",
                                     "Error while setting sign text: object not found");
    if (obj == nullptr)
        return;
    if (obj->getTypeId() != MAPBLOCKOBJECT_TYPE_SIGN) {
        if (log_allowed("Error while setting sign text: object is not a sign", derr_server))
            derr_server << "Error while setting sign text: object is not a sign" << std::endl;
        return;
    }
    // setText keeps the first 50 characters.
    static_cast<SignObject *>(obj)->setText(text);
    block->setChangedFlag();
}

void Server::handleInventoryAction(u8 *data, u32 datasize, u16 peer_id, Player *player) {
    std::string datastring = readText(data, datasize, 2, datasize);
    if (log_allowed("TOSERVER_INVENTORY_ACTION: data", dstream))
        dstream << "TOSERVER_INVENTORY_ACTION: data=" << escapeForLog(datastring) << std::endl;
    std::istringstream is(datastring, std::ios_base::binary);
    InventoryAction *a = InventoryAction::deSerialize(is);
    if (a == nullptr) {
        if (log_allowed("TOSERVER_INVENTORY_ACTION: InventoryAction::deSerialize() returned NULL", dstream))
            dstream << "TOSERVER_INVENTORY_ACTION: "
                    << "InventoryAction::deSerialize() returned NULL" << std::endl;
        return;
    }
    if (a->getType() == IACTION_MOVE && !g_settings.getBool("creative_mode"))
        applyCraftingMove(&player->inventory, static_cast<IMoveAction *>(a));
    else
        a->apply(&player->inventory);
    delete a;
    SendInventory(peer_id);
}
