// Helpers of the operators' tests: free TCP ports on loopback, programs from the PATH, HTTP GET through
// cpp-httplib, one command over a control socket, a server started with a pipe on its standard input, and
// other programs started and stopped.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef CUBEYARD_HAVE_HTTPLIB
#include <httplib.h>
#endif

#include <sys/wait.h>
#include <thread>
#include <vector>

#include "botclient/botclient.h"
#include "e2e/server_process.h"

// The full path of program on the PATH, or "".
inline std::string findProgram(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string full = (dir.empty() ? "." : dir) + "/" + program;
        if (access(full.c_str(), X_OK) == 0)
            return full;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// The body of GET http://127.0.0.1:port/path, or "" when it fails or is not 200.
inline std::string httpGet(u16 port, const std::string &path) {
#ifdef CUBEYARD_HAVE_HTTPLIB
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200)
        return "";
    return res->body;
#else
    return "";
#endif
}

// A connected UNIX stream socket to path, or -1.
inline int connectControl(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (const sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything fd sends until it closes, waiting at most timeout_ms; "<no answer>" when nothing came.
inline std::string readAnswer(int fd, int timeout_ms) {
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        answer.append(buf, (size_t)n);
    }
    return answer.empty() ? "<no answer>" : answer;
}

// Sends bytes (a command line with its end, or anything else) on a new connection and returns the answer.
// A sanitized server's main loop, which answers, may wait long for the world.
inline std::string askControl(const std::string &path, const std::string &bytes,
                              int timeout_ms = SANITIZED ? 60000 : 10000) {
    int fd = connectControl(path);
    if (fd < 0)
        return "<cannot connect>";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string answer = readAnswer(fd, timeout_ms);
    close(fd);
    return answer;
}

// A server process whose standard input is the read end of a pipe that the test writes to.
class ConsoleServer {
public:
    explicit ConsoleServer(const std::string &config) : process(config) {}
    ~ConsoleServer() {
        if (m_console >= 0)
            close(m_console);
    }

    // Starts the server with the pipe on its standard input (the child inherits this process's fd 0 for
    // the moment of the fork).
    bool start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        int saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        bool started = process.start();
        dup2(saved, 0);
        close(saved);
        m_console = fds[1];
        return started;
    }
    // Writes text to the server's standard input.
    bool type(const std::string &text) {
        return write(m_console, text.data(), text.size()) == (ssize_t)text.size();
    }
    void closeConsole() {
        close(m_console);
        m_console = -1;
    }
    std::string controlPath() const { return process.mapDir() + "/control.sock"; }

    ServerProcess process;

private:
    int m_console = -1;
};

inline Address serverAddress(const ServerProcess &server) {
    return Address(127, 0, 0, 1, server.port());
}

inline bool hasLine(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

inline bool hasChat(const BotClient &c, const std::wstring &line) {
    for (const std::wstring &l : c.chat)
        if (l == line)
            return true;
    return false;
}

inline bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lets every bot handle what came for about ms milliseconds.
inline void pump(std::initializer_list<BotClient *> bots, int ms) {
    for (BotClient *b : bots)
        b->runUntil([] { return false; }, ms / (int)bots.size());
}

// A program started with its output in a file, ended by SIGTERM (SIGKILL if it does not end).
class ChildProcess {
public:
    bool start(const std::vector<std::string> &argv, const std::string &out) {
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return m_pid > 0;
    }
    ~ChildProcess() { stop(); }
    void stop() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 1000; i++) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};
