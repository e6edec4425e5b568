// The players feed of the web map (players.json): who is online and where, nothing private (no addresses,
// no peer ids, no round-trip times).
//
//   {"players":[{"name":"alice","x":12.30,"y":4.00,"z":-7.50}]}
//
// Positions are in nodes (world units / NODE_UNITS), of the player's feet, with two decimals. Names are the
// bytes a client sent: valid UTF-8 is kept, every other byte becomes U+FFFD, and the result is always
// valid JSON (quotes, backslashes and control characters escaped; "<", ">" and "&" too, so that the text is
// also harmless inside a page).
//
// Thread safety: none needed; the functions share no state.
#pragma once

#include <list>
#include <string>

#include "server/sessions.h"

// The JSON string literal (with its quotes) for bytes.
std::string jsonString(const std::string &bytes);

// players.json for the server's player list (Server::getPlayerInfo). A player whose position is not a
// finite number is left out.
std::string playersJson(const std::list<PlayerInfo> &players);
