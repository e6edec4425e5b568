// Looking at a map directory from a test: its files with their contents, and the bytes of a block file.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "common/utility.h"
#include "storage/filesys.h"
#include "support/testutil.h"
#include "world/mapblock.h"

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Every file under dir (dot names included) with its content, by path below dir.
inline std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().string().substr(dir.size())] = readFile(e.path().string());
    return files;
}

// Every stored file under dir (not the dot-named temporary and kept-aside ones) with its content.
inline std::map<std::string, std::string> storedFiles(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (auto &f : snapshot(dir))
        if (fs::BaseName(f.first)[0] != '.')
            files.insert(f);
    return files;
}

// The content of the block file of block in the given version.
inline std::string blockFile(MapBlock *block, u8 version) {
    std::ostringstream os(std::ios_base::binary);
    writeU8(os, version);
    block->serialize(os, version);
    if (version >= 9)
        block->m_objects.serialize(os, version);
    return os.str();
}
