// The server's figures in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>

#include "net/transportstats.h"
#include "server/serverstats.h"

// The version reported by cubeyard_build_info.
extern const char *const CUBEYARD_BUILD_VERSION;

// Every metric with its HELP and TYPE lines. Reads only atomics: takes no server lock.
std::string formatMetrics(const ServerStats &stats, const con::TransportStats &transport);
