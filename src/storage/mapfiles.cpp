/*
 * Stores the map's files in a local directory tree or in two in-memory containers, behind one
 * interface. On disk, replaceFile writes a temporary file; outside a batch it is renamed into
 * place at once, while inside one only the path is noted and commitBatch does the renames. In
 * memory, a batch collects contents in a separate map that commitBatch copies over the stored
 * files. A batch runs from beginBatch through replaceFile calls to commitBatch or abortBatch, and
 * reads in between see the old contents.
 */
#include "storage/mapfiles.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

/*
    DiskMapFiles
*/

static std::string quoted(const std::string &path) {
    return "\"" + path + "\"";
}

DiskMapFiles::~DiskMapFiles() {
    if (m_in_batch)
        abortBatch();
}

bool DiskMapFiles::createDir(const std::string &path) {
    // fail() returns false, so the expression is true on success and otherwise false with the
    // error recorded.
    return fs::CreateDir(path) || fail("mkdir " + quoted(path));
}

bool DiskMapFiles::pathExists(const std::string &path) {
    return fs::PathExists(path);
}

std::vector<fs::DirListNode> DiskMapFiles::getDirListing(const std::string &path) {
    return fs::GetDirListing(path);
}

std::unique_ptr<std::istream> DiskMapFiles::openRead(const std::string &path) {
    // A stream constructor need not set errno, so a stale value is cleared first; if it stays 0,
    // fail() writes "failed" instead of an unrelated system error.
    errno = 0;
    std::unique_ptr<std::ifstream> is(new std::ifstream(path, std::ios_base::binary));
    if (!is->good()) {
        fail("open " + quoted(path));
        return nullptr;
    }
    return is;
}

bool DiskMapFiles::fail(const std::string &what) {
    // Copied before the message is built, because allocating strings may change errno.
    int error = errno;
    m_last_error = what + ": " + (error != 0 ? strerror(error) : "failed");
    return false;
}

