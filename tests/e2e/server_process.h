// The real server executable, started on a free loopback port in a temporary directory with its own map
// directory and configuration, and stopped by a signal.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/loopback.h"
#include "support/testutil.h"

class ServerProcess {
public:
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
    }

    // Starts the server and waits until it serves its port. False when it does not within the time.
    // Started again on the same directory, it waits for this run's start line.
    bool start() {
        size_t from = output().size();
        std::string port = std::to_string(m_port);
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(m_dir.path().c_str()) != 0)
                _exit(127);
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(CUBEYARD_SERVER_BINARY, CUBEYARD_SERVER_BINARY, "--port", port.c_str(), "--config",
                  m_config.c_str(), "--map-dir", m_map_dir.c_str(), (char *)nullptr);
            _exit(127);
        }
        return waitForOutput("Server started on port " + std::to_string(m_port), 60000, from);
    }

    // Sends sig and waits for the process; its exit status, or -1 when it ended by a signal or not in time.
    int stop(int sig = SIGTERM) {
        kill(m_pid, sig);
        for (int i = 0; i < 6000; i++) {
            int status;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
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

private:
    TempDir m_dir;
    u16 m_port;
    std::string m_config;
    std::string m_map_dir;
    std::string m_out;
    pid_t m_pid = -1;
};
