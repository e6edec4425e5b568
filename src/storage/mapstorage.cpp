// ServerMap construction, destruction, and the saving and loading of the map directory:
//
//   <savedir>/master_heightmap              the master heightmap
//   <savedir>/sectors/XXXXZZZZ/heightmap    a sector's metadata ("%.4x%.4x" of its 16-bit X and Z)
//   <savedir>/sectors/XXXXZZZZ/YYYY         a block ("%.4x" of its 16-bit Y): u8 version, the block data,
//                                           from version 9 on the block's object list
//
// Every file goes through the map's MapFiles backend, which replaces files atomically; a save pass is one
// batch of writes, and a file of it that fails stays changed for the next pass while the rest is stored.
// Nothing stored is ever destroyed: a file that cannot be read is kept aside (keepaside.h) before anything
// could be written in its place.
#include <cstdio>
#include <list>
#include <memory>
#include <sstream>
#include <vector>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/logthrottle.h"
#include "common/utility.h"
#include "storage/keepaside.h"
#include "storage/mapfiles.h"
#include "world/map.h"

namespace {

// A FileNotGoodException (or, for directories, a BaseException) whose text also names the path and the
// system error.
template <class Base> class DetailedError : public Base {
public:
    explicit DetailedError(const std::string &text) : Base(""), m_text(text) { this->m_s = m_text.c_str(); }
    DetailedError(const DetailedError &other) : Base(""), m_text(other.m_text) { this->m_s = m_text.c_str(); }
    DetailedError &operator=(const DetailedError &) = delete;

private:
    std::string m_text;
};

} // namespace

/*
    Construction and destruction
*/

ServerMap::ServerMap(std::string savedir, HMParams hmp, MapParams mp)
    : ServerMap(savedir, hmp, mp, new DiskMapFiles()) {}

ServerMap::ServerMap(std::string savedir, HMParams hmp, MapParams mp, MapFiles *files)
    : Map(dout_server), m_heightmap(nullptr), m_savedir(savedir), m_map_saving_enabled(false),
      m_files(files) {
    ASSERT(files != nullptr);
    try {
        construct(hmp, mp);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        delete m_heightmap;
        delete m_files;
        throw;
    }
}

void ServerMap::construct(HMParams hmp, MapParams mp) {
    try {
        if (m_files->pathExists(m_savedir)) {
            // Empty directories and temporary files are what a first save leaves when it is stopped
            // before its first rename: such a directory holds no map yet.
            if (holdsMapFiles()) {
                loadMasterHeightmap();
                if (!loadSectorFull(v2s16(0, 0))) {
                    // Nothing of sector (0,0) is stored (a first save stopped after the master heightmap):
                    // generating it overwrites nothing.
                    dstream << getTimestamp() << ": Server: Sector (0,0) is not stored in " << m_savedir
                            << ", generating it." << std::endl;
                    emergeSector(v2s16(0, 0));
                }
                dstream << getTimestamp()
                        << ": Server: Successfully loaded master heightmap and sector (0,0) from "
                        << m_savedir << ", assuming valid save directory." << std::endl;
                m_map_saving_enabled = true;
                return;
            }
            dstream << getTimestamp() << ": Server: Empty save directory is valid." << std::endl;
            m_map_saving_enabled = true;
        } else {
            m_map_saving_enabled = true;
        }
    } catch (std::exception &e) {
        dstream << getTimestamp() << ": Server: Failed to load map from " << m_savedir
                << ", exception: " << e.what() << std::endl;
        dstream << getTimestamp() << ": Please remove the map or fix it." << std::endl;
        dstream << getTimestamp() << ": WARNING: Map saving will be disabled." << std::endl;
        m_map_saving_enabled = false;
        // The new map starts from nothing: drop whatever the failed load left behind.
        delete m_heightmap;
        m_heightmap = nullptr;
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        for (auto &i : m_sectors)
            delete i.second;
        m_sectors.clear();
        m_sector_cache = nullptr;
    }

    dstream << getTimestamp() << ": Initializing new map." << std::endl;
    // The generator texts and the block size come from the configuration: check them before use.
    std::unique_ptr<ValueGenerator> randmax(ValueGenerator::deSerialize(hmp.randmax));
    std::unique_ptr<ValueGenerator> randfactor(ValueGenerator::deSerialize(hmp.randfactor));
    std::unique_ptr<ValueGenerator> base(ValueGenerator::deSerialize(hmp.base));
    if (!UnlimitedHeightmap::isValidBlocksize(hmp.blocksize))
        throw BaseException("Invalid heightmap blocksize");
    m_heightmap =
        new UnlimitedHeightmap(hmp.blocksize, randmax.release(), randfactor.release(), base.release());
    m_params = mp;
    emergeSector(v2s16(0, 0));
    save(false);
}

