// The local control socket: a UNIX stream socket (mode 0600, so only the operator's user may connect) on
// which each connection sends one command line and gets its answer before the server closes it. Never
// blocks: poll() accepts and reads what is there, from the main loop.
// Thread safety: one thread (the main loop) uses it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>

#include "ops/linebuffer.h"

// At most this many connections wait for their command; more are answered with an error and closed.
const size_t CONTROL_MAX_CONNECTIONS = 16;
// A connection that sends no full line in this time is answered with an error and closed.
const int CONTROL_COMMAND_TIMEOUT_MS = 5000;

class ControlSocket {
public:
    ControlSocket() = default;
    ~ControlSocket(); // closes and removes the socket file
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    // Listens at path. A socket file left there by an ended server is replaced; one where a server still
    // answers, or any other file, is not. False with the reason in error.
    bool open(const std::string &path, std::string &error);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Accepts waiting connections, reads what they sent and answers every completed line with
    // handler(line) (lines over the bound get handler's error for them: an InputLine with too_long).
    void poll(const std::function<std::string(const InputLine &)> &handler);

private:
    struct Client {
        int fd;
        LineBuffer buffer;
        std::chrono::steady_clock::time_point since;
    };
    void answer(Client &client, const std::string &text);

    int m_fd = -1;
    std::string m_path;
    std::list<Client> m_clients;
};
