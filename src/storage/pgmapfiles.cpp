/*
 * Keeps a directory tree as rows of one PostgreSQL table and offers file-like calls on it. Paths
 * under m_root become relative keys, with the empty key for the top directory, which createDir has
 * to store before anything below it. Single calls run through exec, which connects on demand and
 * repeats a statement once after a lost connection. A listing reads file bytes ahead for openRead
 * to use up, and changes to a file drop its entry. Between beginBatch and commitBatch, replaceFile
 * only collects files in memory, and the commit stores them in one transaction.
 */
#include "storage/pgmapfiles.h"

#include <cerrno>
#include <cstring>
#include <libpq-fe.h>
#include <sstream>

// The owner of one PGresult.
class PgMapFiles::Result {
public:
    explicit Result(PGresult *res = nullptr) : m_res(res) {}
    Result(Result &&o) noexcept : m_res(o.m_res) { o.m_res = nullptr; }
    // The swap hands the old result to the source object, whose destructor then clears it.
    Result &operator=(Result &&o) noexcept {
        std::swap(m_res, o.m_res);
        return *this;
    }
    ~Result() {
        if (m_res)
            PQclear(m_res);
    }
    explicit operator bool() const { return m_res != nullptr; }
    int rows() const { return PQntuples(m_res); }
    // Built from the stored length, so zero bytes inside a bytea value survive. A NULL column also
    // reads as an empty string here, so callers that must tell the two apart ask isNull.
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(m_res, row, col), PQgetlength(m_res, row, col));
    }
    bool isNull(int row, int col) const { return PQgetisnull(m_res, row, col); }
    // A binary boolean column.
    bool flag(int row, int col) const {
        // Meant for binary results only: in a text result "f" is also one nonzero byte and would
        // read as true. A NULL has length 0 and gives false.
        return PQgetlength(m_res, row, col) == 1 && PQgetvalue(m_res, row, col)[0] != 0;
    }
    // An empty Result counts as a fatal error, so callers can test the status without checking for
    // null first.
    ExecStatusType status() const { return m_res ? PQresultStatus(m_res) : PGRES_FATAL_ERROR; }
    const char *error() const { return PQresultErrorMessage(m_res); }
    // The count arrives as text. For a statement that touches no rows by nature it is an empty
    // string, which gives 0.
    int affected() const { return atoi(PQcmdTuples(m_res)); }

private:
    PGresult *m_res;
};

namespace {

// The top directory is the row whose path and parent are both empty, so it is its own parent.
// Directories are inserted without data, which leaves that column NULL. The "C" collation compares
// paths byte by byte, whatever the locale of the database.
const char *SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS cubeyard_schema (version integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cubeyard_records ("
    " path text COLLATE \"C\" PRIMARY KEY,"
    " parent text COLLATE \"C\" NOT NULL,"
    " is_dir boolean NOT NULL,"
    " data bytea);"
    "CREATE INDEX IF NOT EXISTS cubeyard_records_parent ON cubeyard_records (parent);";

// The records of a batch, copied in before they take their places.
const char *STAGED_SQL = "CREATE TEMP TABLE IF NOT EXISTS cubeyard_staged ("
                         " path text COLLATE \"C\" PRIMARY KEY, parent text COLLATE \"C\" NOT NULL, data bytea)"
                         " ON COMMIT DELETE ROWS";

// Works only in a query that has a row source named s with a parent column.
const char *PARENT_IS_DIR = "EXISTS (SELECT 1 FROM cubeyard_records d WHERE d.path = s.parent AND d.is_dir)";

std::string quoted(const std::string &path) {
    return "\"" + path + "\"";
}

// Messages from libpq end in a newline, which would break up the longer error texts built from
// them.
std::string trimmed(const char *message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "failed" : s;
}

// High byte first, the order the COPY format wants: 3 becomes 00 03.
void putU16(std::string &out, u_int16_t v) {
    out.push_back((char)(v >> 8));
    out.push_back((char)v);
}

void putU32(std::string &out, u_int32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((char)(v >> shift));
}

// An empty value gets length 0, which is an empty field and not a NULL; NULL would need the length
// -1.
void putField(std::string &out, const std::string &value) {
    putU32(out, (u_int32_t)value.size());
    out += value;
}

// Replaces libpq's default of printing notices to stderr. Otherwise each connect to existing
// tables would print what IF NOT EXISTS skipped.
void dropNotice(void *, const char *) {}

} // namespace

// Does not connect. The first call that needs the database does, and takes the lock too, because
// m_lock starts as true.
PgMapFiles::PgMapFiles(const std::string &conninfo, const std::string &root)
    : m_conninfo(conninfo), m_root(root), m_lock(true) {}

PgMapFiles::~PgMapFiles() {
    disconnect();
}

// PQconninfoParse fills in no defaults, so an option that the string does not set has a null value
// and is skipped. An empty string therefore ends as "(libpq defaults)".
std::string PgMapFiles::redactConninfo(const std::string &conninfo) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return "(a connection string libpq cannot read)";
    }
    std::string out;
    for (PQconninfoOption *o = options; o->keyword; o++) {
        if (!o->val || strcmp(o->keyword, "password") == 0)
            continue;
        if (!out.empty())
            out += " ";
        out += std::string(o->keyword) + "=" + o->val;
    }
    PQconninfoFree(options);
    return out.empty() ? "(libpq defaults)" : out;
}

