// The storage tests as one table over both backends: a world is a map directory in a temporary directory or
// a schema of its own in the test process's PostgreSQL cluster, fresh and empty, with the means to look at it
// and change it from outside the map (as an operator, a crash or a broken disk would).
#pragma once

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/filesys.h"
#include "storage/mapfiles.h"
#include "storagetest.h"
#include "support/mapdir.h"
#include "support/testutil.h"

#ifdef CUBEYARD_HAVE_POSTGRESQL
#include <libpq-fe.h>

#include "storage/pgmapfiles.h"
#include "support/pgcluster.h"
#endif

enum class Backend { FILES, POSTGRESQL };

inline const char *backendName(Backend backend) {
    return backend == Backend::FILES ? "files" : "postgresql";
}
inline std::string backendTestName(const ::testing::TestParamInfo<Backend> &info) {
    return backendName(info.param);
}
inline void PrintTo(Backend backend, std::ostream *os) {
    *os << backendName(backend);
}

// What a kill does to the process: thrown from inside a save pass, past every handler of std::exception.
struct Killed {};

// One world of a backend. Paths given here are below the world's top directory ("/sectors/ffff0002/fffd").
class World {
public:
    virtual ~World() = default;

    // The map's name of the world's top directory.
    const std::string &root() const { return m_root; }
    std::string at(const std::string &rel) const { return m_root + rel; }

    // A new backend on the world for a map (owned by the caller). With lock it takes the world's lock where
    // the backend has one (PostgreSQL): a backend swapped into a running map takes none, since the map's own
    // still holds it.
    virtual MapFiles *open(bool lock = true) = 0;
    // A new backend (taking no lock) that calls at_kill and throws Killed after its step number kill_at,
    // counted from 0: a point at which a crash leaves the store in a state of its own.
    virtual MapFiles *openKilling(int kill_at, std::function<void()> at_kill) = 0;

    // Every file with its content, by path below the top; dot names included.
    virtual std::map<std::string, std::string> snapshot() = 0;
    // The same without the dot-named temporary and kept-aside files.
    std::map<std::string, std::string> storedFiles() {
        std::map<std::string, std::string> files;
        for (auto &f : snapshot())
            if (fs::BaseName(f.first)[0] != '.')
                files.insert(f);
        return files;
    }
    // The content of a file, "<missing>" when it cannot be read.
    std::string read(const std::string &rel) { return readAll(*m_look, at(rel)); }
    void write(const std::string &rel, const std::string &content) {
        EXPECT_TRUE(m_look->replaceFile(at(rel), content)) << m_look->lastError();
    }
    bool exists(const std::string &rel) { return m_look->pathExists(at(rel)); }
    bool makeDir(const std::string &rel) { return m_look->createDir(at(rel)); }
    virtual bool remove(const std::string &rel) = 0;
    // Copies everything of this world into to (empty, of the same backend).
    virtual void copyTo(World &to) = 0;

protected:
    std::string m_root;
    std::unique_ptr<MapFiles> m_look; // looks at the world from outside the map
};

// The map directory on disk, killed after each write of a temporary file and each rename.
class KillingDiskFiles : public DiskMapFiles {
public:
    KillingDiskFiles(int kill_at, std::function<void()> at_kill) : m_kill_at(kill_at), m_at_kill(at_kill) {}

protected:
    void afterStep() override {
        if (m_steps++ != m_kill_at)
            return;
        m_at_kill();
        throw Killed();
    }

private:
    int m_kill_at;
    std::function<void()> m_at_kill;
    int m_steps = 0;
};

// Forwards to inner (owned), killed after each call that changes the store: a directory made, a file
// replaced outside a batch, a move, a batch committed.
class KillingFiles : public ForwardingFiles {
public:
    KillingFiles(MapFiles *inner, int kill_at, std::function<void()> at_kill)
        : ForwardingFiles(inner), m_kill_at(kill_at), m_at_kill(at_kill) {}
    bool createDir(const std::string &path) override { return step(ForwardingFiles::createDir(path)); }
    bool replaceFile(const std::string &path, const std::string &data) override {
        bool in_batch = inBatch();
        bool ok = ForwardingFiles::replaceFile(path, data);
        return in_batch ? ok : step(ok);
    }
    bool moveFile(const std::string &from, const std::string &to) override {
        return step(ForwardingFiles::moveFile(from, to));
    }
    bool commitBatch(std::vector<Failure> *failed) override {
        return step(ForwardingFiles::commitBatch(failed));
    }

private:
    bool step(bool result) {
        if (m_steps++ != m_kill_at)
            return result;
        m_at_kill();
        throw Killed();
    }

    int m_kill_at;
    std::function<void()> m_at_kill;
    int m_steps = 0;
};

class DiskWorld : public World {
public:
    DiskWorld() {
        m_root = m_tmp.path() + "/map";
        m_look.reset(new DiskMapFiles());
    }
    MapFiles *open(bool) override { return new DiskMapFiles(); }
    MapFiles *openKilling(int kill_at, std::function<void()> at_kill) override {
        return new KillingDiskFiles(kill_at, at_kill);
    }
    std::map<std::string, std::string> snapshot() override {
        return std::filesystem::exists(m_root) ? ::snapshot(m_root) : std::map<std::string, std::string>();
    }
    bool remove(const std::string &rel) override { return fs::RemoveFile(at(rel)); }
    void copyTo(World &to) override {
        std::filesystem::copy(m_root, to.root(), std::filesystem::copy_options::recursive);
    }

private:
    TempDir m_tmp;
};

