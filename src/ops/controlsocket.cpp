/*
 * Serves short-lived local connections from a polling loop. open() claims the socket path, poll()
 * accepts clients, gathers their bytes in a LineBuffer and passes the first line to the handler,
 * and answer() sends the reply and closes the connection. A client's descriptor of -1 marks it as
 * finished, and poll() then drops it from the list. close() also removes the socket file, and m_fd
 * tells whether there is anything to remove.
 */
#include "ops/controlsocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "ops/admin.h"

namespace {

bool fillAddress(const std::string &path, sockaddr_un &addr) {
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // One byte of sun_path must stay free for the terminator, which the memset has already put
    // there.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// Without this, the accept loop in poll() would block as soon as no connection was waiting.
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// True when a server listens at the socket file path.
bool answering(const sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file whose server has ended still exists, but connecting to it is refused.
    bool ok = connect(fd, (const sockaddr *)&addr, sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

ControlSocket::~ControlSocket() {
    close();
}

bool ControlSocket::open(const std::string &path, std::string &error) {
    close();
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        error =
            "the control socket path must have 1 to " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return false;
    }
    struct stat st;
    // lstat looks at the path itself, so a symbolic link counts as "not a socket" even when it
    // points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "\"" + path + "\" exists and is not a socket";
            return false;
        }
        if (answering(addr)) {
            error = "another server answers on \"" + path + "\"";
            return false;
        }
        // bind() fails on a path that exists, so the abandoned file has to go first.
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Created with no access for group and others, so nobody else can connect even for a moment.
    mode_t old_mask = umask(0177);
    // The mask 0177 takes execute from the owner and everything from the rest: 0777 becomes 0600.
    // It applies to the whole process, so the old one is put back right after bind().
    int r = bind(fd, (const sockaddr *)&addr, sizeof(addr));
    umask(old_mask);
    // The message is built before the cleanup calls, as those may change errno.
    if (r != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        error = "cannot listen on \"" + path + "\": " + strerror(errno);
        ::close(fd);
        // Only a successful bind() created the file; otherwise the path may belong to someone
        // else.
        if (r == 0)
            unlink(path.c_str());
        return false;
    }
    setNonBlocking(fd);
    // Set only after full success, so that a failed open() leaves nothing for close() to unlink.
    m_fd = fd;
    m_path = path;
    return true;
}

// Waiting clients are cut off without an answer. Calling it again does nothing, so open() and the
// destructor may call it in any state.
void ControlSocket::close() {
    for (Client &c : m_clients)
        ::close(c.fd);
    m_clients.clear();
    if (m_fd >= 0) {
        ::close(m_fd);
        unlink(m_path.c_str());
        m_fd = -1;
    }
}

void ControlSocket::answer(Client &client, const std::string &text) {
    // The answer is small against the socket's buffer; what does not fit at once is dropped rather than
    // waited for.
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of a
        // SIGPIPE, which would by default end the process.
        ssize_t n = send(client.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    ::close(client.fd);
    client.fd = -1;
}

void ControlSocket::poll(const std::function<std::string(const InputLine &)> &handler) {
    if (m_fd < 0)
        return;
    auto now = std::chrono::steady_clock::now();
    // The bound keeps a flood of connections from holding the loop here; the rest wait for the
    // next poll.
    for (int accepted = 0; accepted < 64; accepted++) {
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        Client client{fd, LineBuffer(ADMIN_MAX_LINE_BYTES), now};
        // The surplus client is answered and closed without being read, and never enters the list.
        if (m_clients.size() >= CONTROL_MAX_CONNECTIONS) {
            answer(client, "error: too many control connections, try again\n");
            continue;
        }
        m_clients.push_back(std::move(client));
    }
    for (auto i = m_clients.begin(); i != m_clients.end();) {
        Client &c = *i;
        std::vector<InputLine> lines;
        bool ended = false;
        char buf[512];
        // Bounded per poll: a client streaming bytes cannot hold up the main loop.
        for (int reads = 0; reads < 8 && lines.empty(); reads++) {
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                c.buffer.feed(buf, (size_t)n, lines);
            } else {
                if (n == 0)
                    ended = true;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    ended = true;
                break;
            }
        }
        // A client may send its command without a line end and close its sending side; what is
        // left in the buffer then counts as its line.
        if (lines.empty() && ended) {
            InputLine last;
            if (c.buffer.finish(last))
                lines.push_back(last);
        }
        // Only the first line is run; further ones are dropped with the connection. Since this is
        // tested before the time-out, a command that arrives late but before the poll that would
        // expire it is still carried out.
        if (!lines.empty()) {
            answer(c, handler(lines.front()));
        } else if (ended) {
            answer(c, "error: no command received\n");
        } else if (now - c.since > std::chrono::milliseconds(CONTROL_COMMAND_TIMEOUT_MS)) {
            answer(c,
                   "error: no command within " + std::to_string(CONTROL_COMMAND_TIMEOUT_MS / 1000) + " s\n");
        }
        // answer() has closed this client, so it leaves the list; erase() gives the next element
        // to go on with.
        if (c.fd < 0)
            i = m_clients.erase(i);
        else
            ++i;
    }
}