// Returns false in every case, so that callers can report and leave in one statement. The new text
// is complete before it is assigned, so exec may pass m_last_error itself as the error.
bool PgMapFiles::fail(const std::string &what, const std::string &error) {
    m_last_error = what + ": " + error;
    return false;
}

std::string PgMapFiles::connectionError() const {
    return m_conn ? trimmed(PQerrorMessage(m_conn)) : "not connected";
}

// Keeps m_read_ahead_bytes equal to the total size of the entries; an unknown path changes
// nothing.
void PgMapFiles::forgetReadAhead(const std::string &rel) {
    auto i = m_read_ahead.find(rel);
    if (i == m_read_ahead.end())
        return;
    m_read_ahead_bytes -= i->second.size();
    m_read_ahead.erase(i);
}

void PgMapFiles::dropReadAhead() {
    m_read_ahead.clear();
    m_read_ahead_bytes = 0;
}

// Can be called without a connection. The bytes read ahead go too, since another server may change
// the records once the lock is free. The staged files stay, which lets commitBatch send them again
// over a new connection.
void PgMapFiles::disconnect() {
    dropReadAhead();
    // The lock goes with the session, but the session ends after the connection closes: unlocking first
    // lets the next server open the world at once.
    if (m_conn && m_lock && PQstatus(m_conn) == CONNECTION_OK)
        PQclear(PQexec(m_conn, "SELECT pg_advisory_unlock(hashtext('cubeyard world ' || current_schema()))"));
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

// The status is only what libpq last saw: a connection the server has dropped still looks fine
// until it is used. That is why exec checks again after a failed statement. Reopening repeats the
// last choice about the lock, and a lock held elsewhere counts as a failure.
bool PgMapFiles::ensureConnected() {
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        return true;
    return open(m_lock) == OPENED;
}

PgMapFiles::OpenResult PgMapFiles::open(bool lock) {
    m_lock = lock;
    disconnect();
    m_conn = PQconnectdb(m_conninfo.c_str());
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        // The message belongs to the connection object, so it has to be copied before disconnect
        // frees that object.
        m_last_error = "connect to the database: " + connectionError();
        disconnect();
        return FAILED;
    }
    PQsetNoticeProcessor(m_conn, dropNotice, nullptr);
    if (lock) {
        // The "try" form answers at once instead of waiting for the holder. The key includes the
        // current schema, so worlds in different schemas of one database normally do not shut each
        // other out.
        PGresult *res = PQexec(m_conn, "SELECT pg_try_advisory_lock(hashtext('cubeyard world ' || current_schema()))");
        bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
        bool locked = ok && strcmp(PQgetvalue(res, 0, 0), "t") == 0;
        PQclear(res);
        if (!ok) {
            m_last_error = "lock the world: " + connectionError();
            disconnect();
            return FAILED;
        }
        if (!locked) {
            m_last_error = "lock the world: another server uses it";
            // The unlock sent by disconnect cannot release the other server's lock, because an
            // advisory lock belongs to the session that took it.
            disconnect();
            return IN_USE;
        }
    }
    const char *steps[] = {SCHEMA_SQL, STAGED_SQL};
    // The staging table is temporary and vanishes with its session, so it is created again on
    // every connection.
    for (const char *sql : steps) {
        PGresult *res = PQexec(m_conn, sql);
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) {
            m_last_error = "create the tables: " + connectionError();
            disconnect();
            return FAILED;
        }
    }
    PGresult *res = PQexec(m_conn, "SELECT version FROM cubeyard_schema");
    bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    int rows = ok ? PQntuples(res) : 0;
    int version = rows > 0 ? atoi(PQgetvalue(res, 0, 0)) : 0;
    PQclear(res);
    // No row means the tables are new, so they get the version of this program. A failed query
    // also leaves rows at 0, hence the test of ok.
    if (ok && rows == 0) {
        std::string sql = "INSERT INTO cubeyard_schema (version) VALUES (" + std::to_string(SCHEMA_VERSION) + ")";
        res = PQexec(m_conn, sql.c_str());
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        version = SCHEMA_VERSION;
    }
    if (!ok) {
        m_last_error = "read the schema version: " + connectionError();
        disconnect();
        return FAILED;
    }
    // Older and newer layouts are both refused; nothing here converts one into the other.
    if (version != SCHEMA_VERSION) {
        m_last_error = "the tables have layout version " + std::to_string(version) + ", this program knows " +
                       std::to_string(SCHEMA_VERSION);
        disconnect();
        return FAILED;
    }
    return OPENED;
}

