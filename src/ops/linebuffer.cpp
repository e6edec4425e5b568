/*
 * Gathers bytes in m_pending until a newline, keeping an unfinished line between calls, so a line
 * may arrive in pieces.
 */
#include "ops/linebuffer.h"

void LineBuffer::feed(const char *data, size_t size, std::vector<InputLine> &out) {
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (c == '\n') {
            InputLine line;
            // The result is ignored: with nothing pending, line is reset and an empty line is
            // still delivered.
            finish(line);
            out.push_back(line);
            continue;
        }
        if (m_pending.size() < m_max_bytes)
            m_pending += c;
        else
            m_too_long = true;
    }
}

bool LineBuffer::finish(InputLine &line) {
    if (m_pending.empty() && !m_too_long) {
        line = InputLine();
        return false;
    }
    line.too_long = m_too_long;
    line.text = m_too_long ? std::string() : m_pending;
    m_pending.clear();
    m_too_long = false;
    return true;
}
