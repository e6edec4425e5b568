// A throwaway PostgreSQL cluster for the tests: initdb into a temporary directory, started with pg_ctl on a
// free loopback TCP port (its socket in that directory too), stopped and removed at the end. As root the
// server programs refuse to run, so they run as the "postgres" user then.
#pragma once

#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/testutil.h"

// Said by every test that needs the cluster when it cannot be made.
const char *const PG_MISSING = "PostgreSQL is needed: install the Debian packages postgresql and libpq-dev";

// A loopback TCP port that nothing uses at the moment of asking; 0 when none is found.
inline u16 freeLoopbackTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    u16 port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class PgCluster {
public:
    // Makes and starts the cluster; error() says why when it could not.
    PgCluster() {
        m_bin = findBinDir();
        if (m_bin.empty()) {
            m_error = PG_MISSING;
            return;
        }
        if (geteuid() == 0) {
            struct passwd *pw = getpwnam("postgres");
            if (!pw) {
                m_error = "running as root, and there is no \"postgres\" user to run the cluster as";
                return;
            }
            if (chown(m_dir.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                m_error = "cannot give the cluster's directory to the postgres user";
                return;
            }
            m_as = "runuser -u postgres -- ";
        }
        CommandRun init = runCommand(m_as + "'" + m_bin + "/initdb' -D '" + data() +
                                     "' -A trust -U cubeyard -E UTF8 --no-sync >'" + m_dir.path() +
                                     "/initdb.log' 2>&1; echo $?");
        if (init.out != "0\n") {
            m_error = "initdb failed: " + readFile(m_dir.path() + "/initdb.log");
            return;
        }
        for (int attempt = 0; attempt < 5 && !m_running; attempt++) {
            m_port = freeLoopbackTcpPort();
            m_running = start();
        }
        if (!m_running)
            m_error = "the cluster did not start: " + readFile(m_dir.path() + "/server.log");
    }
    ~PgCluster() {
        if (m_running)
            stop();
    }
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    bool ok() const { return m_running; }
    const std::string &error() const { return m_error; }
    u16 port() const { return m_port; }
    // The connection string of database dbname.
    std::string conninfo(const std::string &dbname = "postgres") const {
        return "host=127.0.0.1 port=" + std::to_string(m_port) + " user=cubeyard dbname=" + dbname +
               " connect_timeout=10";
    }
    // Runs SQL through psql; true when it succeeded.
    bool sql(const std::string &statement, const std::string &dbname = "postgres") const {
        CommandRun r = runCommand("'" + m_bin + "/psql' -X -q -v ON_ERROR_STOP=1 '" + conninfo(dbname) +
                                  "' -c \"" + statement + "\" >/dev/null 2>&1; echo $?");
        return r.out == "0\n";
    }
    // A new empty database.
    std::string createDatabase() {
        std::string name = "world" + std::to_string(++m_databases);
        return sql("CREATE DATABASE " + name) ? name : "";
    }

    // Starts the stopped cluster on the same port; fast stop (every connection is cut).
    bool start() {
        m_running = pgctl("-w -t 60 -l '" + m_dir.path() + "/server.log' -o \"-c listen_addresses=127.0.0.1 -c port=" +
                          std::to_string(m_port) + " -c unix_socket_directories='" + m_dir.path() +
                          "' -c fsync=off\" start");
        return m_running;
    }
    bool stop() {
        bool stopped = pgctl("-w -t 60 -m fast stop");
        if (stopped)
            m_running = false;
        return stopped;
    }

private:
    std::string data() const { return m_dir.path() + "/data"; }
    bool pgctl(const std::string &args) {
        CommandRun r = runCommand(m_as + "'" + m_bin + "/pg_ctl' -D '" + data() + "' " + args +
                                  " >/dev/null 2>&1; echo $?");
        return r.out == "0\n";
    }
    // Debian keeps the server programs out of PATH, one directory per major version: the newest.
    static std::string findBinDir() {
        CommandRun r = runCommand("for d in $(pg_config --bindir 2>/dev/null) $(ls -d /usr/lib/postgresql/*/bin "
                                  "2>/dev/null | sort -V -r); do [ -x \"$d/initdb\" ] && [ -x \"$d/pg_ctl\" ] "
                                  "&& echo \"$d\" && break; done");
        std::string dir = r.out;
        while (!dir.empty() && dir.back() == '\n')
            dir.pop_back();
        return dir;
    }

    TempDir m_dir;
    std::string m_bin;
    std::string m_as;
    std::string m_error;
    u16 m_port = 0;
    bool m_running = false;
    int m_databases = 0;
};

// The one cluster of a test process, started when a test first asks for it (tests that need none pay
// nothing for it) and stopped when the process ends.
inline PgCluster &sharedPgCluster() {
    static std::unique_ptr<PgCluster> cluster(new PgCluster());
    return *cluster;
}
