// The game rules of player actions: moving, digging, placing, picking up objects, sign texts and inventory
// moves. Every handler runs inside ProcessData with m_world_mutex and m_connection_mutex held, after the
// dispatch has checked the peer, its negotiated version, its player and the command's minimum length
// (TOSERVER_SIGN_TEXT has none: its handler bounds every read by datasize).
#include "server/server.h"

#include "common/debug.h"
#include "common/utility.h"

void Server::handlePlayerState(u8 *data, u32 datasize, Player *player) {
    player->setPosition(readScaledV3(&data[2]));
    player->setSpeed(readScaledV3(&data[14]));
    player->setPitch(wrapDegrees(readScaled(&data[26])));
    player->setYaw(wrapDegrees(readScaled(&data[30])));
}

// Minimal until the player actions land: the click is ignored.
void Server::handleClickObject(u8 *data, u32 datasize, u16 peer_id, Player *player) {}

// Minimal until the player actions land: digging and placing are ignored.
void Server::handleNodeAction(u8 *data, u32 datasize, u16 peer_id, Player *player) {}

// Minimal until the player actions land: the text is ignored.
void Server::handleSignText(u8 *data, u32 datasize, Player *player) {}

// Minimal until the player actions land: the action is ignored.
void Server::handleInventoryAction(u8 *data, u32 datasize, u16 peer_id, Player *player) {}
