// A free UDP port on the loopback interface, for servers that tests and benchmarks start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/types.h"

// A UDP port (or with SOCK_STREAM a TCP port) on the loopback interface that nothing uses at the moment of
// asking.
inline u16 freeLoopbackPort(int type = SOCK_DGRAM) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    u16 port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof(a)) == 0) {
        socklen_t len = sizeof(a);
        if (getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    if (fd >= 0)
        close(fd);
    return port;
}
