// What cubeyard-bot prints: text from the server made safe for a terminal, and the spread of timings in
// the load summary.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

// text in the current locale's multibyte encoding, with every character that is a control character (C0,
// DEL, C1) or that the locale cannot encode shown as '?', so that a server cannot move the cursor, clear
// the screen or garble the terminal.
std::string printableText(const std::wstring &text);
// bytes in the locale's encoding (a player name): likewise, each byte that starts no character shown as '?'.
std::string printableText(const std::string &bytes);

// The count, median, 99th percentile (nearest rank) and largest of a set of samples; all 0 when empty.
struct Spread {
    size_t count = 0;
    double median = 0;
    double p99 = 0;
    double worst = 0;
};
Spread spreadOf(std::vector<double> samples);

// "median 1.2 ms, p99 3.4 ms, worst 5.6 ms" of samples in seconds.
std::string formatSpreadMs(const Spread &spread);