// With m_root "/w", "/w" gives "", and "/w/a/b" gives "a/b". "/w2" and "/w/" are refused: the
// slash in the prefix rules out the first, the size test the second. On a refusal rel is left as
// it was.
bool PgMapFiles::relative(const std::string &path, std::string &rel) const {
    if (path == m_root) {
        rel.clear();
        return true;
    }
    std::string prefix = m_root + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
        return false;
    rel = path.substr(prefix.size());
    return true;
}

// "a/b/c" gives "a/b". Both "a" and "" give "", the top directory.
std::string PgMapFiles::parentOf(const std::string &rel) {
    size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

PgMapFiles::Result PgMapFiles::exec(const std::string &what, const std::string &sql,
                                    const std::vector<std::string> &params) {
    // These arrays only point into params, which must stay alive and unchanged until the statement
    // has run. Format 1 sends raw bytes with their length, so file data needs no escaping.
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    for (const std::string &p : params) {
        values.push_back(p.data());
        lengths.push_back((int)p.size());
        formats.push_back(1);
    }
    // A connection lost since the last call (the database restarted) is made anew once.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Tells a database that cannot be reached from one that refused the statement. It is set
        // anew on each attempt and describes the last one.
        m_unreachable = false;
        if (!ensureConnected()) {
            m_unreachable = true;
            fail(what, m_last_error);
            return Result();
        }
        // No parameter types are given, so the server derives them from the SQL; this is why some
        // statements cast their parameters. The final 1 asks for binary results, which flag relies
        // on.
        Result r(PQexecParams(m_conn, sql.c_str(), (int)params.size(), nullptr, values.data(), lengths.data(),
                              formats.data(), 1));
        ExecStatusType status = r.status();
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return r;
        std::string error = r ? trimmed(r.error()) : connectionError();
        m_unreachable = PQstatus(m_conn) == CONNECTION_BAD;
        // Only a dead connection earns a second attempt, where ensureConnected opens a new one. An
        // error on a live connection is reported at once.
        if (attempt == 0 && m_unreachable)
            continue;
        fail(what, error);
        return Result();
    }
    return Result();
}

// Succeeds if the directory already exists. The update on conflict changes nothing, but it makes
// RETURNING yield the existing row; with DO NOTHING an existing path would look the same as a
// missing parent.
bool PgMapFiles::createDir(const std::string &path) {
    std::string rel, what = "mkdir " + quoted(path);
    if (!relative(path, rel))
        return fail(what, "outside the world");
    forgetReadAhead(rel);
    // The top directory needs no parent; every other directory needs its parent to be one.
    Result r = exec(what,
                    "INSERT INTO cubeyard_records (path, parent, is_dir)"
                    " SELECT s.path, s.parent, true FROM (SELECT $1::text AS path, $2::text AS parent) s"
                    " WHERE s.path = '' OR " +
                        std::string(PARENT_IS_DIR) +
                        " ON CONFLICT (path) DO UPDATE SET is_dir = cubeyard_records.is_dir RETURNING is_dir",
                    {rel, parentOf(rel)});
    if (!r)
        return false;
    if (r.rows() == 0)
        return fail(what, strerror(ENOENT));
    // The row may be an older one that holds a file, in which case its is_dir is false.
    return r.flag(0, 0) || fail(what, strerror(ENOTDIR));
}

