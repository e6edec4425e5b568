// The players of a world, kept in its map directory as "players/<file name>" (playerfile.h) and written
// through the map's MapFiles backend, so each file is replaced atomically like every other file of the map.
// A world without a players directory is a world whose players start fresh.
//
// Saving is in two halves, so that a caller can serialize players under its locks and write the files after
// it released them: queueSave serializes and queues, writeQueued writes what is queued.
//
// Thread safety: none; the server uses it on its server thread only. The MapFiles it writes through is the
// map's: the caller keeps the map from using it meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

class MapFiles;
class Player;

class PlayerStore {
public:
    // files is the map's backend (not owned); savedir the map directory.
    PlayerStore(MapFiles &files, const std::string &savedir);

    // Gives player the position, view angles and inventory stored under its name (a write still queued for
    // the name is newer than its file). False when none is stored, or when the stored file cannot be read:
    // that file is logged and kept aside, never overwritten, and player is unchanged.
    bool load(Player &player);
    // Serializes player and, when that differs from what was last loaded or written for its name, queues
    // its write (in place of one queued for the name before); touches no file. False when the player cannot
    // be written: its damaged file is still in the way.
    bool queueSave(Player &player);
    // Writes the queued players, in name order, for up to bound (the first always) and takes them from the
    // queue; the others stay queued. False when a write failed (logged); that player is written again at
    // its next save.
    bool writeQueued(std::chrono::steady_clock::duration bound = std::chrono::steady_clock::duration::max());
    bool hasQueued() const { return !m_queued.empty(); }
    // queueSave, then writeQueued.
    bool save(Player &player);
    // Drops what is remembered of name's last write (the player left; its file stays, and a write queued
    // for it still goes).
    void forget(const std::string &name);

    std::string pathOf(const std::string &name) const;

private:
    MapFiles &m_files;
    std::string m_dir;
    std::map<std::string, std::string> m_written; // name -> file content last loaded or written
    std::set<std::string> m_unwritable;           // names whose damaged file could not be kept aside
    struct QueuedWrite {
        std::string content;
        bool remember; // into m_written once written (false after forget)
    };
    std::map<std::string, QueuedWrite> m_queued; // name -> the write queueSave queued
};
