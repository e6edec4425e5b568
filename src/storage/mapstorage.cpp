// ServerMap construction, destruction, and the saving and loading of the map directory:
//
//   <savedir>/master_heightmap              the master heightmap
//   <savedir>/sectors/XXXXZZZZ/heightmap    a sector's metadata ("%.4x%.4x" of its 16-bit X and Z)
//   <savedir>/sectors/XXXXZZZZ/YYYY         a block ("%.4x" of its 16-bit Y): u8 version, the block data,
//                                           from version 9 on the block's object list
//
// Every file goes through the map's MapFiles backend, which replaces files atomically; a save pass is one
// batch of writes whose changed flags are set again when the batch fails.
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "storage/mapfiles.h"
#include "world/map.h"

/*
    Construction and destruction
*/

ServerMap::ServerMap(std::string savedir, HMParams hmp, MapParams mp)
    : Map(dout_server), m_heightmap(nullptr), m_savedir(savedir), m_map_saving_enabled(false),
      m_files(new DiskMapFiles()) {
    try {
        try {
            if (m_files->pathExists(m_savedir)) {
                if (!m_files->getDirListing(m_savedir).empty()) {
                    loadMasterHeightmap();
                    if (!loadSectorFull(v2s16(0, 0)))
                        throw LoadError("Failed to load sector (0,0)");
                    dstream << getTimestamp()
                            << ": Server: Successfully loaded master heightmap and sector (0,0) from "
                            << savedir << ", assuming valid save directory." << std::endl;
                    m_map_saving_enabled = true;
                    return;
                }
                dstream << getTimestamp() << ": Server: Empty save directory is valid." << std::endl;
                m_map_saving_enabled = true;
            } else {
                m_map_saving_enabled = true;
            }
        } catch (std::exception &e) {
            dstream << getTimestamp() << ": Server: Failed to load map from " << savedir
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
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        delete m_heightmap;
        delete m_files;
        throw;
    }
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
            dstream << getTimestamp() << ": Server: saved map to " << m_savedir << std::endl;
        } else {
            dstream << getTimestamp() << ": Server: map not saved" << std::endl;
        }
        m_shutdown_save_ok = true;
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
        throw BaseException("ServerMap failed to create directory");
    }
}

std::string ServerMap::getSectorDir(v2s16 p2d) {
    return m_savedir + "/sectors/" + getSectorSubDir(p2d);
}

/*
    Saving
*/

void ServerMap::save(bool only_changed) {
    DSTACK("virtual void ServerMap::save(bool)");
    if (!m_map_saving_enabled) {
        dstream << getTimestamp() << ": WARNING: Not saving map, saving disabled." << std::endl;
        return;
    }
    if (!only_changed)
        dstream << getTimestamp() << ": ServerMap: Saving whole map, this can take time." << std::endl;

    u32 sector_meta_count = 0;
    u32 block_count = 0;
    // What this pass wrote: its flags are set again when the batch does not reach the disk.
    std::vector<ServerMapSector *> saved_sectors;
    std::vector<MapBlock *> saved_blocks;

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
    m_files->beginBatch();
    try {
        saveMasterHeightmap();
        for (MapSector *sector : sectors) {
            ASSERT(sector->getId() == 0);
            ServerMapSector *ssector = static_cast<ServerMapSector *>(sector);
            if (ssector->m_differs_from_disk || !only_changed) {
                saveSectorMeta(ssector);
                saved_sectors.push_back(ssector);
                sector_meta_count++;
            }
            std::list<MapBlock *> blocks;
            sector->getBlocks(blocks);
            for (MapBlock *block : blocks) {
                if (!only_changed || block->getChangedFlag()) {
                    saveBlock(block);
                    if (!block->isDummy())
                        saved_blocks.push_back(block);
                    block_count++;
                }
            }
        }
        if (!m_files->commitBatch())
            throw FileNotGoodException("Cannot replace map files");
    } catch (...) {
        if (m_files->inBatch())
            m_files->abortBatch();
        for (ServerMapSector *sector : saved_sectors)
            sector->m_differs_from_disk = true;
        for (MapBlock *block : saved_blocks)
            block->setChangedFlag();
        throw;
    }

    if (!only_changed || sector_meta_count != 0 || block_count != 0)
        dstream << getTimestamp() << ": ServerMap: Written: " << sector_meta_count
                << " sector metadata files, " << block_count << " block files" << std::endl;
}

