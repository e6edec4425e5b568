// Splits a byte stream into lines of at most a bound, holding no more than that bound however long a line
// runs: the bytes of a longer line are dropped and the line is reported as too long at its end.
#pragma once

#include <string>
#include <vector>

struct InputLine {
    std::string text; // without the line end; empty when too_long
    bool too_long = false;
};

class LineBuffer {
public:
    explicit LineBuffer(size_t max_bytes) : m_max_bytes(max_bytes) {}
    // Appends data and moves every completed line to out.
    void feed(const char *data, size_t size, std::vector<InputLine> &out);
    // The line started and not ended yet, as a last line (at the end of the input); false when none.
    bool finish(InputLine &line);

private:
    size_t m_max_bytes;
    std::string m_pending;
    bool m_too_long = false;
};
