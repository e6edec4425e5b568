// The operator's commands, one line each, from the console or the control socket. Every answer is one or
// more lines whose first word is "ok" or "error:".
//   status | say TEXT | kick NAME [REASON] | ban NAME|ADDRESS | unban NAME|ADDRESS | save |
//   shutdown [SECONDS] | help
// Thread safety: one thread (the main loop) calls execute and step.
#pragma once

#include <string>

#include "ops/bans.h"

class Server;

// The longest command line; longer ones are refused whole.
const size_t ADMIN_MAX_LINE_BYTES = 1024;
// The longest shutdown countdown, and the one without SECONDS.
const u32 ADMIN_MAX_SHUTDOWN_SECONDS = 3600;
const u32 ADMIN_DEFAULT_SHUTDOWN_SECONDS = 10;

class AdminCommands {
public:
    AdminCommands(Server &server, BanList &bans) : m_server(server), m_bans(bans) {}

    // Runs one command line (without its line end) and returns the answer, each line ending in "\n".
    std::string execute(const std::string &line);
    // Advances a shutdown countdown by dtime seconds, sending its chat lines.
    void step(float dtime);
    // True once a shutdown countdown has run out: the caller stops the server.
    bool stopDue() const { return m_shutdown_pending && m_shutdown_left <= 0; }

private:
    std::string status();

    Server &m_server;
    BanList &m_bans;
    bool m_shutdown_pending = false;
    float m_shutdown_left = 0;
    u32 m_last_announced = 0;
};
