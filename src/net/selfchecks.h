// The start-up self-checks of the network layer (--enable-unittests), guarding a build on the machine it
// runs on: one datagram through a real UDP socket to itself over loopback, and one handshake and message
// round trip of the transport between two connections joined in memory. The test suite covers both in
// depth.
#pragma once

void selfcheck_socket();
void selfcheck_connection();

// Adds the checks above (add_selfcheck), in that order.
void add_net_selfchecks();
