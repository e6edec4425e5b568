// One server per map directory: an exclusive lock held while the server runs, and the clean-up of the
// temporary files an interrupted save leaves behind. Readers of a map directory (the mapper) take no lock.
#pragma once

#include <string>

// The name of the lock file inside the map directory. It begins with "." so that listings of the map
// directory never take it for map data.
extern const char MAP_LOCK_FILE[];

// An exclusive flock on "<dir>/.server.lock", held from acquire() until destruction or release(). The lock
// file stays in place afterwards (removing it would let two processes lock two different files).
// Thread safety: none; the main thread owns it.
class MapDirLock {
public:
    MapDirLock() = default;
    // Releases the lock.
    ~MapDirLock();
    MapDirLock(const MapDirLock &) = delete;
    MapDirLock &operator=(const MapDirLock &) = delete;

    enum Result {
        LOCKED,  // the lock is held
        IN_USE,  // another process holds it
        FAILED,  // the directory or the lock file could not be made or opened; error says why
    };
    // Makes dir when it does not exist (one level, like the map), then takes the lock without waiting.
    Result acquire(const std::string &dir, std::string &error);
    // Releases the lock; when acquire() made the directory, removes the lock file and the directory again
    // if nothing else has been put there (a start that failed leaves nothing behind).
    void releaseAndRemoveIfNew();
    void release();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::string m_dir;
    bool m_made_dir = false;
};

// Removes, under dir and its subdirectories (at most MAP_TEMP_SEARCH_DEPTH levels down, symbolic links not
// followed), the temporary files of interrupted file replacements: "." + name + ".tmp". Only the server
// that holds the lock may call it. Returns how many were removed; failed counts those that could not be.
unsigned removeStrayTempFiles(const std::string &dir, unsigned &failed);

// The map directory's deepest files are its block files: map/sectors/<sector>/<block>.
const int MAP_TEMP_SEARCH_DEPTH = 3;