// Looks at stored records only, so a file still waiting in a batch is not found. A failed query
// also gives false.
bool PgMapFiles::pathExists(const std::string &path) {
    std::string rel;
    if (!relative(path, rel))
        return false;
    Result r = exec("stat " + quoted(path), "SELECT 1 FROM cubeyard_records WHERE path = $1", {rel});
    return r && r.rows() == 1;
}

std::vector<fs::DirListNode> PgMapFiles::getDirListing(const std::string &path) {
    std::vector<fs::DirListNode> listing;
    std::string rel;
    if (!relative(path, rel))
        return listing;
    // Only the directory listed last is read ahead, and the byte count starts again from zero.
    dropReadAhead();
    // The files' bytes come along in name order as long as their running total stays within the bound.
    Result r = exec("list " + quoted(path),
                    "SELECT path, is_dir, CASE WHEN sum(octet_length(data)) OVER (ORDER BY path) <= " +
                        std::to_string(READ_AHEAD_BYTES) +
                        " THEN data END FROM cubeyard_records WHERE parent = $1 AND path <> '' ORDER BY path",
                    {rel});
    if (!r)
        return listing;
    for (int i = 0; i < r.rows(); i++) {
        std::string name = r.text(i, 0);
        size_t slash = name.find_last_of('/');
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
        if (name.empty() || name[0] == '.')
            continue;
        bool dir = r.flag(i, 1);
        listing.push_back(fs::DirListNode{name, dir});
        // Data is NULL for files past the bound, which openRead fetches one by one. With a bound
        // of 100 and sizes 60, 30, 40 and 5, the totals are 60, 90, 130 and 135: the first two
        // files come along, and the small last one does not.
        if (!dir && !r.isNull(i, 2)) {
            std::string &bytes = m_read_ahead[r.text(i, 0)];
            bytes = r.text(i, 2);
            m_read_ahead_bytes += bytes.size();
        }
    }
    return listing;
}

std::unique_ptr<std::istream> PgMapFiles::openRead(const std::string &path) {
    std::string rel, what = "open " + quoted(path);
    if (!relative(path, rel)) {
        fail(what, strerror(ENOENT));
        return nullptr;
    }
    auto ahead = m_read_ahead.find(rel);
    if (ahead != m_read_ahead.end()) {
        m_unreachable = false;
        std::unique_ptr<std::istream> is(new std::istringstream(ahead->second, std::ios_base::binary));
        // The stream holds its own copy, so the entry can go. Each entry serves one open; the next
        // one asks the database.
        forgetReadAhead(rel);
        return is;
    }
    Result r = exec(what, "SELECT is_dir, data FROM cubeyard_records WHERE path = $1", {rel});
    if (!r)
        return nullptr;
    // The row count is tested first, because the columns of a missing row cannot be read.
    if (r.rows() == 0 || r.flag(0, 0) || r.isNull(0, 1)) {
        fail(what, strerror(r.rows() == 0 ? ENOENT : EISDIR));
        return nullptr;
    }
    return std::unique_ptr<std::istream>(new std::istringstream(r.text(0, 1), std::ios_base::binary));
}

// Within a batch, true means only that the bytes are queued: a missing parent or a directory in
// the way shows up in commitBatch. Outside a batch the row is stored before the call returns.
bool PgMapFiles::replaceFile(const std::string &path, const std::string &data) {
    std::string rel, what = "write " + quoted(path);
    if (!relative(path, rel) || rel.empty())
        return fail(what, strerror(rel.empty() ? EISDIR : ENOENT));
    if (m_in_batch) {
        // The bytes read ahead stay what openRead shows until the commit.
        auto i = m_staged_index.find(rel);
        // A second write to the same path replaces the queued bytes. Paths must stay unique in
        // m_staged, because path is the primary key of the staging table and a duplicate would
        // fail the whole COPY.
        if (i != m_staged_index.end()) {
            m_staged[i->second].second = data;
        } else {
            m_staged_index[rel] = m_staged.size();
            m_staged.emplace_back(rel, data);
        }
        return true;
    }
    Result r = exec(what,
                    "INSERT INTO cubeyard_records (path, parent, is_dir, data)"
                    " SELECT s.path, s.parent, false, s.data"
                    " FROM (SELECT $1::text AS path, $2::text AS parent, $3::bytea AS data) s WHERE " +
                        std::string(PARENT_IS_DIR) +
                        " ON CONFLICT (path) DO UPDATE SET data = excluded.data WHERE NOT cubeyard_records.is_dir",
                    {rel, parentOf(rel), data});
    // Done even if the statement failed, so that the next openRead asks the table.
    forgetReadAhead(rel);
    if (!r)
        return false;
    if (r.affected() == 1)
        return true;
    // No row was changed, either because the path is a directory or because its parent is not one.
    // A path that exists points to the first case.
    return fail(what, strerror(pathExists(path) ? EISDIR : ENOENT));
}

