#include "storage/mapfiles.h"

#include <fstream>
#include <sstream>

/*
    DiskMapFiles
*/

DiskMapFiles::~DiskMapFiles() {
    if (m_in_batch)
        abortBatch();
}

bool DiskMapFiles::createDir(const std::string &path) {
    return fs::CreateDir(path);
}

bool DiskMapFiles::pathExists(const std::string &path) {
    return fs::PathExists(path);
}

std::vector<fs::DirListNode> DiskMapFiles::getDirListing(const std::string &path) {
    return fs::GetDirListing(path);
}

std::unique_ptr<std::istream> DiskMapFiles::openRead(const std::string &path) {
    std::unique_ptr<std::ifstream> is(new std::ifstream(path, std::ios_base::binary));
    if (!is->good())
        return nullptr;
    return is;
}

std::string DiskMapFiles::tempPath(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "." + path + ".tmp";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

bool DiskMapFiles::replaceFile(const std::string &path, const std::string &data) {
    std::string temp = tempPath(path);
    bool sync_now = !m_in_batch || m_batch_sync == BATCH_SYNC_EACH_FILE;
    if (!fs::WriteFile(temp, data, sync_now)) {
        fs::RemoveFile(temp);
        return false;
    }
    if (m_in_batch) {
        m_staged.insert(path);
        return true;
    }
    if (!fs::Rename(temp, path)) {
        fs::RemoveFile(temp);
        return false;
    }
    return fs::SyncDir(fs::DirName(path));
}

void DiskMapFiles::beginBatch() {
    m_in_batch = true;
    m_staged.clear();
}

bool DiskMapFiles::commitBatch() {
    std::set<std::string> staged;
    staged.swap(m_staged);
    m_in_batch = false;
    if (staged.empty())
        return true;

    // The new contents must be on the disk before any rename can be.
    if (m_batch_sync == BATCH_SYNC_FILESYSTEM && !fs::SyncFileSystem(fs::DirName(*staged.begin()))) {
        for (const std::string &path : staged)
            fs::RemoveFile(tempPath(path));
        return false;
    }
    bool ok = true;
    std::set<std::string> dirs;
    for (const std::string &path : staged) {
        if (fs::Rename(tempPath(path), path)) {
            dirs.insert(fs::DirName(path));
        } else {
            fs::RemoveFile(tempPath(path));
            ok = false;
        }
    }
    if (m_batch_sync == BATCH_SYNC_FILESYSTEM) {
        if (!dirs.empty() && !fs::SyncFileSystem(*dirs.begin()))
            ok = false;
    } else {
        for (const std::string &dir : dirs)
            if (!fs::SyncDir(dir))
                ok = false;
    }
    return ok;
}

void DiskMapFiles::abortBatch() {
    for (const std::string &path : m_staged)
        fs::RemoveFile(tempPath(path));
    m_staged.clear();
    m_in_batch = false;
}

/*
    MemoryMapFiles
*/

bool MemoryMapFiles::createDir(const std::string &path) {
    if (m_files.count(path))
        return false;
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
    std::string prefix = path + "/";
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
    if (i == m_files.end())
        return nullptr;
    return std::unique_ptr<std::istream>(new std::istringstream(i->second, std::ios_base::binary));
}

bool MemoryMapFiles::replaceFile(const std::string &path, const std::string &data) {
    if (!m_dirs.count(fs::DirName(path)) || m_dirs.count(path))
        return false;
    if (m_in_batch)
        m_staged[path] = data;
    else
        m_files[path] = data;
    return true;
}

void MemoryMapFiles::beginBatch() {
    m_in_batch = true;
    m_staged.clear();
}

bool MemoryMapFiles::commitBatch() {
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