bool ServerMap::holdsMapFiles() {
    for (const fs::DirListNode &node : m_files->getDirListing(m_savedir)) {
        if (!node.dir || node.name != "sectors")
            return true;
        for (const fs::DirListNode &sector : m_files->getDirListing(m_savedir + "/sectors"))
            if (!sector.dir || !m_files->getDirListing(m_savedir + "/sectors/" + sector.name).empty())
                return true;
    }
    return false;
}

ServerMap::~ServerMap() {
    saveAtShutdown();
    delete m_heightmap;
    delete m_files;
}

bool ServerMap::saveAtShutdown() {
    if (m_shutdown_saved)
        return m_shutdown_save_ok;
    m_shutdown_saved = true;
    try {
        if (m_map_saving_enabled) {
            save(true);
            if (m_unsaved_files == 0) {
                dstream << getTimestamp() << ": Server: saved map to " << m_savedir << std::endl;
                m_shutdown_save_ok = true;
            } else {
                dstream << getTimestamp() << ": Server: Failed to save map to " << m_savedir
                        << ", exception: " << m_unsaved_files << " files could not be written" << std::endl;
            }
        } else {
            dstream << getTimestamp() << ": Server: map not saved" << std::endl;
            m_shutdown_save_ok = true;
        }
    } catch (std::exception &e) {
        dstream << getTimestamp() << ": Server: Failed to save map to " << m_savedir
                << ", exception: " << e.what() << std::endl;
    }
    return m_shutdown_save_ok;
}

void ServerMap::setFiles(MapFiles *files) {
    ASSERT(files != nullptr);
    if (files == m_files)
        return;
    delete m_files;
    m_files = files;
}

/*
    Directories (the names are in mapnames.cpp)
*/

void ServerMap::createDir(std::string path) {
    if (!m_files->createDir(path)) {
        m_dout << getTimestamp() << ": ServerMap: Failed to create directory \"" << path << "\"" << std::endl;
        throw DetailedError<BaseException>("ServerMap failed to create directory: " + m_files->lastError());
    }
}

std::string ServerMap::getSectorDir(v2s16 p2d) {
    return m_savedir + "/sectors/" + getSectorSubDir(p2d);
}

/*
    Saving
*/

namespace {

// The most storage error lines one save pass writes; the rest are counted in one closing line.
const u32 SAVE_ERROR_LINES = 10;

std::string blockFileName(s16 y) {
    char cc[5];
    snprintf(cc, sizeof(cc), "%.4x", (unsigned)(u16)y);
    return cc;
}

// The error lines of one save pass, bounded.
class SaveErrors {
public:
    u32 count() const { return m_count; }
    void add(const std::string &what) {
        if (m_count++ < SAVE_ERROR_LINES)
            dstream << getTimestamp() << ": ERROR: ServerMap: " << what << "; kept for the next save"
                    << std::endl;
    }
    ~SaveErrors() {
        if (m_count > SAVE_ERROR_LINES)
            dstream << getTimestamp() << ": ERROR: ServerMap: " << m_count - SAVE_ERROR_LINES
                    << " more files not saved in this pass" << std::endl;
    }

private:
    u32 m_count = 0;
};

} // namespace

