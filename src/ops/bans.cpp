/*
 * Keeps a set of banned names and addresses in memory and mirrors it in a text file. Loading
 * parses the text into a fresh set and then swaps it in; add() and remove() write a changed copy
 * to disk first and swap it in only when that worked, so a failed write leaves the set in memory
 * unchanged. Names and addresses share the one set and are matched as exact text.
 */
#include "ops/bans.h"

#include <cstdio>
#include <fstream>
#include <sstream>

bool isIpv4Text(const std::string &text) {
    int parts = 0;
    size_t i = 0;
    // The loop also runs with i at the end of the text, so that "1.2.3." meets an empty part and
    // is refused.
    while (i <= text.size()) {
        size_t start = i;
        u32 value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (u32)(text[i++] - '0');
        if (i == start || value > 255)
            return false;
        parts++;
        if (i == text.size())
            break;
        if (text[i] != '.' || parts == 4)
            return false;
        i++;
    }
    return parts == 4;
}

namespace {

// These rules protect the file format: a line break inside an entry would split it in two, and a
// leading "#" would turn it into a comment.
bool acceptable(const std::string &entry, std::string &error) {
    if (entry.empty() || entry.size() > BANS_MAX_ENTRY_BYTES) {
        error = "a ban entry has 1 to " + std::to_string(BANS_MAX_ENTRY_BYTES) + " bytes";
        return false;
    }
    // The unsigned type matters: as negative chars, bytes from 0x80 up would compare below the
    // space and names in UTF-8 would be refused.
    for (unsigned char c : entry)
        if (c <= ' ' || c == 0x7f || c == '#') {
            error = "a ban entry has no spaces, control characters or \"#\"";
            return false;
        }
    return true;
}

} // namespace

u32 BanList::load() {
    std::ifstream is(m_path, std::ios::binary);
    return loadFrom(is);
}

u32 BanList::loadFrom(std::istream &is) {
    std::set<std::string> entries;
    u32 skipped = 0;
    std::string line;
    char c;
    bool too_long = false;
    // Read by hand so that one endless line cannot grow a string without bound.
    auto finish = [&]() {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string error;
        // Blank lines and comments within the length bound are passed over without being counted.
        // An overlong line counts as skipped even if it is a comment.
        if (too_long || (!line.empty() && line[0] != '#' &&
                         (!acceptable(line, error) || entries.size() >= BANS_MAX_ENTRIES)))
            skipped++;
        else if (!line.empty() && line[0] != '#')
            entries.insert(line);
        line.clear();
        too_long = false;
    };
    while (is.get(c)) {
        if (c == '\n') {
            // The bound is one byte above the longest entry, which leaves room for the "\r" of a
            // 64-byte entry; finish() strips it before the length is checked.
            finish();
        } else if (line.size() < BANS_MAX_ENTRY_BYTES + 1) {
            line += c;
        } else {
            too_long = true;
        }
    }
    // The last line may lack its line end.
    if (!line.empty() || too_long)
        finish();
    // Parsing needs no lock because it fills a local set; only the swap does.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.swap(entries);
    return skipped;
}

// Called with m_mutex held. Writes a temporary file beside the real one and renames it over it, so
// a reader finds either the old list or the new one. Comments added to the file by hand are not
// carried over.
bool BanList::writeFile(const std::set<std::string> &entries, std::string &error) {
    std::string tmp = m_path + ".tmp";
    {
        std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
        os << "# Banned player names and addresses, one a line.\n";
        for (const std::string &e : entries)
            os << e << "\n";
        // Flushing first brings buffered write errors to light before the check; the enclosing
        // block closes the file before the rename.
        os.flush();
        if (!os) {
            error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), m_path.c_str()) != 0) {
        error = "cannot replace " + m_path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool BanList::add(const std::string &entry, std::string &error) {
    if (!acceptable(entry, error))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looks in the set directly: contains() would lock m_mutex a second time, which a std::mutex
    // does not allow.
    if (m_entries.count(entry))
        return true;
    if (m_entries.size() >= BANS_MAX_ENTRIES) {
        error = "the ban list is full (" + std::to_string(BANS_MAX_ENTRIES) + " entries)";
        return false;
    }
    std::set<std::string> next = m_entries;
    next.insert(entry);
    if (!writeFile(next, error))
        return false;
    m_entries.swap(next);
    return true;
}

bool BanList::remove(const std::string &entry, std::string &error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_entries.count(entry)) {
        error = "not banned";
        return false;
    }
    std::set<std::string> next = m_entries;
    next.erase(entry);
    if (!writeFile(next, error))
        return false;
    m_entries.swap(next);
    return true;
}

bool BanList::contains(const std::string &entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(entry) > 0;
}

size_t BanList::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

std::string BanList::joinRefusal(const std::string &name, const Address &address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The name is tested first, so its reason wins when both are banned. An empty result means
    // that the player may join.
    if (!name.empty() && m_entries.count(name))
        return "the name is banned";
    if (m_entries.count(ipText(address)))
        return "the address is banned";
    return "";
}
