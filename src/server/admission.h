// What peers that have not joined may cost the server. Every new peer gets a client record and a player at
// once, so a stream of handshakes from many source ports would otherwise pile up records until the
// transport's time-out (30 s) removes them. Two bounds keep that small, with named constants below:
// - a peer that goes VERSIONLESS_PEER_TIMEOUT seconds without agreeing a version (TOSERVER_INIT) is told to
//   go and dropped as timed out;
// - at most UNJOINED_PEERS_PER_ADDRESS_MAX peers of one IPv4 address may be without a finished handshake
//   (TOSERVER_INIT2 after an agreed version); a further one is told to go and dropped before it has a
//   client or a player. Its retry gets in once fewer peers of that address are waiting.
// "Told to go" is the transport's disconnect body, which a client takes as the server leaving.
//
// The server members that apply them (refusePeer, dropPeer, expireSessions) are defined in admission.cpp.
#pragma once

#include <map>

#include "common/types.h"
#include "server/sessions.h"

// A game client sends TOSERVER_INIT as soon as it has its peer id, one round trip after its first
// datagram; this leaves room for several resends on a poor link.
const f32 VERSIONLESS_PEER_TIMEOUT = 10.0f;

// Above the 200 bots that a load run joins at once from one address.
const u32 UNJOINED_PEERS_PER_ADDRESS_MAX = 256;

// The clients of address that have not finished the handshake.
u32 unjoinedClientsAt(const std::map<u16, RemoteClient *> &clients, u32 address);