void ServerMap::save(bool only_changed) {
    DSTACK("virtual void ServerMap::save(bool)");
    if (!m_map_saving_enabled) {
        dstream << getTimestamp() << ": WARNING: Not saving map, saving disabled." << std::endl;
        return;
    }
    if (!only_changed)
        dstream << getTimestamp() << ": ServerMap: Saving whole map, this can take time." << std::endl;

    // What this pass staged, by path: a file that does not reach the disk is marked changed again.
    struct Staged {
        ServerMapSector *sector; // metadata, or
        MapBlock *block;         // a block
    };
    std::map<std::string, Staged> staged;
    SaveErrors errors;

    // The sectors are listed under m_sector_mutex and written without it: writing a block serializes its
    // object list under the list's mutex, and object stepping takes m_sector_mutex (through node look-ups)
    // while it holds that mutex, so the two must never nest the other way round. Nothing can unload a sector
    // meanwhile: unloading and saving both run under the server's world mutex.
    std::vector<MapSector *> sectors;
    {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        for (auto &i : m_sectors)
            sectors.push_back(i.second);
    }
    // The files are put in place in the order staged: the master heightmap first (a directory with sectors
    // but without it is refused at start), then each sector's metadata before its blocks.
    m_files->beginBatch();
    try {
        try {
            saveMasterHeightmap();
        } catch (std::exception &e) {
            // Without a stored master heightmap the sectors would make a directory that is refused at
            // start: nothing is written, and the caller hears of it (a new map on an unusable directory
            // ends the start-up).
            if (!m_files->pathExists(m_savedir + "/master_heightmap"))
                throw;
            errors.add(e.what());
        }
        for (MapSector *sector : sectors) {
            ASSERT(sector->getId() == 0);
            ServerMapSector *ssector = static_cast<ServerMapSector *>(sector);
            if (ssector->m_differs_from_disk || !only_changed) {
                try {
                    saveSectorMeta(ssector);
                    staged[getSectorDir(sector->getPos()) + "/heightmap"] = Staged{ssector, nullptr};
                } catch (std::exception &e) {
                    errors.add(e.what());
                }
            }
            std::list<MapBlock *> blocks;
            sector->getBlocks(blocks);
            for (MapBlock *block : blocks) {
                // A dummy block is a placeholder and never written.
                if (block->isDummy() || (only_changed && !block->getChangedFlag()))
                    continue;
                try {
                    saveBlock(block);
                    staged[getSectorDir(sector->getPos()) + "/" + blockFileName(block->getPos().Y)] =
                        Staged{nullptr, block};
                } catch (std::exception &e) {
                    errors.add(e.what());
                }
            }
        }
        std::vector<MapFiles::Failure> failed;
        m_files->commitBatch(&failed);
        for (const MapFiles::Failure &f : failed) {
            auto i = staged.find(f.path);
            if (i != staged.end()) {
                if (i->second.sector != nullptr)
                    i->second.sector->m_differs_from_disk = true;
                else
                    i->second.block->setChangedFlag();
                staged.erase(i);
            }
            errors.add("Cannot replace \"" + f.path + "\": " + f.error);
        }
    } catch (...) {
        if (m_files->inBatch())
            m_files->abortBatch();
        for (auto &i : staged) {
            if (i.second.sector != nullptr)
                i.second.sector->m_differs_from_disk = true;
            else
                i.second.block->setChangedFlag();
        }
        throw;
    }

    m_unsaved_files = errors.count();
    u32 sector_meta_count = 0;
    u32 block_count = 0;
    for (auto &i : staged)
        (i.second.sector != nullptr ? sector_meta_count : block_count)++;
    if (!only_changed || sector_meta_count != 0 || block_count != 0)
        dstream << getTimestamp() << ": ServerMap: Written: " << sector_meta_count
                << " sector metadata files, " << block_count << " block files" << std::endl;
}

bool ServerMap::holdsUnsavedChanges(MapSector *sector) {
    // A map that is never saved has nothing to keep.
    if (!m_map_saving_enabled)
        return false;
    if (static_cast<ServerMapSector *>(sector)->m_differs_from_disk)
        return true;
    std::list<MapBlock *> blocks;
    sector->getBlocks(blocks);
    for (MapBlock *block : blocks)
        if (!block->isDummy() && block->getChangedFlag())
            return true;
    return false;
}

void ServerMap::replaceMapFile(const std::string &path, const std::string &data, const char *what) {
    if (m_damaged_in_place.count(path))
        throw DetailedError<FileNotGoodException>(std::string(what) + ": \"" + path +
                                                  "\" holds damaged data that could not be kept aside");
    if (!m_files->replaceFile(path, data))
        throw DetailedError<FileNotGoodException>(std::string(what) + ": " + m_files->lastError());
}

void ServerMap::saveMasterHeightmap() {
    DSTACK("void ServerMap::saveMasterHeightmap()");
    createDir(m_savedir);
    std::ostringstream os(std::ios_base::binary);
    m_heightmap->serialize(os, SER_FMT_VER_HIGHEST);
    replaceMapFile(m_savedir + "/master_heightmap", os.str(), "Cannot open master heightmap");
}

void ServerMap::saveSectorMeta(ServerMapSector *sector) {
    DSTACK("void ServerMap::saveSectorMeta(ServerMapSector*)");
    v2s16 pos = sector->getPos();
    createDir(m_savedir);
    createDir(m_savedir + "/sectors");
    createDir(getSectorDir(pos));
    std::ostringstream os(std::ios_base::binary);
    sector->serialize(os, SER_FMT_VER_HIGHEST);
    replaceMapFile(getSectorDir(pos) + "/heightmap", os.str(), "Cannot open sector heightmap");
    sector->m_differs_from_disk = false;
}