// Moves files only and never overwrites. The checks and the change are one statement, so a refused
// move leaves the record untouched. Renaming a file to itself fails with EEXIST, since the target
// is already there.
bool PgMapFiles::moveFile(const std::string &from, const std::string &to) {
    std::string rel_from, rel_to, what = "rename " + quoted(from) + " to " + quoted(to);
    if (!relative(from, rel_from) || !relative(to, rel_to) || rel_from.empty() || rel_to.empty())
        return fail(what, strerror(ENOENT));
    forgetReadAhead(rel_from);
    forgetReadAhead(rel_to);
    Result r = exec(what,
                    "UPDATE cubeyard_records SET path = $2, parent = $3 WHERE path = $1 AND NOT is_dir"
                    " AND NOT EXISTS (SELECT 1 FROM cubeyard_records WHERE path = $2)"
                    " AND EXISTS (SELECT 1 FROM cubeyard_records WHERE path = $3 AND is_dir)",
                    {rel_from, rel_to, parentOf(rel_to)});
    if (!r)
        return false;
    if (r.affected() == 1)
        return true;
    return fail(what, strerror(pathExists(from) && pathExists(to) ? EEXIST : ENOENT));
}

// Opens no transaction: the batch lives in memory until the commit, and other calls made meanwhile
// take effect on their own. Anything still queued from before is thrown away.
void PgMapFiles::beginBatch() {
    m_in_batch = true;
    m_staged.clear();
    m_staged_index.clear();
}

void PgMapFiles::abortBatch() {
    m_staged.clear();
    m_staged_index.clear();
    m_in_batch = false;
}

// Has two kinds of failure. If the transaction fails, nothing is stored and each queued file is
// reported with the same message. If it succeeds, only the refused files are reported and the
// others are stored, yet the result is still false. In both cases the queue is emptied, so a
// caller has to write failed files again.
bool PgMapFiles::commitBatch(std::vector<Failure> *failed) {
    for (const auto &s : m_staged)
        forgetReadAhead(s.first);
    std::vector<std::pair<std::string, int>> refused;
    std::string error;
    bool stored = m_staged.empty() || commitStaged(refused, error);
    if (!stored) {
        // A lost connection is made anew once; a pass that still fails stores nothing.
        if (PQstatus(m_conn) == CONNECTION_BAD || !m_conn) {
            refused.clear();
            stored = commitStaged(refused, error);
        }
    }
    bool ok = stored && refused.empty();
    if (!stored) {
        m_last_error = "store the save pass: " + error;
        if (failed)
            for (const auto &s : m_staged)
                failed->push_back(Failure{m_root + "/" + s.first, m_last_error});
    } else if (!refused.empty()) {
        for (const auto &r : refused) {
            std::string path = m_root + "/" + r.first;
            m_last_error = "write " + quoted(path) + ": " + strerror(r.second);
            if (failed)
                failed->push_back(Failure{path, m_last_error});
        }
    }
    // Must come after the reports above, which still read m_staged.
    abortBatch();
    return ok;
}

