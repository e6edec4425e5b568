/*
 * Turns the bot client's command line into a BotArgs and builds its usage texts. One table of
 * commands drives both sides: parseBotArgs takes the command, its name for messages and its
 * permitted options from a row, and the usage functions print the same row. Parsing first picks
 * the command, then looks for a help request, then walks the options, and last checks what depends
 * on several of them together. Bad input is reported through a false return and an error text;
 * nothing is printed here.
 */
#include "botclient/botargs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "net/protocol.h"

namespace {

// Must agree with the default that OPTIONS_HELP states for load, which is written there by hand.
const double BOT_LOAD_DEFAULT_SECONDS = 10.0;

struct CommandInfo {
    BotCommand command;
    const char *name;
    const char *synopsis;
    const char *description;
    // Searched as plain text for the option with a blank on each side, so the blanks at both ends
    // of the string are needed for the first and last option to be found.
    const char *options; // the options it takes, each as " --option "
};

// The order here is the order in botUsage. A new option needs three places: its row here, a line
// in OPTIONS_HELP and a branch in parseBotArgs. Without the branch it would be accepted along with
// its value and have no effect.
const CommandInfo COMMANDS[] = {
    {BOT_COMMAND_STATUS, "status", "status [--address HOST] [--port P] [--name NAME] [--timeout S]",
     "Joins, prints the server's status line, the player list and the time of day, and leaves.",
     " --address --port --name --timeout "},
    {BOT_COMMAND_CHAT, "chat", "chat [--address HOST] [--port P] [--name NAME] [--timeout S] TEXT",
     "Joins, sends TEXT as one chat line (quote it) and leaves once the server has it.",
     " --address --port --name --timeout "},
    {BOT_COMMAND_WATCH, "watch",
     "watch [--address HOST] [--port P] [--name NAME] [--timeout S] [--seconds S]",
     "Joins and prints chat lines, joins and leaves as they arrive, until interrupted or --seconds pass.",
     " --address --port --name --timeout --seconds "},
    {BOT_COMMAND_LOAD, "load",
     "load [--address HOST] [--port P] [--name NAME] [--timeout S] [--seconds S] [--clients N] "
     "[--threads N]",
     "Runs N bots at once: each joins, acknowledges every block, walks a small circle around the spawn\n"
     "sending its player state ten times a second, and counts what it receives. Prints a progress line\n"
     "a second and a summary at the end. Exits with 1 when a bot failed to join or received no block.\n"
     "A few threads drive all the bots, each waiting on the sockets of its share at once; every bot's\n"
     "sockets are made first, then all bots start joining together, each thread sending the first\n"
     "datagrams of its bots one right after the other. A bot's time to its first block counts from its\n"
     "own first datagram.",
     " --address --port --name --timeout --seconds --clients --threads "},
};

// botCommandUsage cuts this text into lines, so its layout matters: an option starts after exactly
// two blanks, and continuation lines are indented further. The last line needs its newline too, or
// that loop would start over from the beginning.
const char *OPTIONS_HELP =
    "  --address HOST  the server's host name or IPv4 address (default 127.0.0.1)\n"
    "  --port P        the server's UDP port (default 30000)\n"
    "  --name NAME     the player name, 1 to 19 bytes (default bot); load names its bots NAME1, NAME2, ...\n"
    "  --timeout S     seconds to wait for each step of joining (default 10)\n"
    "  --seconds S     watch: stop after S seconds (default: until interrupted);\n"
    "                  load: the length of the run (default 10)\n"
    "  --clients N     load: the number of bots, 1 to 1000 (default 10)\n"
    "  --threads N     load: the threads that drive the bots, 1 to 64 (default: one per CPU the\n"
    "                  process may run on, at most one per bot)\n"
    "  --help          show the usage of the command\n";

const CommandInfo *findCommand(BotCommand command) {
    for (const CommandInfo &c : COMMANDS)
        if (c.command == command)
            return &c;
    return nullptr;
}

// Sets v only on success. The first character must be a digit because strtol itself would skip
// blanks and take a sign: "+5" and " 5" are refused, "007" gives 7.
bool parseWhole(const std::string &s, long lo, long hi, long &v) {
    if (s.empty() || s.size() > 20 || !(s[0] >= '0' && s[0] <= '9'))
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    long r = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || r < lo || r > hi)
        return false;
    v = r;
    return true;
}

// Like parseWhole, but for fractions: ".5" and "1e3" pass. The test of the first character keeps
// out signs, "inf" and "nan"; a lone "." fails because strtod stops right at it.
bool parseSeconds(const std::string &s, double lo, double hi, double &v) {
    if (s.empty() || s.size() > 20 || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.'))
        return false;
    char *end = nullptr;
    errno = 0;
    double r = strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(r) || r < lo || r > hi)
        return false;
    v = r;
    return true;
}

