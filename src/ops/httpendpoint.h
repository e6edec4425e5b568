// The HTTP endpoint that serves /metrics and, for the web map, /players.json and the files of a tile
// directory (cpp-httplib on threads of its own). Built with the endpoint only
// when the cpp-httplib header is found; without it start() fails with a message saying so.
// Thread safety: start and stop from one thread; the page is made by render on the endpoint's threads, so
// render must be safe to call from any thread and must not take the server's locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/types.h"

// Splits "host:port" (the port 1 to 65535, decimal); false for anything else.
bool parseListenAddress(const std::string &text, std::string &host, u16 &port);

// True when this build has the endpoint.
bool metricsEndpointAvailable();

class MetricsEndpoint {
public:
    MetricsEndpoint();
    ~MetricsEndpoint(); // stops
    MetricsEndpoint(const MetricsEndpoint &) = delete;
    MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;

    // Serves players()'s text at /players.json and, when tiles_dir is not empty, the web map's files of
    // tiles_dir (resolveStaticFile decides what a request names). Called before start; players must be safe
    // to call from any thread and must not take the server's locks.
    void setWebMap(std::function<std::string()> players, const std::string &tiles_dir);
    // Listens on address ("host:port") and serves render()'s text at /metrics. False with the reason in
    // error when the address is malformed, cannot be bound, or the endpoint is not built.
    bool start(const std::string &address, std::function<std::string()> render, std::string &error);
    // Ends serving and joins the endpoint's threads. Does nothing when not started.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::function<std::string()> m_players;
    std::string m_tiles_dir;
};