void ServerMap::saveMasterHeightmap() {
    DSTACK("void ServerMap::saveMasterHeightmap()");
    createDir(m_savedir);
    std::ostringstream os(std::ios_base::binary);
    m_heightmap->serialize(os, SER_FMT_VER_HIGHEST);
    if (!m_files->replaceFile(m_savedir + "/master_heightmap", os.str()))
        throw FileNotGoodException("Cannot open master heightmap");
}

void ServerMap::saveSectorMeta(ServerMapSector *sector) {
    DSTACK("void ServerMap::saveSectorMeta(ServerMapSector*)");
    v2s16 pos = sector->getPos();
    createDir(m_savedir);
    createDir(m_savedir + "/sectors");
    createDir(getSectorDir(pos));
    std::ostringstream os(std::ios_base::binary);
    sector->serialize(os, SER_FMT_VER_HIGHEST);
    if (!m_files->replaceFile(getSectorDir(pos) + "/heightmap", os.str()))
        throw FileNotGoodException("Cannot open sector heightmap");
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

    char cc[5];
    snprintf(cc, sizeof(cc), "%.4x", (unsigned)(u16)p3d.Y);
    if (!m_files->replaceFile(getSectorDir(p2d) + "/" + cc, os.str()))
        throw FileNotGoodException("Cannot open block data");
    block->resetChangedFlag();
}

/*
    Loading
*/

void ServerMap::loadMasterHeightmap() {
    DSTACK("void ServerMap::loadMasterHeightmap()");
    std::unique_ptr<std::istream> is = m_files->openRead(m_savedir + "/master_heightmap");
    if (!is)
        throw FileNotGoodException("Cannot open master heightmap");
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
        throw FileNotGoodException("Cannot open sector heightmap");
    ServerMapSector *sector = ServerMapSector::deSerialize(*is, this, p2d, &m_heightmap_wrapper, m_sectors);
    sector->m_differs_from_disk = false;
    return sector;
}

bool ServerMap::loadSectorFull(v2s16 p2d) {
    DSTACK("bool ServerMap::loadSectorFull(v2s16)");
    std::string sectorsubdir = getSectorSubDir(p2d);

    // m_sector_mutex guards only the insertion of the sector: its blocks are read without it, since reading a
    // block fills its object list under the list's mutex, which object stepping takes before m_sector_mutex.
    // Loading runs under the server's world mutex, so nothing else uses the new sector meanwhile.
    MapSector *sector;
    try {
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        sector = loadSectorMeta(sectorsubdir);
    } catch (std::exception &) {
        // InvalidFilenameException, FileNotGoodException and broken metadata alike
        return false;
    }

    // Names beginning with "." (temporary files of an interrupted save) are not listed; the metadata file
    // and other names that are not block names are skipped by loadBlock.
    std::vector<fs::DirListNode> list = m_files->getDirListing(m_savedir + "/sectors/" + sectorsubdir);
    for (const fs::DirListNode &node : list) {
        if (node.dir)
            continue;
        try {
            loadBlock(sectorsubdir, node.name, sector);
        } catch (InvalidFilenameException &) {
        }
    }
    return true;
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
        // An older format is written again at once in the current one.
        if (version <= 10)
            saveBlock(block);
        block->resetChangedFlag();
    } catch (SerializationError &) {
        dstream << "WARNING: Invalid block data on disk (SerializationError). Ignoring." << std::endl;
        if (created_new)
            delete block;
    } catch (VersionMismatchException &) {
        dstream << "WARNING: Invalid block data on disk (VersionMismatchException): unsupported version "
                << (int)version << " in \"" << fullpath << "\". Ignoring." << std::endl;
        if (created_new)
            delete block;
    }
}