bool validName(const std::string &name, size_t max_bytes) {
    if (name.empty() || name.size() > max_bytes)
        return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::string botUsage() {
    std::string s = "Usage: cubeyard-bot COMMAND [options]\n"
                    "A headless game client for checking and loading a running cubeyard server.\n"
                    "Commands:\n";
    for (const CommandInfo &c : COMMANDS)
        s += std::string("  cubeyard-bot ") + c.synopsis + "\n";
    s += "Options:\n";
    s += OPTIONS_HELP;
    s += "Run cubeyard-bot COMMAND --help for the details of a command.\n"
         "Exit status: 0 on success, 1 when the server did not answer or a check failed, 2 on a bad command "
         "line.\n";
    return s;
}

// Falls back to the general usage when the command has no row in the table.
std::string botCommandUsage(BotCommand command) {
    const CommandInfo *c = findCommand(command);
    if (c == nullptr)
        return botUsage();
    std::string s = std::string("Usage: cubeyard-bot ") + c->synopsis + "\n" + c->description + "\n";
    s += "Options:\n";
    // Only the lines of the options this command takes (and --help).
    std::string help = OPTIONS_HELP;
    size_t start = 0;
    // Carries the decision for an option over to its continuation lines: for watch, "--seconds" is
    // found in the row, so the deeper indented line after it is kept as well.
    bool keep = false;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        std::string line = help.substr(start, end - start + 1);
        if (line.compare(0, 4, "  --") == 0) {
            std::string option = line.substr(2, line.find(' ', 2) - 2);
            keep =
                option == "--help" || std::string(c->options).find(" " + option + " ") != std::string::npos;
        }
        if (keep)
            s += line;
        start = end + 1;
    }
    return s;
}

// Resets out first, so nothing survives from an earlier call. After a false return out may be
// partly filled and only error is meaningful. A request for help returns true with out.help set,
// and the caller has to test that before using the rest.
bool parseBotArgs(const std::vector<std::string> &args, BotArgs &out, std::string &error) {
    out = BotArgs();
    if (args.empty()) {
        error = "expected a command: status, chat, watch or load";
        return false;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        out.help = true;
        return true;
    }
    const CommandInfo *command = nullptr;
    for (const CommandInfo &c : COMMANDS)
        if (args[0] == c.name)
            command = &c;
    if (command == nullptr) {
        error = "unknown command \"" + args[0] + "\" (expected status, chat, watch or load)";
        return false;
    }
    out.command = command->command;
    // --help wins wherever it stands among the options.
    for (size_t i = 1; i < args.size() && args[i] != "--"; i++)
        if (args[i] == "--help" || args[i] == "-h") {
            // Nothing else on the line is checked in this case, so a bad port beside --help is no
            // error. A --help standing where an option's value belongs counts too.
            out.help = true;
            return true;
        }
    // Set before the options are read, so that an explicit --seconds replaces it.
    if (out.command == BOT_COMMAND_LOAD)
        out.seconds = BOT_LOAD_DEFAULT_SECONDS;

    std::vector<std::string> positional;
    bool options_done = false; // after "--" every argument is positional
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (options_done) {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" and an empty argument count as positional. A chat text that begins with "-"
        // has to follow "--".
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        // The added blanks stop a shortened option such as "--time" from matching "--timeout".
        if (std::string(command->options).find(" " + a + " ") == std::string::npos) {
            error = "unknown option " + a + " for " + command->name;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        // Takes the next argument whatever it looks like and steps over it. When an option is
        // repeated, the last value wins.
        const std::string &value = args[++i];
        long n = 0;
        if (a == "--address") {
            if (value.empty()) {
                error = "--address needs a host name or address";
                return false;
            }
            out.address = value;
        } else if (a == "--port") {
            if (!parseWhole(value, 1, 65535, n)) {
                error = "--port needs a whole number from 1 to 65535, not \"" + value + "\"";
                return false;
            }
            out.port = (u16)n;
        } else if (a == "--name") {
            out.name = value;
        } else if (a == "--timeout") {
            if (!parseSeconds(value, 0.1, BOT_TIMEOUT_MAX, out.timeout)) {
                error = "--timeout needs seconds from 0.1 to 3600, not \"" + value + "\"";
                return false;
            }
        } else if (a == "--seconds") {
            double lo = out.command == BOT_COMMAND_LOAD ? 0.1 : 0.0;
            if (!parseSeconds(value, lo, BOT_SECONDS_MAX, out.seconds)) {
                error = std::string("--seconds needs seconds from ") + (lo > 0 ? "0.1" : "0") +
                        " to 86400, not \"" + value + "\"";
                return false;
            }
        } else if (a == "--clients" || a == "--threads") {
            long hi = a == "--clients" ? BOT_CLIENTS_MAX : BOT_THREADS_MAX;
            if (!parseWhole(value, 1, hi, n)) {
                error =
                    a + " needs a whole number from 1 to " + std::to_string(hi) + ", not \"" + value + "\"";
                return false;
            }
            (a == "--clients" ? out.clients : out.threads) = (u32)n;
        }
    }

    // load appends the bot number to the name.
    size_t name_max = PLAYERNAME_SIZE - 1;
    // Done after the loop because --clients may follow --name. The highest bot number has the most
    // digits: with a limit of 19 bytes, 10 clients leave 17 for the name and 1000 clients leave
    // 15.
    if (out.command == BOT_COMMAND_LOAD)
        name_max -= std::to_string(out.clients).size();
    if (!validName(out.name, name_max)) {
        error = "--name needs 1 to " + std::to_string(name_max) +
                " bytes without control characters, not \"" + out.name + "\"";
        return false;
    }

    if (out.command == BOT_COMMAND_CHAT) {
        // An unquoted text of two words arrives as two arguments and is refused rather than
        // joined.
        if (positional.size() != 1 || positional[0].empty()) {
            error = "chat needs one TEXT (quote it when it has blanks)";
            return false;
        }
        out.text = positional[0];
    } else if (!positional.empty()) {
        error = std::string(command->name) + " takes no argument \"" + positional[0] + "\"";
        return false;
    }
    return true;
}
