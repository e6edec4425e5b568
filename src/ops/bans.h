// The bans: player names and IPv4 addresses refused at the handshake, kept in a plain text file (one entry a
// line, "#" starts a comment line) in the map directory.
// Thread safety: m_mutex guards the entries (a leaf lock); joinRefusal runs on the server thread while the
// console changes the list on the main thread.
#pragma once

#include <istream>
#include <mutex>
#include <set>
#include <string>

#include "server/joingate.h"

// The most entries a ban file may hold, and the longest entry.
const size_t BANS_MAX_ENTRIES = 10000;
const size_t BANS_MAX_ENTRY_BYTES = 64;

// True when text is a dotted IPv4 address ("a.b.c.d", each 0 to 255).
bool isIpv4Text(const std::string &text);

class BanList : public JoinGate {
public:
    // path: the ban file; it need not exist.
    explicit BanList(std::string path) : m_path(std::move(path)) {}

    // Reads the file; a missing file is an empty list. Lines that are too long or beyond the most entries are
    // skipped; the count of skipped lines is returned.
    u32 load();
    // The same from a stream of the file's text.
    u32 loadFrom(std::istream &is);
    // Adds or removes an entry and rewrites the file (atomically). False with the reason in error when the
    // entry is not acceptable or the file cannot be written (the list is left as it was).
    bool add(const std::string &entry, std::string &error);
    bool remove(const std::string &entry, std::string &error);
    bool contains(const std::string &entry);
    size_t size();

    std::string joinRefusal(const std::string &name, const Address &address) override;

private:
    bool writeFile(const std::set<std::string> &entries, std::string &error);

    std::string m_path;
    std::mutex m_mutex;
    std::set<std::string> m_entries;
};
