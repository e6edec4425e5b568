// The stored form of a player: the text file that keeps a player's place and inventory across leaving and
// restarts, and the file name a player name is stored under.
//
// A player file is text:
//   "cubeyard player 1"
//   "name " and the name, encoded as its file name (below)
//   "position " and X, Y, Z in world units
//   "pitch " and the pitch, "yaw " and the yaw, in degrees
//   "inventory", then the inventory's own text form (lists "main", "craft" and "craftresult", then "end")
// Numbers are written so that they read back to the same float.
#pragma once

#include <iostream>
#include <string>

class Player;

// The most bytes a player file may have; the inventory of a player is far smaller.
const size_t PLAYER_FILE_MAX_SIZE = 256 * 1024;

// The file name for a player name. Letters, digits, '_' and '-' stand for themselves; every other byte is
// '%' and two upper-case hex digits; the empty name is "%00" (a name never holds a NUL). Distinct names give
// distinct file names, and none is empty, begins with '.', or holds '/'.
std::string playerFileName(const std::string &name);

// Writes the player's name, position, view angles and inventory.
void writePlayerFile(std::ostream &os, Player &player);

// Reads a player file into player: name, position, pitch, yaw and inventory. The file must describe an
// inventory of exactly the player's lists, with their sizes, and finite numbers inside the world. Throws
// SerializationError for anything else; player is then unchanged.
void readPlayerFile(std::istream &is, Player &player);