void ServerMap::saveBlock(MapBlock *block) {
    DSTACK("void ServerMap::saveBlock(MapBlock*)");
    if (block->isDummy())
        return;
    v3s16 p3d = block->getPos();
    v2s16 p2d(p3d.X, p3d.Z);
    createDir(m_savedir);
    createDir(m_savedir + "/sectors");
    createDir(getSectorDir(p2d));

    u8 version = SER_FMT_VER_HIGHEST;
    std::ostringstream os(std::ios_base::binary);
    writeU8(os, version);
    block->serialize(os, version);
    block->m_objects.serialize(os, version);

    replaceMapFile(getSectorDir(p2d) + "/" + blockFileName(p3d.Y), os.str(), "Cannot open block data");
    block->resetChangedFlag();
}

/*
    Loading
*/

void ServerMap::loadMasterHeightmap() {
    DSTACK("void ServerMap::loadMasterHeightmap()");
    std::unique_ptr<std::istream> is = m_files->openRead(m_savedir + "/master_heightmap");
    if (!is)
        throw DetailedError<FileNotGoodException>("Cannot open master heightmap: " + m_files->lastError());
    // Read the new one before the old one goes, so that a broken file leaves the map as it was.
    UnlimitedHeightmap *heightmap = UnlimitedHeightmap::deSerialize(*is);
    delete m_heightmap;
    m_heightmap = heightmap;
}

MapSector *ServerMap::loadSectorMeta(std::string dirname) {
    DSTACK("MapSector* ServerMap::loadSectorMeta(std::string)");
    v2s16 p2d = getSectorPos(dirname);
    std::unique_ptr<std::istream> is = m_files->openRead(m_savedir + "/sectors/" + dirname + "/heightmap");
    if (!is)
        return nullptr; // most sectors asked for are not stored yet: no exception for that
    ServerMapSector *sector = ServerMapSector::deSerialize(*is, this, p2d, &m_heightmap_wrapper, m_sectors);
    sector->m_differs_from_disk = false;
    return sector;
}

bool ServerMap::loadSectorFull(v2s16 p2d) {
    DSTACK("bool ServerMap::loadSectorFull(v2s16)");
    std::string sectorsubdir = getSectorSubDir(p2d);
    std::string sectordir = m_savedir + "/sectors/" + sectorsubdir;
    std::string metapath = sectordir + "/heightmap";

    // m_sector_mutex guards only the insertion of the sector: its blocks are read without it, since reading a
    // block fills its object list under the list's mutex, which object stepping takes before m_sector_mutex.
    // Loading runs under the server's world mutex, so nothing else uses the new sector meanwhile.
    MapSector *sector = nullptr;
    std::string problem; // why the stored metadata is not used
    try {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        sector = loadSectorMeta(sectorsubdir);
    } catch (InvalidFilenameException &) {
        return false;
    } catch (FileNotGoodException &) {
        // Read like a file that could not be opened, below.
    } catch (std::exception &e) {
        problem = "WARNING: Invalid sector metadata on disk (" + std::string(e.what()) + ") in \"" +
                  metapath + "\"" + keepDamaged(metapath);
    }
    if (sector == nullptr && problem.empty()) {
        // Not stored, or stored and unreadable: the latter must not be replaced by new metadata.
        bool exists = !m_files->unreachable() && m_files->pathExists(metapath);
        throwIfUnreachable(p2d, nullptr);
        if (exists) {
            problem = "WARNING: Cannot read sector metadata (" + m_files->lastError() + ")";
            m_damaged_in_place.insert(metapath);
        }
    }

    // Names beginning with "." (temporary files of an interrupted save, kept damaged files) are not listed;
    // the metadata file and other names that are not block names are skipped by loadBlock.
    std::vector<fs::DirListNode> list = m_files->getDirListing(sectordir);
    throwIfUnreachable(p2d, sector);
    if (sector == nullptr) {
        bool has_blocks = false;
        for (const fs::DirListNode &node : list) {
            try {
                if (!node.dir && (getBlockPos(sectorsubdir, node.name), true))
                    has_blocks = true;
            } catch (InvalidFilenameException &) {
            }
        }
        if (problem.empty()) {
            if (!has_blocks)
                return false; // nothing of the sector is stored
            problem = "WARNING: No sector metadata in \"" + sectordir + "\"";
        }
        // Never generate over stored blocks: new metadata, the blocks as they are.
        ServerMapSector *fresh = newSectorMeta(p2d);
        dstream << getTimestamp() << ": " << problem
                << (fresh != nullptr
                        ? "; the sector gets new metadata, its stored blocks are loaded as they are."
                        : "; the sector cannot get new metadata here.")
                << std::endl;
        if (fresh == nullptr)
            return false;
        fresh->m_differs_from_disk = true;
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[p2d] = fresh;
        sector = fresh;
    }

    for (const fs::DirListNode &node : list) {
        if (node.dir)
            continue;
        try {
            loadBlock(sectorsubdir, node.name, sector);
        } catch (InvalidFilenameException &) {
        } catch (FileNotGoodException &) {
            throwIfUnreachable(p2d, sector);
            // Stored but unreadable (permissions, an I/O error): the block is made anew in memory, and the
            // file is never replaced.
            std::string path = sectordir + "/" + node.name;
            dstream << "WARNING: Cannot read block file (" << m_files->lastError()
                    << "). Ignoring; it is never written over." << std::endl;
            m_damaged_in_place.insert(path);
        }
    }
    return true;
}

