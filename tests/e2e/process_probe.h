// What end-to-end tests look at in a running server process from outside: whether it is alive and how
// much memory it holds; and whether this test binary runs under a sanitizer (which slows the server, so
// floods are scaled down).
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>

#include <cstdlib>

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

// VmRSS of the process in kB, or -1 when it cannot be read.
inline long residentKb(pid_t pid) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(is, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

inline bool processAlive(pid_t pid) {
    std::ifstream is("/proc/" + std::to_string(pid) + "/stat");
    std::string pidfield, comm, state;
    is >> pidfield >> comm >> state;
    return is && state != "Z" && state != "X";
}