bool PgMapFiles::commitStaged(std::vector<std::pair<std::string, int>> &refused, std::string &error) {
    if (!ensureConnected()) {
        error = m_last_error;
        return false;
    }
    // Goes straight to PQexec because exec might reconnect in the middle, and the remaining
    // statements would then run outside the transaction begun here. Results are therefore text,
    // not binary.
    auto run = [&](const std::string &sql) {
        Result r(PQexec(m_conn, sql.c_str()));
        if (r.status() == PGRES_COMMAND_OK || r.status() == PGRES_TUPLES_OK)
            return r;
        error = r ? trimmed(r.error()) : connectionError();
        return Result();
    };
    // A dead connection needs no ROLLBACK, since the server drops the open transaction with the
    // session.
    auto rollback = [&]() {
        if (PQstatus(m_conn) == CONNECTION_OK)
            Result(PQexec(m_conn, "ROLLBACK"));
        return false;
    };
    if (!run("BEGIN"))
        return rollback();
    if (!run("TRUNCATE cubeyard_staged") || !sendCopy(error))
        return rollback();
    // Files whose directory is missing, or that are directories, keep their old content, as on the disk; the
    // cause is told as the disk would.
    const std::string is_dir = "EXISTS (SELECT 1 FROM cubeyard_records r WHERE r.path = s.path AND r.is_dir)";
    // Selects just the rows that the INSERT below passes over: its WHERE skips files without a
    // parent directory, and its conflict clause skips directories. A staged "a/x" without "a"
    // gives ENOENT, and a staged "a" that is a directory gives EISDIR.
    Result bad = run("SELECT s.path, " + is_dir + " FROM cubeyard_staged s WHERE NOT " +
                     std::string(PARENT_IS_DIR) + " OR " + is_dir);
    if (!bad)
        return rollback();
    // COMMIT runs only if the INSERT worked. In a failed transaction the server answers COMMIT
    // with a rollback that still counts as a completed command, so its status alone would not show
    // the loss.
    if (!run("INSERT INTO cubeyard_records (path, parent, is_dir, data)"
             " SELECT s.path, s.parent, false, s.data FROM cubeyard_staged s WHERE " +
             std::string(PARENT_IS_DIR) +
             " ON CONFLICT (path) DO UPDATE SET data = excluded.data WHERE NOT cubeyard_records.is_dir") ||
        !run("COMMIT"))
        return rollback();
    // Filled only after the commit, so a pass that failed names no refused files. The rows of bad
    // are held in client memory and outlast the transaction.
    for (int i = 0; i < bad.rows(); i++)
        refused.emplace_back(bad.text(i, 0), bad.text(i, 1) == "t" ? EISDIR : ENOENT); // a text result
    return true;
}

// Runs inside the transaction of commitStaged; the rows it sends disappear again if that is rolled
// back.
bool PgMapFiles::sendCopy(std::string &error) {
    Result start(PQexec(m_conn, "COPY cubeyard_staged (path, parent, data) FROM STDIN (FORMAT binary)"));
    if (start.status() != PGRES_COPY_IN) {
        error = start ? trimmed(start.error()) : connectionError();
        return false;
    }
    // The binary COPY format: a signature, flags and header extension length, then per row the field count
    // and each field's length and bytes, then -1.
    const size_t CHUNK = 1 << 20;
    // The length is given because the signature ends in a zero byte, at which a plain C string
    // would stop after 10 bytes.
    std::string buf("PGCOPY\n\377\r\n\0", 11);
    putU32(buf, 0);
    putU32(buf, 0);
    bool sent = true;
    for (size_t i = 0; i < m_staged.size() && sent; i++) {
        // Three fields follow, in the column order named in the COPY statement.
        putU16(buf, 3);
        putField(buf, m_staged[i].first);
        putField(buf, parentOf(m_staged[i].first));
        putField(buf, m_staged[i].second);
        // Checked after a whole row, so the buffer can exceed 1 MiB by up to one file. The server
        // joins the pieces, so they may be cut anywhere.
        if (buf.size() >= CHUNK) {
            sent = PQputCopyData(m_conn, buf.data(), (int)buf.size()) == 1;
            buf.clear();
        }
    }
    // 0xffff is -1 in 16 bits, standing where the next row's field count would be.
    putU16(buf, 0xffff);
    if (sent)
        sent = PQputCopyData(m_conn, buf.data(), (int)buf.size()) == 1;
    // The COPY has to be ended even after a failed send, so the call comes before "&& sent". A
    // message in place of null makes the server reject the COPY, so no partial set of rows
    // remains.
    sent = PQputCopyEnd(m_conn, sent ? nullptr : "cancelled") == 1 && sent;
    bool ok = sent;
    // Every result of the COPY is read, so that the connection is ready for the next statement.
    while (PGresult *res = PQgetResult(m_conn)) {
        Result r(res);
        if (r.status() != PGRES_COMMAND_OK) {
            // Keeps the first error only. After a failed send ok is already false, so the server's
            // reply to the cancellation is not taken as the cause.
            if (ok)
                error = trimmed(r.error());
            ok = false;
        }
    }
    if (!sent && error.empty())
        error = connectionError();
    return ok;
}
