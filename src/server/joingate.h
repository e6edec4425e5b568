// A rule an operator sets on who may join, asked at every handshake.
#pragma once

#include <string>

#include "net/socket.h"

// The address's IPv4 part as "a.b.c.d" (what bans and kicks by address compare).
std::string ipText(const Address &address);

class JoinGate {
public:
    virtual ~JoinGate() = default;
    // Why the player name from address must not join, or "" when it may. Called on the server thread with
    // both server mutexes held: it must not call back into the server.
    virtual std::string joinRefusal(const std::string &name, const Address &address) = 0;
};