void ServerMap::throwIfUnreachable(v2s16 p2d, MapSector *loaded) {
    if (!m_files->unreachable())
        return;
    std::string error = m_files->lastError();
    if (loaded != nullptr) {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        if (m_sectors.count(p2d)) {
            std::list<v2s16> list{p2d};
            deleteSectors(list, false);
        } else {
            delete loaded;
        }
    }
    if (log_allowed("ServerMap: store unreachable", dstream))
        dstream << getTimestamp() << ": WARNING: Cannot reach the world's store (" << error << "); sector ("
                << p2d.X << "," << p2d.Y << ") is not loaded now, and nothing is generated in its place"
                << std::endl;
    throw InvalidPositionException("the world's store cannot be reached");
}

std::string ServerMap::keepDamaged(const std::string &path) {
    std::string kept = keepAside(*m_files, path);
    if (!kept.empty())
        return ", kept as \"" + kept + "\"";
    m_damaged_in_place.insert(path);
    return ", which could not be kept aside (" + m_files->lastError() + ") and is never written over";
}

void ServerMap::loadBlock(std::string sectordir, std::string blockfile, MapSector *sector) {
    DSTACK("void ServerMap::loadBlock(std::string, std::string, MapSector*)");
    std::string fullpath = m_savedir + "/sectors/" + sectordir + "/" + blockfile;

    // The name first: a file that is no block is skipped whether or not it can be opened.
    v3s16 p3d = getBlockPos(sectordir, blockfile);
    v2s16 p2d(p3d.X, p3d.Z);
    ASSERT(sector->getPos() == p2d);

    std::unique_ptr<std::istream> is = m_files->openRead(fullpath);
    if (!is)
        throw FileNotGoodException("Cannot open block file");

    u8 version = SER_FMT_VER_INVALID;
    {
        char c;
        if (is->get(c))
            version = (u8)c;
    }

    // The block already in the sector at that Y, or a new one that goes in once its data has been read.
    MapBlock *block;
    bool created_new = false;
    try {
        block = sector->getBlockNoCreate(p3d.Y);
    } catch (InvalidPositionException &) {
        block = sector->createBlankBlockNoInsert(p3d.Y);
        created_new = true;
    }

    try {
        if (!ser_ver_supported(version))
            throw VersionMismatchException("ERROR: MapBlock format not supported");
        block->deSerialize(*is, version);
        if (version >= 9) {
            block->m_objects.update(*is, version, nullptr, 0);
            block->setChangedFlag();
        }
        if (created_new) {
            sector->insertBlock(block);
            created_new = false;
        }
        block->resetChangedFlag();
        // An older format is written again at once in the current one; when that fails, the block stays
        // changed and the next save writes it.
        if (version <= 10) {
            try {
                saveBlock(block);
            } catch (BaseException &e) {
                block->setChangedFlag();
                dstream << getTimestamp() << ": ERROR: ServerMap: " << e.what() << "; kept for the next save"
                        << std::endl;
            }
        }
    } catch (SerializationError &e) {
        if (created_new)
            delete block;
        is.reset();
        std::string kept = keepDamaged(fullpath);
        if (log_allowed("WARNING: Invalid block data on disk (SerializationError)", dstream))
            dstream << "WARNING: Invalid block data on disk (SerializationError): " << e.what() << " in \""
                    << fullpath << "\"" << kept << ". Ignoring." << std::endl;
    } catch (VersionMismatchException &) {
        if (created_new)
            delete block;
        is.reset();
        std::string kept = keepDamaged(fullpath);
        if (log_allowed("WARNING: Invalid block data on disk (VersionMismatchException)", dstream))
            dstream << "WARNING: Invalid block data on disk (VersionMismatchException): unsupported version "
                    << (int)version << " in \"" << fullpath << "\"" << kept << ". Ignoring." << std::endl;
    }
}