// The name stays in the target's own directory, so the later rename never crosses file systems and
// can replace the file in one step. For example, "map/sectors/ffff0002/fffd" becomes
// "map/sectors/ffff0002/.fffd.tmp", and a bare "fffd" becomes ".fffd.tmp".
std::string DiskMapFiles::tempPath(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "." + path + ".tmp";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

bool DiskMapFiles::replaceFile(const std::string &path, const std::string &data) {
    std::string temp = tempPath(path);
    // With BATCH_SYNC_FILESYSTEM, the flush of a staged file is left to the single syncfs in
    // commitBatch.
    bool sync_now = !m_in_batch || m_batch_sync == BATCH_SYNC_EACH_FILE;
    std::string operation;
    if (!fs::WriteFile(temp, data, sync_now, &operation)) {
        fail(operation + " " + quoted(temp));
        // Removed only after fail() has read errno, which the removal could change.
        fs::RemoveFile(temp);
        return false;
    }
    afterStep();
    if (m_in_batch) {
        // A path staged twice reuses the same temporary file, so the last data wins. It must be
        // listed once only: a second rename in commitBatch would find the temporary file gone and
        // report a failure.
        if (m_staged_set.insert(path).second)
            m_staged.push_back(path);
        return true;
    }
    if (!fs::Rename(temp, path)) {
        fail("rename " + quoted(temp) + " to " + quoted(path));
        fs::RemoveFile(temp);
        return false;
    }
    afterStep();
    // The rename itself survives a crash only once the directory that holds the name is flushed.
    return fs::SyncDir(fs::DirName(path)) || fail("fsync " + quoted(fs::DirName(path)));
}

bool DiskMapFiles::moveFile(const std::string &from, const std::string &to) {
    // A POSIX rename silently replaces an existing target, hence the check beforehand; errno is
    // set by hand so that fail() has a reason to print.
    if (fs::PathExists(to)) {
        errno = EEXIST;
        return fail("rename " + quoted(from) + " to " + quoted(to));
    }
    if (!fs::Rename(from, to))
        return fail("rename " + quoted(from) + " to " + quoted(to));
    afterStep();
    return fs::SyncDir(fs::DirName(to)) || fail("fsync " + quoted(fs::DirName(to)));
}

void DiskMapFiles::beginBatch() {
    m_in_batch = true;
    m_staged.clear();
    m_staged_set.clear();
}

bool DiskMapFiles::commitBatch(std::vector<Failure> *failed) {
    std::vector<std::string> staged;
    // The batch state is cleared before any work, so every return below leaves the batch ended,
    // and the loops run over the local list.
    staged.swap(m_staged);
    m_staged_set.clear();
    m_in_batch = false;
    if (staged.empty())
        return true;

    // The new contents must be on the disk before any rename can be.
    if (m_batch_sync == BATCH_SYNC_FILESYSTEM && !fs::SyncFileSystem(fs::DirName(staged.front()))) {
        fail("syncfs " + quoted(fs::DirName(staged.front())));
        // No rename has happened yet, so every file still has its old content and each staged path
        // is reported with the same syncfs error.
        for (const std::string &path : staged) {
            fs::RemoveFile(tempPath(path));
            if (failed != nullptr)
                failed->push_back(Failure{path, m_last_error});
        }
        return false;
    }
    bool ok = true;
    // A set, so that many blocks renamed in one sector directory cost one directory flush. Only
    // directories with a successful rename get in.
    std::set<std::string> dirs;
    for (const std::string &path : staged) {
        if (fs::Rename(tempPath(path), path)) {
            afterStep();
            dirs.insert(fs::DirName(path));
        } else {
            fail("rename " + quoted(tempPath(path)) + " to " + quoted(path));
            // The other files go on being renamed; this one keeps its old content and loses its
            // temporary file.
            fs::RemoveFile(tempPath(path));
            if (failed != nullptr)
                failed->push_back(Failure{path, m_last_error});
            ok = false;
        }
    }
    // A failed flush after the renames leaves each file old or new; the next pass writes what changed again.
    if (m_batch_sync == BATCH_SYNC_FILESYSTEM) {
        // One directory is enough to name the file system to syncfs. The set is empty when every
        // rename failed, and then there is nothing to flush.
        if (!dirs.empty() && !fs::SyncFileSystem(*dirs.begin()))
            fail("syncfs " + quoted(*dirs.begin()));
    } else {
        for (const std::string &dir : dirs)
            if (!fs::SyncDir(dir))
                fail("fsync " + quoted(dir));
    }
    return ok;
}

void DiskMapFiles::abortBatch() {
    for (const std::string &path : m_staged)
        fs::RemoveFile(tempPath(path));
    m_staged.clear();
    m_staged_set.clear();
    m_in_batch = false;
}

/*
    MemoryMapFiles
*/

bool MemoryMapFiles::createDir(const std::string &path) {
    // A name is either a file or a directory, never both. Making an existing directory again
    // succeeds, since the set ignores duplicates.
    if (m_files.count(path)) {
        m_last_error = "mkdir \"" + path + "\": " + strerror(ENOTDIR);
        return false;
    }
    m_dirs.insert(path);
    return true;
}

bool MemoryMapFiles::pathExists(const std::string &path) {
    return m_dirs.count(path) || m_files.count(path);
}

std::vector<fs::DirListNode> MemoryMapFiles::getDirListing(const std::string &path) {
    std::vector<fs::DirListNode> listing;
    if (!m_dirs.count(path))
        return listing;
    // Only direct children count: what follows the prefix may hold no further slash. For
    // "map/sectors", the entry "map/sectors/ffff0002" is listed as "ffff0002", but
    // "map/sectors/ffff0002/fffd" is not.
    std::string prefix = path + "/";
    // Maps each name to whether it is a directory; the map's ordering also sorts the listing.
    std::map<std::string, bool> entries;
    for (const std::string &d : m_dirs)
        if (d.compare(0, prefix.size(), prefix) == 0 && d.find('/', prefix.size()) == std::string::npos)
            entries[d.substr(prefix.size())] = true;
    for (const auto &f : m_files)
        if (f.first.compare(0, prefix.size(), prefix) == 0 &&
            f.first.find('/', prefix.size()) == std::string::npos)
            entries[f.first.substr(prefix.size())] = false;
    for (const auto &e : entries)
        if (!e.first.empty() && e.first[0] != '.')
            listing.push_back(fs::DirListNode{e.first, e.second});
    return listing;
}

std::unique_ptr<std::istream> MemoryMapFiles::openRead(const std::string &path) {
    auto i = m_files.find(path);
    if (i == m_files.end()) {
        m_last_error = "open \"" + path + "\": " + strerror(ENOENT);
        return nullptr;
    }
    // The stream holds its own copy of the content, so a later replaceFile or commitBatch does not
    // disturb a reader.
    return std::unique_ptr<std::istream>(new std::istringstream(i->second, std::ios_base::binary));
}

bool MemoryMapFiles::replaceFile(const std::string &path, const std::string &data) {
    // Checked at staging time too, so that commitBatch has nothing left that it must refuse.
    if (!m_dirs.count(fs::DirName(path)) || m_dirs.count(path)) {
        m_last_error = "write \"" + path + "\": " + strerror(m_dirs.count(path) ? EISDIR : ENOENT);
        return false;
    }
    if (m_in_batch)
        m_staged[path] = data;
    else
        m_files[path] = data;
    return true;
}

bool MemoryMapFiles::moveFile(const std::string &from, const std::string &to) {
    auto i = m_files.find(from);
    if (i == m_files.end() || pathExists(to) || !m_dirs.count(fs::DirName(to))) {
        // The reasons are tested in the order of the condition above: a missing source, then a
        // taken target, and what remains is a missing target directory.
        m_last_error = "rename \"" + from + "\" to \"" + to + "\": " +
                       strerror(i == m_files.end() ? ENOENT
                                : pathExists(to)   ? EEXIST
                                                   : ENOENT);
        return false;
    }
    // Inserting into a std::map leaves iterators valid, so i still points at the source here.
    m_files[to] = i->second;
    m_files.erase(from);
    return true;
}

void MemoryMapFiles::beginBatch() {
    m_in_batch = true;
    m_staged.clear();
}

bool MemoryMapFiles::commitBatch(std::vector<Failure> *) {
    for (auto &f : m_staged)
        m_files[f.first] = f.second;
    m_staged.clear();
    m_in_batch = false;
    return true;
}

void MemoryMapFiles::abortBatch() {
    m_staged.clear();
    m_in_batch = false;
}
