/*
 * Wraps POSIX file calls so that callers get a plain result and, on failure, the cause in errno. A
 * replacement that survives a power cut takes several of them in order: WriteFile with sync to a
 * temporary name, Rename onto the target, then SyncDir on the target's DirName, because the rename
 * itself lives in the directory.
 */
#include "storage/filesys.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs {

bool CreateDir(std::string path) {
    if (mkdir(path.c_str(), 0775) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // Something exists there: only a directory will do.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    // errno may still be EEXIST here, which would hide that the name is taken by something other
    // than a directory.
    errno = ENOTDIR;
    return false;
}

bool PathExists(std::string path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<DirListNode> GetDirListing(std::string path) {
    std::vector<DirListNode> listing;
    DIR *dp = opendir(path.c_str());
    if (dp == nullptr)
        return listing;
    while (struct dirent *dirp = readdir(dp)) {
        if (dirp->d_name[0] == '.')
            continue;
        DirListNode node;
        node.name = dirp->d_name;
        // Some file systems do not fill in d_type, so the entry is looked up by its full path; if
        // that fails it is listed as not a directory.
        if (dirp->d_type == DT_UNKNOWN) {
            struct stat st;
            node.dir = stat((path + "/" + node.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        } else {
            node.dir = dirp->d_type == DT_DIR;
        }
        listing.push_back(node);
    }
    closedir(dp);
    return listing;
}

bool WriteFile(const std::string &path, const std::string &data, bool sync, std::string *operation) {
    const char *failed = nullptr;
    int error = 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        if (operation != nullptr)
            *operation = "open";
        return false;
    }
    const char *p = data.data();
    size_t left = data.size();
    // write may take less than it was given: if 4096 of 10000 bytes go out, the next round starts
    // 4096 further on with 5904 left. Empty data skips the loop and leaves an empty file.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = "write";
            // A return of 0 sets no errno, so ENOSPC is reported in its place.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    if (failed == nullptr && sync && fsync(fd) != 0) {
        failed = "fsync";
        error = errno;
    }
    // The descriptor is closed after a failed step too, but an error from close counts only when
    // nothing failed before it, so the first cause is the one reported.
    if (close(fd) != 0 && failed == nullptr) {
        failed = "close";
        error = errno;
    }
    if (failed == nullptr)
        return true;
    if (operation != nullptr)
        *operation = failed;
    // Restored last, since the close above may have changed errno.
    errno = error;
    return false;
}

bool Rename(const std::string &from, const std::string &to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string &path) {
    int error = errno; // a clean-up keeps the error it follows
    bool ok = unlink(path.c_str()) == 0;
    errno = error;
    return ok;
}

static bool syncPath(const std::string &path, bool whole_fs) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = (whole_fs ? syncfs(fd) : fsync(fd)) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

bool SyncDir(const std::string &path) {
    return syncPath(path, false);
}

bool SyncFileSystem(const std::string &path) {
    return syncPath(path, true);
}

std::string DirName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a" the slash is at 0, and the substr below would return an empty string instead of the
    // root.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace fs
