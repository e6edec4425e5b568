// The small file-system layer under the map directory: directories, listings and whole-file writes.
// Every function reports failure by its return value (and errno) and never throws.
// Thread safety: the functions share no state; concurrent calls on the same path race as the system does.
#pragma once

#include <string>
#include <vector>

namespace fs {

struct DirListNode {
    std::string name;
    bool dir; // the entry is a directory
};

// Creates one directory level with permissions 0775. True when it was created or already exists.
bool CreateDir(std::string path);
// The path exists (stat succeeds).
bool PathExists(std::string path);
// Every entry of the directory in the order the system reports it, leaving out names that begin with ".";
// empty when the directory cannot be opened.
std::vector<DirListNode> GetDirListing(std::string path);

// Creates or truncates path and writes data to it; with sync, also flushes it to the disk (fsync) before
// closing. False on any failure (the file may then hold part of data); errno then tells why and, when
// operation is not null, it is set to the step that failed ("open", "write", "fsync" or "close").
bool WriteFile(const std::string &path, const std::string &data, bool sync, std::string *operation = nullptr);
// Renames from to to, replacing to atomically when it exists.
bool Rename(const std::string &from, const std::string &to);
// Removes a file; false when it could not be removed (also when it does not exist).
bool RemoveFile(const std::string &path);
// Flushes the directory's entries (created, renamed or removed names) to the disk.
bool SyncDir(const std::string &path);
// Flushes every written file and directory entry of the file system that holds path to the disk.
bool SyncFileSystem(const std::string &path);

// The directory part of path ("." when it has none).
std::string DirName(const std::string &path);
// The last component of path.
std::string BaseName(const std::string &path);

} // namespace fs
