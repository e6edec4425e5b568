/*
 * Turns one line of operator text into an action on the server or the ban list and gives back the
 * text of the answer. execute() cleans the line, splits off the first word and runs the matching
 * branch; arguments are checked before anything is changed. A shutdown is only recorded there:
 * step() then counts the time down and writes the chat lines, and stopDue() turns true once the
 * time is used up, so the caller has to keep calling step() after execute(). Names and entries
 * typed by the operator or taken from players pass through escapeForLog before they go into an
 * answer.
 */
#include "ops/admin.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "common/utility.h"
#include "server/server.h"
#include "server/sessions.h"

namespace {

// Returned unchanged as the answer to help, hence the "ok" line at its start. A new command needs
// a line here as well as a branch in execute().
const char *const HELP_TEXT =
    "ok\n"
    "status              players (address, position), uptime, loaded blocks\n"
    "say TEXT            a chat line from the server to everybody\n"
    "kick NAME [REASON]  disconnect a player\n"
    "ban NAME|ADDRESS    refuse a player name or an IPv4 address from now on (and disconnect it)\n"
    "unban NAME|ADDRESS  lift a ban\n"
    "save                a save pass now\n"
    "shutdown [SECONDS]  a countdown in the chat (default 10 s), then the normal stop with the final save\n"
    "help                this list\n";

// The first word of text (from its start) and the rest after the spaces that follow it.
void splitWord(const std::string &text, std::string &word, std::string &rest) {
    // Only the space character separates words, and the rest keeps its inner spacing: "  kick bob
    // too loud" gives "kick" and "bob  too loud". With no second word, rest comes back empty.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) {
        word.clear();
        rest.clear();
        return;
    }
    size_t end = text.find(' ', start);
    word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t next = end == std::string::npos ? std::string::npos : text.find_first_not_of(' ', end);
    rest = next == std::string::npos ? "" : text.substr(next);
}

// Accepts plain digits only, so a sign, a space or a decimal point fails. Seven digits at most
// keep the sum far inside a u32 (9999999), so it cannot wrap; the range check is left to the
// caller. seconds is written only on success.
bool parseSeconds(const std::string &text, u32 &seconds) {
    if (text.empty() || text.size() > 7)
        return false;
    u32 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (u32)(c - '0');
    }
    seconds = v;
    return true;
}

std::wstring serverLine(const std::string &text) {
    return L"# Server: " + narrow_to_wide(text);
}

// Whether a countdown at left seconds says so in the chat.
bool announced(u32 left) {
    // A countdown from 3600 is thus mentioned at 3300, 3000 and so on down to 300, then at 60, 30,
    // 10 and 5 to 1.
    return left == 60 || left == 30 || left == 10 || (left > 0 && left <= 5) || left % 300 == 0;
}

} // namespace

