// What the operator has of a running server, set up from the settings: the metrics endpoint
// (metrics_address, with the web map's players.json and, with webmap_directory, its files), the bans of the
// map directory (bans.txt), the commands of AdminCommands read from standard input (when it is a terminal or
// a pipe) and from the control socket (control_socket). Thread safety: the main loop constructs it, calls
// start, poll and stopRequested; the endpoint serves on threads of its own and reads only the server's
// atomics.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ops/admin.h"
#include "ops/bans.h"
#include "ops/controlsocket.h"
#include "ops/httpendpoint.h"
#include "ops/linebuffer.h"

class Server;

// The ban file's name in the map directory, and the control socket's when control_socket is empty.
const char *const BANS_FILE_NAME = "bans.txt";
const char *const CONTROL_SOCKET_FILE_NAME = "control.sock";

class OperatorServices {
public:
    OperatorServices(Server &server, const std::string &map_dir);
    ~OperatorServices(); // stops the endpoint, removes the socket
    OperatorServices(const OperatorServices &) = delete;
    OperatorServices &operator=(const OperatorServices &) = delete;

    // Loads the bans and sets them on the server, starts the endpoint and opens the socket as configured.
    // What cannot be set up is logged and left out; the server runs on without it.
    void start();
    // Runs the commands that arrived and advances a shutdown countdown by dtime.
    void poll(float dtime);
    // A shutdown countdown ran out.
    bool stopRequested() const { return m_admin.stopDue(); }

private:
    std::string run(const InputLine &line, const char *source);
    void pollStdin();
    void refreshPlayersJson(float dtime);

    Server &m_server;
    std::string m_map_dir;
    BanList m_bans;
    AdminCommands m_admin;
    MetricsEndpoint m_endpoint;
    ControlSocket m_socket;
    bool m_stdin_open = false;
    // players.json as of the last refresh: made on the main loop, read by the endpoint's threads.
    std::mutex m_players_json_mutex;
    std::string m_players_json = "{\"players\":[]}";
    float m_players_json_timer = 0;
    LineBuffer m_stdin_buffer{ADMIN_MAX_LINE_BYTES};
};
