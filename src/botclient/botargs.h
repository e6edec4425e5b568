// The command line of cubeyard-bot:
//   cubeyard-bot status|chat|watch|load [--address HOST] [--port P] [--name NAME] [--timeout S]
//                [--seconds S] [--clients N] [--threads N] [TEXT]
// Options take their value as the next argument, as the server's own do ("--port 30000"); after "--" every
// argument is TEXT, also one that begins with "-".
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

enum BotCommand {
    BOT_COMMAND_NONE, // no subcommand: only the program's --help
    BOT_COMMAND_STATUS,
    BOT_COMMAND_CHAT,
    BOT_COMMAND_WATCH,
    BOT_COMMAND_LOAD,
};

const u16 BOT_DEFAULT_PORT = 30000;
const u32 BOT_CLIENTS_MAX = 1000;
const u32 BOT_THREADS_MAX = 64;
const double BOT_SECONDS_MAX = 86400.0;
const double BOT_TIMEOUT_MAX = 3600.0;

struct BotArgs {
    BotCommand command = BOT_COMMAND_NONE;
    bool help = false; // --help: print the usage of the command (or of the program) and do nothing else
    std::string address = "127.0.0.1";
    u16 port = BOT_DEFAULT_PORT;
    // The player name; load names its bots NAME1, NAME2, ...
    std::string name = "bot";
    // Seconds to wait for each step of joining, and for the server to acknowledge before leaving.
    double timeout = 10.0;
    // watch: 0 runs until interrupted; load: the length of the run (default 10).
    double seconds = 0.0;
    u32 clients = 10;
    // load: the threads that drive the bots; 0 is one per CPU the process may run on.
    u32 threads = 0;
    std::string text; // chat
};

// The program's usage (every command), and the usage of one command.
std::string botUsage();
std::string botCommandUsage(BotCommand command);

// Parses the arguments after the program name: the command first, then its options in any order (a
// command takes only its own options). Numbers must be whole (or, for the times, decimal) and in range; a
// name must be 1 to 19 bytes without control characters (load: with the bot number appended).
// False with a one-line reason on a bad command line.
bool parseBotArgs(const std::vector<std::string> &args, BotArgs &out, std::string &error);
