// The real server executable, started on a free loopback port in a temporary directory with its own map
// directory and configuration, and stopped by a signal.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"
#include "support/testutil.h"

// Under a sanitizer the server is slower and keeps shadow memory: end-to-end tests scale down by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// Whether the process runs: neither gone nor ended and waiting to be reaped.
inline bool processAlive(pid_t pid) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/stat");
    std::string pidfield, comm, state;
    is >> pidfield >> comm >> state;
    return is && state != "Z" && state != "X";
}

// A memory figure of the process in kB, by its name in /proc/<pid>/status ("VmRSS": resident now,
// "VmHWM": the most it was resident), or -1 when it cannot be read.
inline long processMemoryKb(pid_t pid, const std::string &field) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(is, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

class ServerProcess {
public:
    static const int START_ATTEMPTS = 5;

    // config: the configuration file's text.
    explicit ServerProcess(const std::string &config = "") : m_port(freeLoopbackPort()) {
        m_config = m_dir.write("server.conf", config);
        m_map_dir = m_dir.path() + "/map";
        m_out = m_dir.path() + "/out.txt";
    }
    ~ServerProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_copier.joinable())
            m_copier.join();
    }

    // Runs the next start under a file size limit (RLIMIT_FSIZE) of bytes. Its output then goes through a
    // pipe, which the limit does not cover, so the log lines still arrive.
    void setFileSizeLimit(rlim_t bytes) { m_file_size_limit = bytes; }

    // Starts the server and waits until it serves its port. False when it does not within the time or
    // ends first. A port that something else took after it was chosen is replaced by another free one.
    // Started again on the same directory, it waits for this run's start line.
    bool start() {
        bool started = false;
        for (int attempt = 0; attempt < START_ATTEMPTS && !started; attempt++) {
            size_t from = output().size();
            if (!launch())
                break;
            for (int waited = 0; waited < 60000 && !started; waited += 100) {
                if (waitForOutput("Server started on port " + std::to_string(m_port), 100, from))
                    started = true;
                else if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
            }
            if (started || m_pid > 0)
                break;
            if (m_copier.joinable())
                m_copier.join(); // the whole output is in the file
            std::string out = output().substr(from);
            if (out.find("Cannot serve UDP port") == std::string::npos &&
                out.find("Bind failed") == std::string::npos)
                break;
            m_port = freeLoopbackPort();
        }
        m_file_size_limit = RLIM_INFINITY;
        return started;
    }

    // Starts the server on m_port without waiting for it; false when the output pipe of a limited run
    // cannot be made.
    bool launch() {
        std::vector<std::string> args = {CUBEYARD_SERVER_BINARY, "--port", std::to_string(m_port), "--config",
                                         m_config, "--map-dir", m_map_dir};
        args.insert(args.end(), m_extra_args.begin(), m_extra_args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (m_copier.joinable())
            m_copier.join();
        int pipe_fds[2] = {-1, -1};
        if (m_file_size_limit != RLIM_INFINITY && pipe(pipe_fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(m_dir.path().c_str()) != 0)
                _exit(127);
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (pipe_fds[1] >= 0) {
                struct rlimit limit = {m_file_size_limit, m_file_size_limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(127);
                fd = pipe_fds[1];
                close(pipe_fds[0]);
            }
            dup2(fd, 1);
            dup2(fd, 2);
            execv(CUBEYARD_SERVER_BINARY, argv.data());
            _exit(127);
        }
        if (pipe_fds[1] >= 0) {
            // Copies the output to the file until the server's end closes the pipe.
            close(pipe_fds[1]);
            int in = pipe_fds[0];
            std::string out = m_out;
            m_copier = std::thread([in, out] {
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                char buf[4096];
                ssize_t n;
                while ((n = read(in, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0 && write(fd, buf, (size_t)n) != n)
                        break;
                close(fd);
                close(in);
            });
        }
        return true;
    }

    // Waits for the process to end by itself; its exit status, or -1 when it ended by a signal or not in
    // time (it is then killed).
    int waitExit(int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return -1;
    }

    // Options added after the port, configuration and map directory options.
    void addArgs(const std::vector<std::string> &args) {
        m_extra_args.insert(m_extra_args.end(), args.begin(), args.end());
    }
    void setMapDir(const std::string &dir) { m_map_dir = dir; }
    void setPort(u16 port) { m_port = port; }

    // Sends sig and waits for the process; its exit status, or -1 when it ended by a signal or not in time.
    int stop(int sig = SIGTERM) {
        kill(m_pid, sig);
        for (int i = 0; i < 6000; i++) {
            int status;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                if (m_copier.joinable())
                    m_copier.join(); // the whole output is in the file
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Waits until the output holds text (at or after offset from).
    bool waitForOutput(const std::string &text, int timeout_ms, size_t from = 0) {
        return waitForFileText(m_out, text, timeout_ms, from);
    }

    std::string output() const { return readFile(m_out); }
    // The console output (standard output and error) and the log file debug.txt.
    const std::string &outputPath() const { return m_out; }
    std::string logPath() const { return m_dir.path() + "/debug.txt"; }
    u16 port() const { return m_port; }
    // The running process, or -1 when none runs.
    pid_t pid() const { return m_pid; }
    const std::string &mapDir() const { return m_map_dir; }
    // The working directory, which holds debug.txt.
    const std::string &dir() const { return m_dir.path(); }

private:

    TempDir m_dir;
    u16 m_port;
    std::string m_config;
    std::string m_map_dir;
    std::string m_out;
    std::vector<std::string> m_extra_args;
    pid_t m_pid = -1;
    rlim_t m_file_size_limit = RLIM_INFINITY;
    std::thread m_copier; // copies a limited run's output to m_out
};
