// The players of a world, kept in its map directory as "players/<file name>" (playerfile.h) and written
// through the map's MapFiles backend, so each file is replaced atomically like every other file of the map.
// A world without a players directory is a world whose players start fresh.
//
// Thread safety: none; the server uses it under its world mutex, like the map that shares its MapFiles.
#pragma once

#include <map>
#include <set>
#include <string>

class MapFiles;
class Player;

class PlayerStore {
public:
    // files is the map's backend (not owned); savedir the map directory.
    PlayerStore(MapFiles &files, const std::string &savedir);

    // Gives player the position, view angles and inventory stored under its name. False when none is
    // stored, or when the stored file cannot be read: that file is logged and kept aside, never overwritten,
    // and player is unchanged.
    bool load(Player &player);
    // Writes player when it differs from what was last loaded or written for its name. False when the
    // write failed (logged); the next save tries again.
    bool save(Player &player);
    // Drops what is remembered of name's last write (the player left; its file stays).
    void forget(const std::string &name);

    std::string pathOf(const std::string &name) const;

private:
    MapFiles &m_files;
    std::string m_dir;
    std::map<std::string, std::string> m_written; // name -> file content last loaded or written
    std::set<std::string> m_unwritable;           // names whose damaged file could not be kept aside
};
