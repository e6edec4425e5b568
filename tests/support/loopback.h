// A free UDP port on the loopback interface, for servers that tests and benchmarks start.
#pragma once

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/types.h"

// Ports are taken from below the system's range of ephemeral ports (32768 and up on Linux), from which
// every client socket that binds no port of its own gets one: a port chosen there could be taken by some
// test's client between choosing it and the server binding it.
const u16 LOOPBACK_PORT_FIRST = 20000;
const u16 LOOPBACK_PORT_LAST = 32767;

// A UDP port (or with SOCK_STREAM a TCP port) that nothing uses on any local address at the moment of
// asking, chosen at random below the ephemeral range; 0 when none was found.
inline u16 freeLoopbackPort(int type = SOCK_DGRAM) {
    static u32 state = (u32)getpid() * 2654435761u ^ (u32)time(nullptr);
    for (int attempt = 0; attempt < 200; attempt++) {
        state = state * 1664525u + 1013904223u;
        u16 port = (u16)(LOOPBACK_PORT_FIRST + (state >> 8) % (LOOPBACK_PORT_LAST - LOOPBACK_PORT_FIRST + 1));
        int fd = socket(AF_INET, type, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        bool free = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}
