// The whole world as the rest of the server sees it: sectors by 2D position, blocks and nodes by world
// position, ground heights, the ageing and unloading of sectors, and (in world/lighting.cpp) lighting.
// ServerMap, the server's map, adds terrain generation (src/mapgen/) and storage (src/storage/).
//
// Coordinates: a world node position p lies in block getNodeBlockPos(p) (each coordinate divided by 16,
// rounded towards minus infinity) at in-block position p - 16 * block position; the sector of a block is
// its (X, Z).
//
// Ownership: the map owns its sectors (a sector owns its blocks and heightmaps).
// Thread safety: m_sector_mutex guards m_sectors, the sector cache and the sectors' usage timers; it is
// held by getSectorNoGenerate (for the look-up only), timerUpdate, deleteUnusedSectors (throughout),
// ServerMap::save (while it lists the sectors) and sector loading. Node and block access does not hold it
// while it works on a block; threads that change the world are serialised by the server's world mutex.
// Lock order: m_sector_mutex, then the cache lock (waiting mutex, then cache mutex), then a sector's own
// mutex; never the other way round. An object list's mutex comes before m_sector_mutex (stepping objects
// looks up nodes), so nothing takes a list's mutex while holding m_sector_mutex.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "terrain/heightmap.h"
#include "world/mapblock.h"
#include "world/mapsector.h"

// Map::mapType()
#define MAPTYPE_BASE 0
#define MAPTYPE_SERVER 1

// A lock for the sectors' caches. Only the exclusive mode is used: it is held while sectors are deleted.
class CacheLock {
public:
    // Waits until nobody else holds the lock, then holds it exclusively.
    void getExclusive() {
        m_waitmutex.lock();
        m_cachemutex.lock();
        m_waitmutex.unlock();
    }
    void releaseExclusive() { m_cachemutex.unlock(); }

private:
    std::mutex m_cachemutex;
    std::mutex m_waitmutex;
};

class Map : public NodeContainer, public Heightmappish {
public:
    // dout: the map's log stream.
    explicit Map(std::ostream &dout);
    // Deletes every sector (and so every block).
    ~Map() override;
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;

    u16 nodeContainerId() const override { return NODECONTAINER_ID_MAP; }
    virtual s32 mapType() const { return MAPTYPE_BASE; }
    // Deletes the map object itself.
    virtual void drop() { delete this; }

    // The sector at p, loading or generating it as the kind of map does (ServerMap: from disk or by
    // terrain generation). Throws InvalidPositionException where no sector can exist.
    virtual MapSector *emergeSector(v2s16 p) = 0;

    // The sector at p if it is in memory, else throws InvalidPositionException. Resets its usage timer.
    // Never creates anything.
    MapSector *getSectorNoGenerate(v2s16 p);
    // The same, but null for a sector that is not in memory (no exception is raised).
    MapSector *getSectorNoGenerateNoEx(v2s16 p);

    // Blocks by block position. getBlockNoCreate throws InvalidPositionException for a missing sector or
    // block; getBlockNoCreateNoEx returns null instead. Dummy blocks are returned as they are.
    MapBlock *getBlockNoCreate(v3s16 p);
    MapBlock *getBlockNoCreateNoEx(v3s16 p);

    // Nodes by world position. A missing sector or block, or a dummy block, throws InvalidPositionException.
    // setNode marks the block changed and does no lighting (see addNodeAndUpdate).
    bool isValidPosition(v3s16 p) override;
    MapNode getNode(v3s16 p) override;
    void setNode(v3s16 p, MapNode &n) override;

    // The underground flag of p's block; false when the block is missing.
    bool isNodeUnderground(v3s16 p);
    // True when the block at blockpos or one of its six face neighbours has a day-night difference.
    bool dayNightDiffed(v3s16 blockpos);

    // Ground heights by world node (X, Z), through the sector there. getGroundHeight gives
    // GROUND_HEIGHT_UNSET for a missing sector; setGroundHeight throws InvalidPositionException for it.
    // Neither generates anything.
    f32 getGroundHeight(v2s16 p, bool generate = false) override;
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override;
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override;

    // Writes what must be stored; the base map has no storage (broken invariant).
    virtual void save(bool only_changed);
    // The sector holds changes that are still to be stored, so it must not be unloaded. The caller holds
    // m_sector_mutex. The base map stores nothing: false.
    virtual bool holdsUnsavedChanges(MapSector *) { return false; }
    virtual void PrintInfo(std::ostream &out);

    // Adds dtime to every sector's usage timer.
    void timerUpdate(f32 dtime);
    // The sectors and the blocks (dummies included) in memory.
    void countLoaded(u32 &sectors, u32 &blocks);
    // Deletes (or, with only_blocks, empties) every sector whose usage timer is over timeout and that holds
    // no unsaved changes, appending the positions of their blocks to *deleted_blocks when given. Saves
    // nothing. Returns the number of sectors.
    u32 deleteUnusedSectors(f32 timeout, bool only_blocks = false,
                            std::list<v3s16> *deleted_blocks = nullptr);
    // Deletes (or empties) the sectors at the listed positions, which must be loaded. The caller holds
    // m_sector_mutex.
    void deleteSectors(std::list<v2s16> &list, bool only_blocks);

