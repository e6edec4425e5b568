// The seam between the server map and the place its files live. The map reads and writes every file of its
// map directory through one MapFiles object: DiskMapFiles is the map directory itself, MemoryMapFiles keeps
// the files in memory (for tests and fuzzing). Paths are the map's own ("<savedir>/sectors/ffff0002/fffd").
//
// Writes replace a file's whole content in one step: after a crash at any moment, each file holds either its
// old content or the new one, never a mix or a truncated copy. A save pass groups its writes in a batch, so
// that the cost of flushing to the disk is paid once per pass instead of once per file.
//
// Every failure is reported by a return value; lastError() then names the operation, the path and the
// system error.
//
// Thread safety: none; the map calls it under its m_sector_mutex or while it is alone.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/filesys.h"

class MapFiles {
public:
    // A file of a batch that could not be put in place, and why.
    struct Failure {
        std::string path;
        std::string error; // as lastError()
    };

    virtual ~MapFiles() = default;

    // As fs::CreateDir, fs::PathExists and fs::GetDirListing.
    virtual bool createDir(const std::string &path) = 0;
    virtual bool pathExists(const std::string &path) = 0;
    virtual std::vector<fs::DirListNode> getDirListing(const std::string &path) = 0;

    // The file opened for binary reading, or null when it cannot be opened. Inside a batch it still shows
    // the content from before the batch.
    virtual std::unique_ptr<std::istream> openRead(const std::string &path) = 0;

    // Replaces the whole content of path (whose directory must exist) with data. Outside a batch the new
    // content is on the disk when this returns true. Inside a batch the new content is staged and takes the
    // file's place at commitBatch. False on failure; the file is then as it was.
    virtual bool replaceFile(const std::string &path, const std::string &data) = 0;

    // Moves the file from to the name to, which must not exist yet (nothing is ever overwritten). False on
    // failure; nothing has moved then.
    virtual bool moveFile(const std::string &from, const std::string &to) = 0;

    // Starts a batch of replaceFile calls (batches do not nest).
    virtual void beginBatch() = 0;
    // Puts the staged files in place, in the order in which they were first staged, and ends the batch.
    // Each file that could not be put in place keeps its old content and is listed in failed (when not
    // null); the others have their new content. True when none failed.
    virtual bool commitBatch(std::vector<Failure> *failed) = 0;
    // Drops every staged file (the files keep their old content) and ends the batch.
    virtual void abortBatch() = 0;
    virtual bool inBatch() const = 0;

    // What the last failed call ran into, e.g. "write \"<path>\": File too large"; "" before any failure.
    virtual std::string lastError() const = 0;
    // The last call could not reach the store at all (a database whose connection is down): a file it did
    // not find or could not read may well be stored. Never for the map directory.
    virtual bool unreachable() const { return false; }
};

// The map directory on the local file system. A file is replaced by writing the new content to a temporary
// file beside it, "." + its name + ".tmp" (names beginning with "." are never listed, so a temporary file
// left by a crash is never taken for map data and is overwritten by the next save of that file), flushing it
// to the disk, and renaming it over the file.
class DiskMapFiles : public MapFiles {
public:
    // How a batch is flushed to the disk before its renames.
    enum BatchSync {
        // Each temporary file is flushed on its own (fsync), each directory once after the renames.
        BATCH_SYNC_EACH_FILE,
        // The file system is flushed once (syncfs) before the renames and once after them.
        BATCH_SYNC_FILESYSTEM,
    };
    explicit DiskMapFiles(BatchSync batch_sync = BATCH_SYNC_FILESYSTEM) : m_batch_sync(batch_sync) {}
    // Drops an unfinished batch.
    ~DiskMapFiles() override;

    bool createDir(const std::string &path) override;
    bool pathExists(const std::string &path) override;
    std::vector<fs::DirListNode> getDirListing(const std::string &path) override;
    std::unique_ptr<std::istream> openRead(const std::string &path) override;
    bool replaceFile(const std::string &path, const std::string &data) override;
    bool moveFile(const std::string &from, const std::string &to) override;
    void beginBatch() override;
    bool commitBatch(std::vector<Failure> *failed) override;
    void abortBatch() override;
    bool inBatch() const override { return m_in_batch; }
    std::string lastError() const override { return m_last_error; }

    // The temporary file used while path is replaced.
    static std::string tempPath(const std::string &path);

protected:
    // Called after each temporary file is written and after each rename of a batch or of replaceFile (a
    // point at which the process may be killed); nothing by default.
    virtual void afterStep() {}

private:
    // Records what failed (errno) and returns false.
    bool fail(const std::string &what);

    BatchSync m_batch_sync;
    bool m_in_batch = false;
    std::vector<std::string> m_staged; // paths whose temporary files are written, in staging order
    std::set<std::string> m_staged_set;
    std::string m_last_error;
};

// Files and directories kept in memory. Listings come in name order.
class MemoryMapFiles : public MapFiles {
public:
    bool createDir(const std::string &path) override;
    bool pathExists(const std::string &path) override;
    std::vector<fs::DirListNode> getDirListing(const std::string &path) override;
    std::unique_ptr<std::istream> openRead(const std::string &path) override;
    bool replaceFile(const std::string &path, const std::string &data) override;
    bool moveFile(const std::string &from, const std::string &to) override;
    void beginBatch() override;
    bool commitBatch(std::vector<Failure> *failed) override;
    void abortBatch() override;
    bool inBatch() const override { return m_in_batch; }
    std::string lastError() const override { return m_last_error; }

    std::map<std::string, std::string> m_files; // path -> content
    std::set<std::string> m_dirs;

private:
    bool m_in_batch = false;
    std::map<std::string, std::string> m_staged;
    std::string m_last_error;
};
