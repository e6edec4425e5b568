#include "storage/mapcopy.h"

#include <sstream>
#include <vector>

#include "storage/mapfiles.h"

namespace {

bool copyDir(MapFiles &from, const std::string &from_dir, MapFiles &to, const std::string &to_dir,
             long &copied, std::string &error) {
    if (!to.createDir(to_dir)) {
        error = to.lastError();
        return false;
    }
    for (const fs::DirListNode &node : from.getDirListing(from_dir)) {
        std::string src = from_dir + "/" + node.name, dst = to_dir + "/" + node.name;
        if (node.dir) {
            if (!copyDir(from, src, to, dst, copied, error))
                return false;
            continue;
        }
        std::unique_ptr<std::istream> is = from.openRead(src);
        if (!is) {
            error = from.lastError();
            return false;
        }
        std::ostringstream data(std::ios_base::binary);
        data << is->rdbuf();
        if (is->bad() || !to.replaceFile(dst, data.str())) {
            error = is->bad() ? "read \"" + src + "\" failed" : to.lastError();
            return false;
        }
        copied++;
    }
    if (from.unreachable()) {
        error = from.lastError();
        return false;
    }
    return true;
}

} // namespace

long copyMapFiles(MapFiles &from, const std::string &from_root, MapFiles &to, const std::string &to_root,
                  std::string &error) {
    if (!from.pathExists(from_root)) {
        error = "\"" + from_root + "\" holds no world";
        return -1;
    }
    long copied = 0;
    to.beginBatch();
    if (!copyDir(from, from_root, to, to_root, copied, error)) {
        to.abortBatch();
        return -1;
    }
    std::vector<MapFiles::Failure> failed;
    if (!to.commitBatch(&failed)) {
        error = failed.empty() ? to.lastError() : failed.front().error;
        return -1;
    }
    return copied;
}