    /*
        Lighting (defined in world/lighting.cpp). Positions are world node positions; every block whose
        nodes change is added to modified_blocks.
    */
    void unspreadLight(LightBank bank, std::map<v3s16, u8> &from_nodes, std::map<v3s16, bool> &light_sources,
                       std::map<v3s16, MapBlock *> &modified_blocks);
    void unLightNeighbors(LightBank bank, v3s16 pos, u8 lightwas, std::map<v3s16, bool> &light_sources,
                          std::map<v3s16, MapBlock *> &modified_blocks);
    void spreadLight(LightBank bank, std::map<v3s16, bool> &from_nodes,
                     std::map<v3s16, MapBlock *> &modified_blocks);
    void lightNeighbors(LightBank bank, v3s16 pos, std::map<v3s16, MapBlock *> &modified_blocks);
    v3s16 getBrightestNeighbour(LightBank bank, v3s16 p);
    s16 propagateSunlight(v3s16 start, std::map<v3s16, MapBlock *> &modified_blocks);
    void updateLighting(LightBank bank, std::map<v3s16, MapBlock *> &a_blocks,
                        std::map<v3s16, MapBlock *> &modified_blocks);
    void updateLighting(std::map<v3s16, MapBlock *> &a_blocks, std::map<v3s16, MapBlock *> &modified_blocks);
    void addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks);
    void removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks);

protected:
    std::ostream &m_dout;

    std::map<v2s16, MapSector *> m_sectors; // owned
    std::mutex m_sector_mutex;              // guards m_sectors, the sector cache, the usage timers

    MapSector *m_sector_cache; // last sector found, or null
    v2s16 m_sector_cache_p;

    // A heightmap aimed at this map: the master of the sectors' heightmaps.
    WrapperHeightmap m_heightmap_wrapper;

    CacheLock m_cache_lock;
};

// The map's ground heights as the map itself gives and takes them, each sector looked up once: for work
// that reads and writes many heights of a few sectors while no sector is added or removed (nor any sector
// heightmap), such as the generation of a sector, which continues the heights of the sectors around it.
// The columns are taken in squares of 8 x 8 (the smallest sector heightmap); the squares met last are
// kept with where their heights lie.
class SectorHeights : public Heightmap {
public:
    explicit SectorHeights(Map &map) : m_map(map) {}
    f32 getGroundHeight(v2s16 p, bool generate = false) override;
    void setGroundHeight(v2s16 p, f32 y, bool generate = false) override;
    bool setGroundHeightNoEx(v2s16 p, f32 y, bool generate = false) override;

private:
    static const int SQUARE_LOG2 = 3;
    static const s16 SQUARE_MASK = (1 << SQUARE_LOG2) - 1;
    static const u32 NO_KEY = 0x80008000; // no square of columns in the s16 range has this key
    struct Square {
        u32 key = NO_KEY;
        enum Kind : u8 {
            NO_SECTOR,      // no sector there: no heights, and writes refused
            NO_HEIGHTS,     // a sector without a heightmap there: no heights, and writes ignored
            DIRECT,         // in one heightmap of a server sector: at heights, rows stride apart
            THROUGH_SECTOR, // anything else: asked from the sector
        } kind = NO_SECTOR;
        f32 *heights = nullptr;
        s32 stride = 0;
        MapSector *sector = nullptr;
    };
    // The square of column p, found the first time it is met (its sector looked up in the map once).
    Square &squareAt(v2s16 p) {
        const s16 sx = (s16)(p.X >> SQUARE_LOG2), sy = (s16)(p.Y >> SQUARE_LOG2);
        const u32 key = (u32)(u16)sx | (u32)(u16)sy << 16;
        Square &square = m_squares[(sx & 3) | (sy & 3) << 2];
        if (square.key != key)
            findSquare(square, key, p);
        return square;
    }
    void findSquare(Square &square, u32 key, v2s16 p);

    Map &m_map;
    std::vector<std::pair<v2s16, MapSector *>> m_found;
    Square m_squares[16]; // by the low two bits of the square's position on each axis
};

// Map generation parameters.
struct MapParams {
    f32 plants_amount = 1.0f;
    f32 ravines_amount = 1.0f;
};

class MapFiles; // storage/mapfiles.h

