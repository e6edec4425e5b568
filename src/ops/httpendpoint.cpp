#include "ops/httpendpoint.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mapper/staticfiles.h"

// CUBEYARD_HAVE_HTTPLIB is defined by the build when it found cpp-httplib.
#ifdef CUBEYARD_HAVE_HTTPLIB
#include <httplib.h>
#endif

bool parseListenAddress(const std::string &text, std::string &host, u16 &port) {
    size_t colon = text.rfind(':');
    // The last colon splits the text, and at most five digits may follow it, so value stays at
    // 99999 or less and cannot overflow. "h:65536" passes here and fails the range check below.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() - colon > 6)
        return false;
    u32 value = 0;
    for (size_t i = colon + 1; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (u32)(text[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    // The outputs are written only after every check, so a refused address leaves them untouched.
    host = text.substr(0, colon);
    port = (u16)value;
    return true;
}

void MetricsEndpoint::setWebMap(std::function<std::string()> players, const std::string &tiles_dir) {
    m_players = std::move(players);
    m_tiles_dir = tiles_dir;
}

#ifdef CUBEYARD_HAVE_HTTPLIB

namespace {

// The largest file of a tile directory that is served; tiles and the page are far smaller.
const std::streamoff STATIC_MAX_FILE_BYTES = 16 * 1024 * 1024;

void serveStatic(const std::string &root, const httplib::Request &req, httplib::Response &res) {
    // The raw target, not the decoded path: an encoded slash must be seen as such.
    StaticFile file = resolveStaticFile(root, req.target);
    if (file.status == 200) {
        std::ifstream is(file.path, std::ios::binary | std::ios::ate);
        // The file was opened at its end, so the position is its size; -1 stands for a failed open
        // and leads to the 404 below.
        std::streamoff size = is ? (std::streamoff)is.tellg() : -1;
        if (size >= 0 && size <= STATIC_MAX_FILE_BYTES) {
            std::string body((size_t)size, '\0');
            is.seekg(0);
            if (is.read(&body[0], size)) {
                res.set_content(body, file.content_type.c_str());
                return;
            }
        }
        file.status = 404;
    }
    res.status = file.status;
    res.set_content(file.status == 400 ? "bad request\n" : "not found\n", "text/plain");
}

} // namespace

bool metricsEndpointAvailable() {
    return true;
}

// The thread works on server, so it must be joined before an Impl is destroyed.
struct MetricsEndpoint::Impl {
    httplib::Server server;
    std::thread thread;
};

MetricsEndpoint::MetricsEndpoint() = default;

MetricsEndpoint::~MetricsEndpoint() {
    stop();
}

bool MetricsEndpoint::start(const std::string &address, std::function<std::string()> render,
                            std::string &error) {
    // A running endpoint ends before the new address is even parsed, so a failed restart leaves
    // none running.
    stop();
    std::string host;
    u16 port = 0;
    if (!parseListenAddress(address, host, port)) {
        error = "not a host:port address: \"" + address + "\"";
        return false;
    }
    std::unique_ptr<Impl> impl(new Impl);
    // Two worker threads are plenty for a scraper or two; idle keep-alive connections are closed soon.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    impl->server.set_keep_alive_timeout(2);
    impl->server.set_read_timeout(5, 0);
    impl->server.set_write_timeout(5, 0);
    impl->server.Get("/metrics", [render](const httplib::Request &, httplib::Response &res) {
        res.set_content(render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    if (m_players) {
        std::function<std::string()> players = m_players;
        impl->server.Get("/players.json", [players](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(players(), "application/json");
        });
    }
    if (!m_tiles_dir.empty()) {
        std::string root = m_tiles_dir;
        // Handlers are tried in the order they were added, so this catch-all must come last or it
        // would swallow /metrics and /players.json.
        impl->server.Get(".*", [root](const httplib::Request &req, httplib::Response &res) {
            serveStatic(root, req, res);
        });
    }
    // Binding here, not on the new thread, lets the caller learn of a failure; m_impl is still
    // null then.
    if (!impl->server.bind_to_port(host.c_str(), port)) {
        error = "cannot listen on " + address;
        return false;
    }
    // The thread gets the plain pointer because impl is emptied by the move below, while the
    // object itself stays where it is.
    Impl *p = impl.get();
    p->thread = std::thread([p] { p->server.listen_after_bind(); });
    m_impl = std::move(impl);
    return true;
}

void MetricsEndpoint::stop() {
    if (!m_impl)
        return;
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    m_impl.reset();
}

#else

bool metricsEndpointAvailable() {
    return false;
}

// unique_ptr needs a complete type to destroy, even though m_impl stays null in this build.
struct MetricsEndpoint::Impl {};

MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::start(const std::string &, std::function<std::string()>, std::string &error) {
    error = "this build has no metrics endpoint (the cpp-httplib header, Debian package libcpp-httplib-dev, "
            "was not found)";
    return false;
}

void MetricsEndpoint::stop() {}

#endif