#ifdef CUBEYARD_HAVE_POSTGRESQL

// A schema of its own in the shared cluster's "postgres" database: a world of its own, with a lock of its
// own.
class PgWorld : public World {
public:
    PgWorld() {
        static int worlds = 0;
        PgCluster &cluster = sharedPgCluster();
        if (!cluster.ok())
            throw std::runtime_error(cluster.error());
        m_schema = "world" + std::to_string(++worlds);
        m_root = "postgresql:" + m_schema;
        std::string conninfo = cluster.conninfo();
        m_conninfo = conninfo + " options=-csearch_path=" + m_schema;
        m_sql.reset(PQconnectdb(conninfo.c_str()));
        if (PQstatus(m_sql.get()) != CONNECTION_OK)
            throw std::runtime_error("connect to the test cluster: " + sqlError());
        if (!exec("CREATE SCHEMA " + m_schema))
            throw std::runtime_error("create the world's schema: " + sqlError());
        auto *look = new PgMapFiles(m_conninfo, m_root);
        m_look.reset(look);
        if (look->open(false) != PgMapFiles::OPENED)
            throw std::runtime_error("open the world: " + look->lastError());
    }

    MapFiles *open(bool lock) override {
        auto *files = new PgMapFiles(m_conninfo, m_root);
        EXPECT_EQ(files->open(lock), PgMapFiles::OPENED) << files->lastError();
        return files;
    }
    MapFiles *openKilling(int kill_at, std::function<void()> at_kill) override {
        return new KillingFiles(open(false), kill_at, at_kill);
    }
    std::map<std::string, std::string> snapshot() override {
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::string, std::string>> rows;
        EXPECT_TRUE(
            exec("SELECT path, data FROM " + m_schema + ".cubeyard_records WHERE NOT is_dir", {}, &rows))
            << sqlError();
        for (auto &r : rows)
            files["/" + r.first] = r.second;
        return files;
    }
    bool remove(const std::string &rel) override {
        return exec("DELETE FROM " + m_schema + ".cubeyard_records WHERE path = $1", {rel.substr(1)}) &&
               m_affected == 1;
    }
    void copyTo(World &to) override {
        auto &pg = dynamic_cast<PgWorld &>(to);
        EXPECT_TRUE(exec("INSERT INTO " + pg.m_schema + ".cubeyard_records SELECT * FROM " + m_schema +
                         ".cubeyard_records"))
            << sqlError();
    }

private:
    // Runs sql with text parameters; the two columns of each row of a query (binary) in rows.
    bool exec(const std::string &sql, const std::vector<std::string> &params = {},
              std::vector<std::pair<std::string, std::string>> *rows = nullptr) {
        std::vector<const char *> values;
        for (const std::string &p : params)
            values.push_back(p.c_str());
        PGresult *res = PQexecParams(m_sql.get(), sql.c_str(), (int)params.size(), nullptr, values.data(),
                                     nullptr, nullptr, 1);
        ExecStatusType status = PQresultStatus(res);
        bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        m_affected = ok ? atoi(PQcmdTuples(res)) : 0;
        for (int i = 0; ok && rows && i < PQntuples(res); i++)
            rows->emplace_back(std::string(PQgetvalue(res, i, 0), PQgetlength(res, i, 0)),
                               std::string(PQgetvalue(res, i, 1), PQgetlength(res, i, 1)));
        PQclear(res);
        return ok;
    }

    std::string sqlError() const { return PQerrorMessage(m_sql.get()); }

    struct Finish {
        void operator()(PGconn *conn) const { PQfinish(conn); }
    };
    std::string m_schema, m_conninfo;
    std::unique_ptr<PGconn, Finish> m_sql; // the test's own session, for what the backend cannot do
    int m_affected = 0;
};

#endif

// The fixture of the cases that run on both backends: world() is the test's first fresh world.
class BackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        try {
            m_world = newWorld();
        } catch (std::exception &e) {
            FAIL() << e.what();
        }
    }

    World &world() { return *m_world; }
    std::string dir() const { return m_world->root(); }

    // Another fresh world of the backend. Throws when the backend cannot be had (SetUp says why first).
    std::unique_ptr<World> newWorld() {
        if (GetParam() == Backend::FILES)
            return std::unique_ptr<World>(new DiskWorld());
#ifdef CUBEYARD_HAVE_POSTGRESQL
        return std::unique_ptr<World>(new PgWorld());
#else
        throw std::runtime_error("the PostgreSQL map backend was not built: install the Debian packages "
                                 "postgresql and libpq-dev");
#endif
    }

    std::unique_ptr<World> m_world;
    LogCapture m_log;
};

// The backends every BackendTest suite is instantiated over, named by backendTestName.
inline auto allBackends() {
    return ::testing::Values(Backend::FILES, Backend::POSTGRESQL);
}