// The server's map: generates terrain on demand and keeps the world in a map directory. Construction loads
// the directory or initialises a new world; destruction saves. Its members are defined with their subject:
// generation in src/mapgen/, storage (construction and destruction included) in src/storage/.
class ServerMap : public Map {
public:
    // Loads the map directory savedir or initialises a new world from hmp and mp.
    ServerMap(std::string savedir, HMParams hmp, MapParams mp);
    // The same through the file backend files (owned), instead of the map directory on disk.
    ServerMap(std::string savedir, HMParams hmp, MapParams mp, MapFiles *files);
    // Saves what changed (when saving is enabled and saveAtShutdown has not run) and deletes the master
    // heightmap.
    ~ServerMap() override;
    // Saves what changed (when saving is enabled) and logs the outcome; runs once, later calls only give
    // the first outcome. False when saving was enabled and the save failed.
    bool saveAtShutdown();

    s32 mapType() const override { return MAPTYPE_SERVER; }

    // Blocks made by terrain generation since construction (guarded by the server's world mutex).
    u64 m_blocks_generated = 0;

    /*
        Generation
    */
    // The sector at p2d: from memory, from disk, or newly generated (always a ServerMapSector).
    MapSector *emergeSector(v2s16 p) override;
    // The block at p: from memory, a dummy placeholder when only_from_disk, else generated. Adds the blocks
    // it changed and those whose lighting it invalidated to the two maps.
    MapBlock *emergeBlock(v3s16 p, bool only_from_disk, std::map<v3s16, MapBlock *> &changed_blocks,
                          std::map<v3s16, MapBlock *> &lighting_invalidated_blocks);
    // The four master heights at the sector's corners, generated as needed.
    void getSectorCorners(v2s16 p2d, s16 corners[4]);

    /*
        Storage
    */
    // Writes what can be written: a file that fails is logged and stays changed for the next pass, the rest
    // of the pass is stored. When no master heightmap is stored and it cannot be written, nothing is and the
    // error (FileNotGoodException or BaseException) goes to the caller.
    void save(bool only_changed) override;
    // With saving enabled: the sector's metadata or one of its blocks is not stored as it is in memory.
    bool holdsUnsavedChanges(MapSector *sector) override;
    void saveMasterHeightmap();
    void loadMasterHeightmap();
    void saveSectorMeta(ServerMapSector *sector);
    // Null when the metadata file cannot be opened (not stored, or unreadable).
    MapSector *loadSectorMeta(std::string dirname);
    // The sector's metadata and all its blocks. Metadata that cannot be read is kept aside (damaged) and the
    // sector gets new metadata, its stored blocks loaded as they are. False when nothing of the sector is
    // stored (no metadata and no block file).
    bool loadSectorFull(v2s16 p2d);
    void saveBlock(MapBlock *block);
    void loadBlock(std::string sectordir, std::string blockfile, MapSector *sector);
    void createDir(std::string path);
    // The names of the map directory, also for readers that construct no map: the sector directory name
    // ("%.4x%.4x" of X and Z) and its parsers, which take only the names the map writes and throw
    // InvalidFilenameException otherwise.
    static std::string getSectorSubDir(v2s16 p2d);
    std::string getSectorDir(v2s16 p2d);
    static v2s16 getSectorPos(std::string dirname);
    static v3s16 getBlockPos(std::string sectordir, std::string blockfile);
    // Every file of the map directory is read and written through this backend (storage/mapfiles.h): the
    // map directory on disk unless replaced. setFiles takes ownership and deletes the previous backend.
    void setFiles(MapFiles *files);
    MapFiles *getFiles() { return m_files; }
    const std::string &getSavedir() const { return m_savedir; }

    void PrintInfo(std::ostream &out) override { out << "ServerMap: "; }

private:
    void construct(HMParams hmp, MapParams mp);
    // The directory holds a stored file (not only empty directories and temporary files).
    bool holdsMapFiles();
    // New metadata for the sector at p2d, as generation makes it (defined in src/mapgen/); not inserted.
    // Null without a master heightmap or beyond the generation limit.
    ServerMapSector *newSectorMeta(v2s16 p2d);
    // When the last call of the backend could not reach it: drops loaded (the sector being loaded at p2d,
    // inserted or not), logs and throws InvalidPositionException, so that nothing is generated over what may
    // be stored.
    void throwIfUnreachable(v2s16 p2d, MapSector *loaded);
    // Keeps the damaged file path aside and returns the end of its log line, which says where.
    std::string keepDamaged(const std::string &path);
    // Writes data to path in the current batch; throws FileNotGoodException "<what>: <error>" on failure.
    void replaceMapFile(const std::string &path, const std::string &data, const char *what);

    UnlimitedHeightmap *m_heightmap; // the master heightmap; owned
    MapParams m_params;
    std::string m_savedir;
    bool m_map_saving_enabled;
    MapFiles *m_files; // owned
    // Damaged files that could not be kept aside: never replaced, so that nothing overwrites them.
    std::set<std::string> m_damaged_in_place;
    u32 m_unsaved_files = 0; // the files the last save pass could not write
    bool m_shutdown_saved = false;    // saveAtShutdown has run
    bool m_shutdown_save_ok = false; // and its save did not fail
};
