// cubeyard-mapdb copy FROM TO: moves a whole world between the map directory and PostgreSQL (either way,
// or between two of either), with a progress line, and verifies the copy byte for byte.
//
// FROM and TO are each a map directory or a libpq connection string (text holding "=", or a URI beginning
// with "postgresql://" or "postgres://"). The destination is locked like a running server locks it, so no
// server can write it meanwhile; the source is only read, so it may be in use by a server (the copy is then
// consistent file by file).
#include <iostream>
#include <memory>
#include <string>

#include "storage/mapcopy.h"
#include "storage/mapfiles.h"
#include "storage/maplock.h"
#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/pgmapfiles.h"
#endif

namespace {

const char *const USAGE =
    "Usage: cubeyard-mapdb copy FROM TO\n"
    "Copies a whole world between map directories and PostgreSQL databases and verifies\n"
    "the copy. FROM and TO are each a map directory or a libpq connection string\n"
    "(\"host=... dbname=... user=...\" or \"postgresql://...\").\n";

// The world's root name in a database, as the server names it.
const char *const POSTGRESQL_ROOT = "postgresql:world";

bool isConnectionString(const std::string &s) {
    return s.find('=') != std::string::npos || s.rfind("postgresql://", 0) == 0 ||
           s.rfind("postgres://", 0) == 0;
}

// One side of the copy: its files, the root of its world, and what it locks.
struct World {
    std::unique_ptr<MapFiles> files;
    std::string root;
    std::string shown; // for messages: the directory, or the connection string without its password
    MapDirLock lock;
};

bool openWorld(const std::string &where, bool destination, World &w) {
    if (!isConnectionString(where)) {
        w.files.reset(new DiskMapFiles());
        w.root = where;
        w.shown = where;
        if (destination) {
            std::string error;
            MapDirLock::Result r = w.lock.acquire(where, error);
            if (r != MapDirLock::LOCKED) {
                std::cerr << "cubeyard-mapdb: cannot lock \"" << where
                          << "\": " << (r == MapDirLock::IN_USE ? "in use by a server" : error) << std::endl;
                return false;
            }
        }
        return true;
    }
#ifdef CUBEYARD_HAVE_POSTGRESQL
    PgMapFiles *pg = new PgMapFiles(where, POSTGRESQL_ROOT);
    w.files.reset(pg);
    w.root = POSTGRESQL_ROOT;
    w.shown = PgMapFiles::redactConninfo(where);
    PgMapFiles::OpenResult r = pg->open(destination);
    if (r != PgMapFiles::OPENED) {
        std::cerr << "cubeyard-mapdb: cannot open the world in PostgreSQL (" << w.shown
                  << "): " << (r == PgMapFiles::IN_USE ? "in use by a server" : pg->lastError()) << std::endl;
        return false;
    }
    return true;
#else
    std::cerr << "cubeyard-mapdb: this build has no PostgreSQL backend (Debian package libpq-dev)"
              << std::endl;
    return false;
#endif
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << USAGE;
        return 0;
    }
    if (argc != 4 || std::string(argv[1]) != "copy") {
        std::cerr << USAGE;
        return 1;
    }
    World from, to;
    if (!openWorld(argv[2], false, from) || !openWorld(argv[3], true, to))
        return 1;
    std::string error;
    long copied = copyMapFiles(*from.files, from.root, *to.files, to.root, error, &std::cout);
    if (copied < 0) {
        std::cerr << "cubeyard-mapdb: copying failed: " << error << std::endl;
        return 1;
    }
    long compared = compareMapFiles(*from.files, from.root, *to.files, to.root, error);
    if (compared < 0) {
        std::cerr << "cubeyard-mapdb: the copy differs: " << error << std::endl;
        return 1;
    }
    std::cout << "Copied and verified " << copied << " files from " << from.shown << " to " << to.shown
              << std::endl;
    return 0;
}
