// The rules of player actions that need no server around them: what a placed material becomes, and how
// digging wears the tool in hand. The handlers themselves are members of Server (actions.cpp).
#pragma once

#include "common/types.h"
#include "items/inventory.h"
#include "world/mapnode.h"

// The node that a material item of content becomes at p_over, placed against p_under: no light, and a third
// byte of 0, except for a torch, which keeps the direction of the surface it is fixed to
// (packDir(p_under - p_over)).
MapNode makePlacedNode(u8 content, v3s16 p_under, v3s16 p_over);

// Digging content with what is in slot item_i of mainlist: when that is a tool, wears it by the digging
// table (logging a warning when the table calls the pair not diggable, which still digs) and deletes it
// from the slot when it breaks. Any other item, an empty slot or an index outside the list does nothing.
void wearDiggingTool(InventoryList *mainlist, u16 item_i, u8 content);
