/*
 * Copies a world from one MapFiles to another inside a single batch, and compares two worlds byte
 * for byte. Both walk the directories recursively, hold whole files in memory and stop at the
 * first failure, whose text ends up in the caller's error string while the public functions return
 * -1. Only the MapFiles interface is used, so the two sides may be different kinds of storage.
 */
#include "storage/mapcopy.h"

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "storage/mapfiles.h"

namespace {

// Dot names, such as kept copies of damaged files, are neither copied nor counted as a difference.
bool isMapName(const std::string &name) {
    return !name.empty() && name[0] != '.';
}

bool readAll(MapFiles &files, const std::string &path, std::string &data, std::string &error) {
    std::unique_ptr<std::istream> is = files.openRead(path);
    if (!is) {
        error = files.lastError();
        return false;
    }
    std::ostringstream os(std::ios_base::binary);
    // An empty file inserts nothing and sets failbit on os, not on the input; os.str() is then
    // empty, which is the right content.
    os << is->rdbuf();
    if (is->bad()) {
        error = "read \"" + path + "\" failed";
        return false;
    }
    data = os.str();
    return true;
}

bool copyDir(MapFiles &from, const std::string &from_dir, MapFiles &to, const std::string &to_dir,
             long &copied, std::string &error, std::ostream *progress) {
    // The directory is made before its entries are visited, so parents exist before children and
    // empty directories are copied too.
    if (!to.createDir(to_dir)) {
        error = to.lastError();
        return false;
    }
    for (const fs::DirListNode &node : from.getDirListing(from_dir)) {
        std::string src = from_dir + "/" + node.name, dst = to_dir + "/" + node.name;
        if (!isMapName(node.name))
            continue;
        if (node.dir) {
            if (!copyDir(from, src, to, dst, copied, error, progress))
                return false;
            continue;
        }
        std::string data;
        if (!readAll(from, src, data, error))
            return false;
        if (!to.replaceFile(dst, data)) {
            error = to.lastError();
            return false;
        }
        copied++;
        if (progress && copied % MAP_COPY_PROGRESS_FILES == 0)
            *progress << "Copied " << copied << " files" << std::endl;
    }
    // A listing carries no error of its own, so a source that became unreachable could pass for a
    // short or empty directory and the copy for a complete one.
    if (from.unreachable()) {
        error = from.lastError();
        return false;
    }
    return true;
}

} // namespace

bool compareDir(MapFiles &a, const std::string &dir_a, MapFiles &b, const std::string &dir_b, long &compared,
                std::string &error) {
    std::vector<fs::DirListNode> list_a = a.getDirListing(dir_a), list_b = b.getDirListing(dir_b);
    if (a.unreachable() || b.unreachable()) {
        error = a.unreachable() ? a.lastError() : b.lastError();
        return false;
    }
    // Sorted by name because the two sides may list in different orders. The value is the
    // directory flag, so a file and a directory of the same name count as a difference.
    std::map<std::string, bool> names_a, names_b;
    for (const fs::DirListNode &n : list_a)
        if (isMapName(n.name))
            names_a[n.name] = n.dir;
    for (const fs::DirListNode &n : list_b)
        if (isMapName(n.name))
            names_b[n.name] = n.dir;
    if (names_a != names_b) {
        error = "\"" + dir_a + "\" and \"" + dir_b + "\" do not hold the same names";
        return false;
    }
    for (const auto &n : names_a) {
        std::string pa = dir_a + "/" + n.first, pb = dir_b + "/" + n.first;
        if (n.second) {
            if (!compareDir(a, pa, b, pb, compared, error))
                return false;
            continue;
        }
        std::string da, db;
        if (!readAll(a, pa, da, error) || !readAll(b, pb, db, error))
            return false;
        if (da != db) {
            error = "\"" + pa + "\" and \"" + pb + "\" differ";
            return false;
        }
        compared++;
    }
    return true;
}

long copyMapFiles(MapFiles &from, const std::string &from_root, MapFiles &to, const std::string &to_root,
                  std::string &error, std::ostream *progress) {
    if (!from.pathExists(from_root)) {
        error = "\"" + from_root + "\" holds no world";
        return -1;
    }
    long copied = 0;
    to.beginBatch();
    if (!copyDir(from, from_root, to, to_root, copied, error, progress)) {
        to.abortBatch();
        return -1;
    }
    std::vector<MapFiles::Failure> failed;
    // A file accepted by replaceFile can still fail here, so the count is returned only after the
    // commit. The first recorded failure is preferred to the general last error.
    if (!to.commitBatch(&failed)) {
        error = failed.empty() ? to.lastError() : failed.front().error;
        return -1;
    }
    return copied;
}

long compareMapFiles(MapFiles &a, const std::string &root_a, MapFiles &b, const std::string &root_b,
                     std::string &error) {
    // Only files are counted, so two matching worlds without files give 0, which is a success.
    long compared = 0;
    if (!compareDir(a, root_a, b, root_b, compared, error))
        return -1;
    return compared;
}