std::string AdminCommands::execute(const std::string &line) {
    if (line.size() > ADMIN_MAX_LINE_BYTES)
        return "error: line longer than " + std::to_string(ADMIN_MAX_LINE_BYTES) + " bytes\n";
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // splitWord knows only spaces, so tabs must be turned into them first. This also changes tabs
    // inside the text of say.
    for (char &c : text)
        if (c == '\t')
            c = ' ';
    std::string command, rest;
    splitWord(text, command, rest);
    // Trailing spaces would otherwise end up in a chat text or a kick reason, and make
    // parseSeconds refuse "shutdown 10 ".
    while (!rest.empty() && rest.back() == ' ')
        rest.pop_back();

    if (command.empty())
        return "error: empty command (try help)\n";
    if (command == "help")
        return HELP_TEXT;
    if (command == "status")
        return status();
    if (command == "say") {
        if (rest.empty())
            return "error: say needs TEXT\n";
        m_server.broadcastChat(serverLine(rest));
        return "ok\n";
    }
    if (command == "kick") {
        std::string name, reason;
        splitWord(rest, name, reason);
        if (name.empty())
            return "error: kick needs NAME\n";
        // "kick bob spam" tells the player "you were kicked: spam"; without a reason the colon is
        // left out too.
        std::string why = "you were kicked" + (reason.empty() ? std::string() : ": " + reason);
        u32 n = m_server.disconnectClients(name, "", serverLine(why));
        if (n == 0)
            return "error: no player named " + escapeForLog(name) + "\n";
        return "ok: kicked " + std::to_string(n) + " client(s) named " + escapeForLog(name) + "\n";
    }
    if (command == "ban" || command == "unban") {
        std::string entry, extra;
        splitWord(rest, entry, extra);
        if (entry.empty())
            return "error: " + command + " needs NAME or ADDRESS\n";
        // A ban entry cannot contain a space, so a second word is refused here rather than
        // ignored. kick, in contrast, takes everything after the name as the reason.
        if (!extra.empty())
            return "error: " + command + " takes one NAME or ADDRESS\n";
        std::string error;
        if (command == "unban") {
            if (!m_bans.remove(entry, error))
                return "error: " + escapeForLog(entry) + ": " + error + "\n";
            return "ok: unbanned " + escapeForLog(entry) + "\n";
        }
        // The entry goes in before anyone is disconnected, so that a player thrown out cannot join
        // again in between. If add() fails, nobody is disconnected. Banning an existing entry
        // succeeds and still disconnects whoever matches.
        if (!m_bans.add(entry, error))
            return "error: " + error + "\n";
        // Text of the form a.b.c.d is matched against addresses, anything else against names; the
        // other argument is passed empty.
        bool address = isIpv4Text(entry);
        u32 n = m_server.disconnectClients(address ? "" : entry, address ? entry : "",
                                           serverLine("you are banned"));
        return "ok: banned " + std::string(address ? "address " : "name ") + escapeForLog(entry) + ", " +
               std::to_string(n) + " client(s) disconnected\n";
    }
    if (command == "save") {
        if (!rest.empty())
            return "error: save takes no argument\n";
        std::string error = m_server.saveNow();
        if (!error.empty())
            return "error: save failed: " + error + "\n";
        return "ok: saved\n";
    }
    if (command == "shutdown") {
        u32 seconds = ADMIN_DEFAULT_SHUTDOWN_SECONDS;
        // seconds keeps the default when no argument was given. A bad argument returns before the
        // members below are touched, so a countdown already running goes on as it was.
        if (!rest.empty() && (!parseSeconds(rest, seconds) || seconds > ADMIN_MAX_SHUTDOWN_SECONDS))
            return "error: shutdown takes SECONDS from 0 to " + std::to_string(ADMIN_MAX_SHUTDOWN_SECONDS) +
                   "\n";
        // A second shutdown command restarts the countdown with the new time. With 0 seconds
        // stopDue() is true at once and no chat line is sent.
        m_shutdown_pending = true;
        m_shutdown_left = (float)seconds;
        // The starting value is announced right here, so step() must see it as already said and
        // speak only for smaller ones.
        m_last_announced = seconds;
        if (seconds > 0)
            m_server.broadcastChat(serverLine("shutting down in " + std::to_string(seconds) + " s"));
        return "ok: shutting down in " + std::to_string(seconds) + " s\n";
    }
    return "error: unknown command \"" + escapeForLog(command) + "\" (try help)\n";
}

void AdminCommands::step(float dtime) {
    if (!m_shutdown_pending)
        return;
    m_shutdown_left -= dtime;
    // At zero or below there is nothing more to say; the pending flag stays set, which is what
    // stopDue() needs to report the end.
    if (m_shutdown_left <= 0)
        return;
    // Rounds up to whole seconds, so 4.2 s left counts as 5. Comparing with m_last_announced makes
    // a number come up once, however many steps fall within that second.
    u32 left = (u32)(m_shutdown_left + 0.999f);
    if (left < m_last_announced) {
        m_last_announced = left;
        if (announced(left))
            m_server.broadcastChat(serverLine("shutting down in " + std::to_string(left) + " s"));
    }
}

// Only the summary line begins with "ok:"; one line per player follows it.
std::string AdminCommands::status() {
    const ServerStats &s = m_server.getStats();
    std::list<PlayerInfo> players = m_server.getPlayerInfo();
    std::ostringstream os;
    os << "ok: " << players.size() << " player(s), uptime " << (s.uptime_ms.load() / 1000) << " s, "
       << s.blocks_loaded.load() << " blocks loaded in " << s.sectors_loaded.load() << " sectors\n";
    for (const PlayerInfo &p : players) {
        std::ostringstream address;
        p.address.print(&address);
        char position[96];
        // snprintf cuts the text to 95 characters and a terminator, so huge coordinates cannot
        // overrun the buffer.
        snprintf(position, sizeof(position), "(%.1f,%.1f,%.1f)", p.position.X, p.position.Y, p.position.Z);
        os << "player " << p.id << " \"" << escapeForLog(p.name) << "\" " << address.str() << " " << position
           << "\n";
    }
    return os.str();
}
