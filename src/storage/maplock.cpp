/*
 * Takes and gives up the exclusive lock on a map directory, and deletes leftover temporary files
 * beneath one. The lock is a flock tied to an open descriptor, so it lasts as long as that
 * descriptor. acquire() also remembers whether it made the directory, which decides what
 * releaseAndRemoveIfNew() may undo.
 */
#include "storage/maplock.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char MAP_LOCK_FILE[] = ".server.lock";

MapDirLock::~MapDirLock() {
    release();
}

MapDirLock::Result MapDirLock::acquire(const std::string &dir, std::string &error) {
    // A lock this object still holds would conflict with the new descriptor, as flock treats
    // separate opens as rivals even within one process.
    release();
    m_dir = dir;
    m_made_dir = false;
    if (mkdir(dir.c_str(), 0775) == 0) {
        m_made_dir = true;
    } else if (errno != EEXIST) {
        error = "cannot make the directory: " + std::string(strerror(errno));
        return FAILED;
    }
    std::string path = dir + "/" + MAP_LOCK_FILE;
    // Held open for reading only: a file open for writing would keep the file system from being remounted
    // read-only under a running server.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Creating needs a writable open here, so that descriptor is closed and the file reopened for
    // reading. Without O_EXCL, two processes starting together both succeed and flock picks the
    // winner.
    if (fd < 0 && errno == ENOENT) {
        int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (made >= 0) {
            close(made);
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
    }
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return FAILED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may change errno.
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK)
            return IN_USE;
        error = "cannot lock " + path + ": " + strerror(e);
        return FAILED;
    }
    m_fd = fd;
    return LOCKED;
}

void MapDirLock::release() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void MapDirLock::releaseAndRemoveIfNew() {
    if (m_fd >= 0 && m_made_dir) {
        // Done while the lock is still held; rmdir refuses a directory that is not empty, so other
        // files in it survive.
        unlink((m_dir + "/" + MAP_LOCK_FILE).c_str());
        rmdir(m_dir.c_str());
    }
    release();
}

namespace {

bool isTempName(const char *name) {
    size_t n = strlen(name);
    // More than five characters means at least one between "." and ".tmp": ".a.tmp" matches,
    // "..tmp" does not.
    return n > 5 && name[0] == '.' && strcmp(name + n - 4, ".tmp") == 0;
}

void removeTempFilesIn(const std::string &dir, int depth, unsigned &removed, unsigned &failed) {
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr)
        return;
    while (struct dirent *e = readdir(dp)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // lstat describes a symbolic link itself, so a link is neither a regular file nor a
        // directory below and is left alone.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && isTempName(e->d_name)) {
            if (unlink(path.c_str()) == 0)
                removed++;
            else
                failed++;
        } else if (S_ISDIR(st.st_mode) && e->d_name[0] != '.' && depth > 1) {
            // Depth counts the levels left including this one: starting at 3, the search covers
            // dir, its subdirectories and theirs, then stops.
            removeTempFilesIn(path, depth - 1, removed, failed);
        }
    }
    closedir(dp);
}

} // namespace

unsigned removeStrayTempFiles(const std::string &dir, unsigned &failed) {
    unsigned removed = 0;
    // Zeroed here because the recursive search only adds to both counters.
    failed = 0;
    removeTempFilesIn(dir, MAP_TEMP_SEARCH_DEPTH, removed, failed);
    return removed;
}
