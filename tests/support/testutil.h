// Small fixtures shared by the test folders (header only, so this folder builds no test executable).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/debug.h"

// True in a build under AddressSanitizer or ThreadSanitizer, where tests scale their work down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

// Redirects both log slots into one temporary file for its lifetime; text() returns what was logged.
class LogCapture {
public:
    // Repeated kinds of lines start uncounted, so that what earlier tests logged suppresses nothing here.
    LogCapture() : m_saved{g_debugstreams[0], g_debugstreams[1]}, m_file(tmpfile()) {
        g_debugstreams[0] = m_file;
        g_debugstreams[1] = nullptr;
        g_log_throttle.reset();
    }
    ~LogCapture() {
        g_debugstreams[0] = m_saved[0];
        g_debugstreams[1] = m_saved[1];
        fclose(m_file);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    FILE *file() const { return m_file; }
    std::string text() const {
        fflush(m_file);
        long end = ftell(m_file);
        std::string s(end > 0 ? (size_t)end : 0, '\0');
        rewind(m_file);
        size_t n = fread(&s[0], 1, s.size(), m_file);
        s.resize(n);
        fseek(m_file, 0, SEEK_END);
        return s;
    }

private:
    FILE *m_saved[2];
    FILE *m_file;
};

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/cubeyard-test-XXXXXX";
        char *made = mkdtemp(&templ[0]);
        m_path = made ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty())
            (void)!system(("rm -rf '" + m_path + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    // Writes content to the file name under this directory and returns its full path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string full = m_path + "/" + name;
        std::ofstream(full, std::ios_base::binary) << content;
        return full;
    }

private:
    std::string m_path;
};

inline std::string readFile(const std::string &path) {
    std::ifstream is(path, std::ios_base::binary);
    std::ostringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

// Waits until the file at path holds text (at or after offset from); false when it does not within
// timeout_ms.
inline bool waitForFileText(const std::string &path, const std::string &text, int timeout_ms,
                            size_t from = 0) {
    auto start = std::chrono::steady_clock::now();
    while (readFile(path).find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs a shell command to its end; its exit status (-1 when it ended by a signal) and standard output.
struct CommandRun {
    int status;
    std::string out;
};
inline CommandRun runCommand(const std::string &cmd) {
    CommandRun run{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
