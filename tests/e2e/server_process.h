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
#include <vector>

#include "support/loopback.h"
#include "support/testutil.h"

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
    }

    // Starts the server and waits until it serves its port. False when it does not within the time.
    // Started again on the same directory, it waits for this run's start line.
    // A port that something else took after it was chosen is replaced by another free one.
    bool start() {
        for (int attempt = 0; attempt < START_ATTEMPTS; attempt++) {
            size_t from = output().size();
            launch();
            const std::string started = "Server started on port " + std::to_string(m_port);
            for (int waited = 0; waited < 60000; waited += 10) {
                std::string out = output();
                if (out.find(started, from) != std::string::npos)
                    return true;
                int status;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_pid > 0 || output().find("Cannot serve UDP port", from) == std::string::npos)
                return false;
            m_port = freeLoopbackPort();
        }
        return false;
    }

    // Starts the server without waiting for it.
    void launch() {
        std::vector<std::string> args = {CUBEYARD_SERVER_BINARY, "--port", std::to_string(m_port), "--config",
                                         m_config, "--map-dir", m_map_dir};
        args.insert(args.end(), m_extra_args.begin(), m_extra_args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(m_dir.path().c_str()) != 0)
                _exit(127);
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(CUBEYARD_SERVER_BINARY, argv.data());
            _exit(127);
        }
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
};
