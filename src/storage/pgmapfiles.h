// The world in a PostgreSQL database instead of a map directory: the same files with the same bytes, kept as
// named records of one table. Built only when libpq is found (CUBEYARD_HAVE_POSTGRESQL).
//
// The records live in the table cubeyard_records of the connection's current schema: one world per schema
// (choose it with "options=-csearch_path=<schema>" in the connection string). A record is a path relative to
// the world's top directory ("" is that directory, "sectors/ffff0002/fffd" a block), whether it is a
// directory, and a file's bytes. The tables are created when missing and their layout version is kept in
// cubeyard_schema; a newer layout than this program's is refused.
//
// A batch is one transaction: its records reach the table by one COPY and one statement, so after a crash at
// any moment the database holds either the whole save pass or none of it. Outside a batch each call is one
// statement of its own. A call that finds the connection lost reconnects once and tries again; what still
// fails is reported by its return value, like a failed file of the map directory.
//
// Loading reads ahead: listing a directory fetches the bytes of its files in the same query, and each is then
// handed out once by openRead without another round trip. Only the directory listed last is kept, at most
// READ_AHEAD_BYTES of it; a write, move or directory made at one of its paths drops that path first, and a
// new connection drops all.
//
// One server per world: open() takes a session advisory lock keyed on the schema, held while the connection
// lasts (and taken again after a reconnect). Readers such as the mapper do not take it.
//
// Thread safety: none, as MapFiles.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/mapfiles.h"

struct pg_conn;

class PgMapFiles : public MapFiles {
public:
    // The version of the table layout this program writes.
    static const int SCHEMA_VERSION = 1;
    // The most file bytes one listing reads ahead; the files past it are read one by one.
    static constexpr size_t READ_AHEAD_BYTES = 8 << 20;

    // conninfo: a libpq connection string (key=value or URI). root: the map's own name of the world's top
    // directory, the savedir of the map whose paths this serves.
    PgMapFiles(const std::string &conninfo, const std::string &root);
    ~PgMapFiles() override;
    PgMapFiles(const PgMapFiles &) = delete;
    PgMapFiles &operator=(const PgMapFiles &) = delete;

    enum OpenResult { OPENED, IN_USE, FAILED };
    // Connects, takes the world's lock when lock is true, creates the tables when missing and checks their
    // version. FAILED (lastError() says why) or IN_USE leave nothing open.
    OpenResult open(bool lock = true);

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
    bool unreachable() const override { return m_unreachable; }

    // The bytes read ahead and not handed out yet (at most READ_AHEAD_BYTES).
    size_t readAheadBytes() const { return m_read_ahead_bytes; }

    // The connection string without its password, for log lines; the text itself when libpq cannot parse
    // it (it then holds no recognisable password either).
    static std::string redactConninfo(const std::string &conninfo);

private:
    class Result;
    // The path relative to the root; false when path is not under it.
    bool relative(const std::string &path, std::string &rel) const;
    static std::string parentOf(const std::string &rel);
    // Runs one statement with binary parameters and binary results, reconnecting once when the connection
    // was lost. Null result object on failure (m_last_error says why, prefixed by what).
    Result exec(const std::string &what, const std::string &sql, const std::vector<std::string> &params);
    // A working, locked connection, reconnecting when it was lost. False with m_last_error set.
    bool ensureConnected();
    void disconnect();
    // The whole batch in one transaction; on failure nothing of it is stored.
    // refused: the files that keep their old content, with the system error that says why.
    bool commitStaged(std::vector<std::pair<std::string, int>> &refused, std::string &error);
    bool sendCopy(std::string &error);
    bool fail(const std::string &what, const std::string &error);
    void forgetReadAhead(const std::string &rel);
    void dropReadAhead();
    std::string connectionError() const;

    std::string m_conninfo;
    std::string m_root;
    bool m_lock;
    pg_conn *m_conn = nullptr;
    bool m_in_batch = false;
    std::vector<std::pair<std::string, std::string>> m_staged; // relative path, bytes; in staging order
    std::map<std::string, size_t> m_staged_index;               // relative path -> index in m_staged
    std::map<std::string, std::string> m_read_ahead; // relative path -> bytes, of the directory listed last
    size_t m_read_ahead_bytes = 0;
    std::string m_last_error;
    bool m_unreachable = false; // the last call found no working connection
};
