/*
 * Moves a damaged file to the first free numbered dot name in its own directory, probing and
 * moving through MapFiles rather than the file system directly.
 */
#include "storage/keepaside.h"

#include <cerrno>

#include "storage/filesys.h"
#include "storage/mapfiles.h"

std::string keptAsidePath(const std::string &path, unsigned n) {
    std::string dir = fs::DirName(path);
    std::string name = "." + fs::BaseName(path) + ".damaged-" + std::to_string(n);
    // DirName gives "." for a bare name, so "x" becomes ".x.damaged-1" and not "./.x.damaged-1".
    return path.find('/') == std::string::npos ? name : dir + "/" + name;
}

std::string keepAside(MapFiles &files, const std::string &path) {
    for (unsigned n = 1; n <= KEEP_ASIDE_MAX_COPIES; n++) {
        std::string kept = keptAsidePath(path, n);
        if (files.pathExists(kept))
            continue;
        return files.moveFile(path, kept) ? kept : "";
    }
    // Every name is taken: move nothing (moveFile refuses an existing name and says so).
    files.moveFile(path, keptAsidePath(path, KEEP_ASIDE_MAX_COPIES));
    return "";
}
