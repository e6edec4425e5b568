// Fixtures of the storage tests: a server map that can be given hand-made sectors, and a wrapper around any
// backend that fails on request.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "storage/mapfiles.h"
#include "support/mapdir.h"
#include "world/map.h"
#include "world/mapblockobject.h"

// A server map on a directory, with access to its sector table.
class TestMap : public ServerMap {
public:
    explicit TestMap(const std::string &dir) : ServerMap(dir, HMParams(), MapParams()) {}
    // The same through the file backend files (owned).
    TestMap(const std::string &dir, MapFiles *files) : ServerMap(dir, HMParams(), MapParams(), files) {}

    // A new sector at p with four heightmaps and two pending objects; heights and objects depend on p.
    ServerMapSector *addSector(v2s16 p) {
        ServerMapSector *sector = new ServerMapSector(this, p, 2);
        for (s16 y = 0; y < 2; y++)
            for (s16 x = 0; x < 2; x++)
                sector->setHeightmap(v2s16(x, y),
                                     new FixedHeightmap(&m_heightmap_wrapper, p * 2 + v2s16(x, y), 8));
        for (s16 z = 0; z < 16; z++)
            for (s16 x = 0; x < 16; x++)
                sector->setGroundHeight(v2s16(x, z), (f32)(p.X * 3 + p.Y * 5 + x - z));
        sector->m_objects = new std::map<v3s16, u8>{{v3s16(1, 20, 2), 0}, {v3s16(p.X & 15, -3, 7), 2}};
        std::lock_guard<std::mutex> lock(m_sector_mutex);
        m_sectors[p] = sector;
        return sector;
    }

    // A block at y in sector with nodes that depend on its position and one sign.
    static MapBlock *addBlock(MapSector *sector, s16 y) {
        MapBlock *block = sector->createBlankBlock(y);
        v3s16 pos = block->getPos();
        for (s16 i = 0; i < 16; i++) {
            MapNode n((u8)((pos.X + pos.Y * 7 + pos.Z * 13 + i) & 7), (u8)i, (u8)(i * 3));
            block->setNode(v3s16(i, (i * 5) & 15, (i * 11) & 15), n);
        }
        SignObject *sign = new SignObject(nullptr, -1, v3f(12, 34, 56));
        sign->setText("sign at " + std::to_string(y));
        block->addObject(sign);
        return block;
    }
};

// A backend that forwards every call to an inner one (owned): the base of the wrappers below.
class ForwardingFiles : public MapFiles {
public:
    explicit ForwardingFiles(MapFiles *inner) : m_inner(inner) {}
    bool createDir(const std::string &path) override { return inner().createDir(path); }
    bool pathExists(const std::string &path) override { return inner().pathExists(path); }
    std::vector<fs::DirListNode> getDirListing(const std::string &path) override {
        return inner().getDirListing(path);
    }
    std::unique_ptr<std::istream> openRead(const std::string &path) override {
        return inner().openRead(path);
    }
    bool replaceFile(const std::string &path, const std::string &data) override {
        return inner().replaceFile(path, data);
    }
    bool moveFile(const std::string &from, const std::string &to) override {
        return inner().moveFile(from, to);
    }
    void beginBatch() override { inner().beginBatch(); }
    bool commitBatch(std::vector<Failure> *failed) override { return inner().commitBatch(failed); }
    void abortBatch() override { inner().abortBatch(); }
    bool inBatch() const override { return m_inner->inBatch(); }
    std::string lastError() const override { return m_inner->lastError(); }
    bool unreachable() const override { return m_inner->unreachable(); }

protected:
    // Called at the start of every forwarded call but the three constant ones; nothing by default.
    virtual void onCall() {}
    MapFiles &inner() {
        onCall();
        return *m_inner;
    }

private:
    std::unique_ptr<MapFiles> m_inner;
};

// Forwards to inner (owned), failing the replaceFile call number fail_at (counted from 0) and every one
// after it when sticky, as a disk that reports an I/O error would.
class FailingFiles : public ForwardingFiles {
public:
    FailingFiles(MapFiles *inner, int fail_at, bool sticky = false)
        : ForwardingFiles(inner), m_fail_at(fail_at), m_sticky(sticky) {}
    bool replaceFile(const std::string &path, const std::string &data) override {
        int n = m_calls++;
        if (n == m_fail_at || (m_sticky && n > m_fail_at)) {
            m_error = "write \"" + path + "\": " + strerror(EIO);
            return false;
        }
        return ForwardingFiles::replaceFile(path, data);
    }
    std::string lastError() const override {
        return m_error.empty() ? ForwardingFiles::lastError() : m_error;
    }
    int calls() const { return m_calls; }

protected:
    void onCall() override { m_error.clear(); }

private:
    int m_fail_at;
    bool m_sticky;
    int m_calls = 0;
    std::string m_error; // of the last call when it failed here
};

// The whole content of the file at path, or "<missing>" when it cannot be opened.
inline std::string readAll(MapFiles &files, const std::string &path) {
    std::unique_ptr<std::istream> is = files.openRead(path);
    if (!is)
        return "<missing>";
    std::ostringstream os;
    os << is->rdbuf();
    return os.str();
}

// Saves a map directory d holding sector (0,0) with blocks 0 and 1 and sector (-1,2) with blocks -3 and 5;
// through files (owned) when given.
inline void makeSavedMapIn(const std::string &d, MapFiles *files = nullptr) {
    TestMap map(d, files ? files : new DiskMapFiles());
    MapSector *origin = map.getSectorNoGenerate(v2s16(0, 0));
    TestMap::addBlock(origin, 0);
    TestMap::addBlock(origin, 1);
    ServerMapSector *other = map.addSector(v2s16(-1, 2));
    TestMap::addBlock(other, -3);
    TestMap::addBlock(other, 5);
    map.save(false);
}
