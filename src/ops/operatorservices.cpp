/*
 * Connects the operator's tools to the main loop. start sets up the bans, the endpoint, the
 * control socket and standard input in turn, and must run before poll is of use. Each poll
 * refreshes the players' JSON, then takes commands from standard input and the socket, both of
 * which go through run to m_admin, and last advances m_admin's time. The JSON text is shared with
 * the endpoint's threads under m_players_json_mutex.
 */
#include "ops/operatorservices.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.h"
#include "common/logthrottle.h"
#include "common/settings.h"
#include "common/utility.h"
#include "ops/metrics.h"
#include "server/playersjson.h"
#include "server/server.h"

// m_admin is handed m_bans, so m_bans must stay declared before it in the class: members are built
// in declaration order.
OperatorServices::OperatorServices(Server &server, const std::string &map_dir)
    : m_server(server), m_map_dir(map_dir), m_bans(map_dir + "/" + BANS_FILE_NAME), m_admin(server, m_bans) {}

OperatorServices::~OperatorServices() {
    // The server can outlive this object, so it must let go of m_bans before that is destroyed.
    m_server.setJoinGate(nullptr);
    // The players.json handler uses the mutex and the text, which are declared after m_endpoint
    // and so destroyed before it. Its threads must therefore end here, not in the member's own
    // destructor.
    m_endpoint.stop();
    m_socket.close();
}

void OperatorServices::start() {
    u32 skipped = m_bans.load();
    if (skipped > 0)
        dstream << getTimestamp() << ": WARNING: Skipped " << skipped << " unusable lines of the ban file"
                << std::endl;
    // Set after loading, so that the gate starts out with the bans of the file.
    m_server.setJoinGate(&m_bans);

    std::string address = g_settings.exists("metrics_address") ? g_settings.get("metrics_address") : "";
    if (!address.empty()) {
        const Server &server = m_server;
        std::string error;
        // The endpoint's threads inherit the mask: the stop signals reach the main thread only.
        sigset_t stop_signals, saved;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, &saved);
        std::string tiles_dir =
            g_settings.exists("webmap_directory") ? g_settings.get("webmap_directory") : "";
        // Must precede start, which copies these into its handlers. It is called without a tile
        // directory too, so /players.json is served whenever the endpoint runs.
        m_endpoint.setWebMap(
            [this] {
                // The returned copy is made before the lock is released.
                std::lock_guard<std::mutex> lock(m_players_json_mutex);
                return m_players_json;
            },
            tiles_dir);
        bool started = m_endpoint.start(
            address, [&server] { return formatMetrics(server.getStats(), server.getTransportStats()); },
            error);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (started) {
            dstream << getTimestamp() << ": Metrics served at http://" << address << "/metrics" << std::endl;
            if (!tiles_dir.empty())
                dstream << getTimestamp() << ": Web map of " << tiles_dir << " served at http://" << address
                        << "/" << std::endl;
        } else
            dstream << getTimestamp() << ": WARNING: No metrics endpoint: " << error << std::endl;
    }

    // Empty or unset means the default name in the map directory, "off" means no socket, and
    // anything else is the path itself.
    std::string path = g_settings.exists("control_socket") ? g_settings.get("control_socket") : "";
    if (path.empty())
        path = m_map_dir + "/" + CONTROL_SOCKET_FILE_NAME;
    if (path != "off") {
        std::string error;
        if (m_socket.open(path, error))
            dstream << getTimestamp() << ": Control socket at " << path << std::endl;
        else
            dstream << getTimestamp() << ": WARNING: No control socket: " << error << std::endl;
    }

    // Commands come from a terminal or a pipe; a file or /dev/null on standard input is not a console.
    struct stat st;
    m_stdin_open = isatty(0) || (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode));
}

std::string OperatorServices::run(const InputLine &line, const char *source) {
    if (line.too_long)
        return "error: line longer than " + std::to_string(ADMIN_MAX_LINE_BYTES) + " bytes\n";
    // The throttle limits only the logging; the command runs either way.
    if (log_allowed("Admin command", dstream))
        dstream << getTimestamp() << ": Admin command from " << source << ": " << escapeForLog(line.text)
                << std::endl;
    return m_admin.execute(line.text);
}

void OperatorServices::pollStdin() {
    if (!m_stdin_open)
        return;
    // A terminal is read only while the server is in its foreground: a read from the background would stop
    // the process (SIGTTIN).
    if (isatty(0) && tcgetpgrp(0) != getpgrp())
        return;
    std::vector<InputLine> lines;
    // Bounded per tick, and only what poll says is there: reading never waits.
    for (int reads = 0; reads < 8; reads++) {
        struct pollfd p = {0, POLLIN, 0};
        // A pipe whose writer has gone may report POLLHUP without POLLIN; it must still be read to
        // find the end.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP)))
            break;
        char buf[512];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n > 0) {
            m_stdin_buffer.feed(buf, (size_t)n, lines);
            continue;
        }
        // Nothing to read just now, or a signal came in between: the console stays open for the
        // next tick. Other errors are treated like the end of the input.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The end of the input: the console is closed, the server goes on.
        InputLine last;
        if (m_stdin_buffer.finish(last))
            lines.push_back(last);
        m_stdin_open = false;
        break;
    }
    for (const InputLine &line : lines) {
        std::string answer = run(line, "the console");
        fputs(answer.c_str(), stdout);
    }
    // Standard output may be a pipe or file, where answers would otherwise sit in the buffer.
    if (!lines.empty())
        fflush(stdout);
}

void OperatorServices::refreshPlayersJson(float dtime) {
    m_players_json_timer += dtime;
    if (m_players_json_timer < 1.0f)
        return;
    // Set to zero, not reduced by one second, so a step of 2.5 s causes one refresh and no
    // catching up.
    m_players_json_timer = 0;
    // Built before taking the lock, so the endpoint's threads wait only for the assignment.
    std::string json = playersJson(m_server.getPlayerInfo());
    std::lock_guard<std::mutex> lock(m_players_json_mutex);
    m_players_json = json;
}

void OperatorServices::poll(float dtime) {
    refreshPlayersJson(dtime);
    pollStdin();
    m_socket.poll([this](const InputLine &line) { return run(line, "the control socket"); });
    m_admin.step(dtime);
}
