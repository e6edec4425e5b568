// The dedicated server's entry point: logging, settings, configuration file, port and map directory, then
// the server and the main loop that drives it.
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <locale>
#include <map>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/exceptions.h"
#include "common/selfcheck.h"
#include "common/settings.h"
#include "common/utility.h"
#include "items/materials.h"
#include "net/selfchecks.h"
#include "net/socket.h"
#include "ops/operatorservices.h"
#include "server/server.h"
#include "server/sessions.h"
#include "terrain/selfchecks.h"
#include "world/mapnode.h"
#include "world/selfchecks.h"

namespace {

const u16 DEFAULT_PORT = 30000;

const char *const BANNER[6] = {
    "|   #### #   # ####  ##### #   #  ###  ####  ####  |",
    "|  #     #   # #   # #      # #  #   # #   # #   # |",
    "|  #     #   # ####  ####    #   #   # ####  #   # |",
    "|  #     #   # #   # #       #   ##### # #   #   # |",
    "|  #     #   # #   # #       #   #   # #  #  #   # |",
    "|   ####  ###  ####  #####   #   #   # #   # ####  |",
};

std::map<std::string, ValueSpec> allowedOptions() {
    std::map<std::string, ValueSpec> options;
    options["help"] = ValueSpec(VALUETYPE_FLAG);
    options["config"] = ValueSpec(VALUETYPE_STRING, "Load configuration from specified file");
    options["port"] = ValueSpec(VALUETYPE_STRING);
    options["disable-unittests"] = ValueSpec(VALUETYPE_FLAG);
    options["enable-unittests"] = ValueSpec(VALUETYPE_FLAG);
    options["map-dir"] = ValueSpec(VALUETYPE_STRING);
    return options;
}

// "Allowed options:", then per option (in name order) "  --name[ <value>]" and its help text, if any.
void printAllowedOptions(const std::map<std::string, ValueSpec> &options) {
    dstream << "Allowed options:" << std::endl;
    for (const auto &option : options) {
        dstream << "  --" << option.first;
        if (option.second.type != VALUETYPE_FLAG)
            dstream << " <value>";
        dstream << std::endl;
        if (option.second.help != nullptr)
            dstream << "      " << option.second.help << std::endl;
    }
}

// The command line's port when it is given and not 0, else the configuration's, else 30000 with a warning.
u16 choosePort(const Settings &cmd_args) {
    if (cmd_args.exists("port") && cmd_args.getUInt16("port") != 0)
        return cmd_args.getUInt16("port");
    if (g_settings.exists("port") && g_settings.getUInt16("port") != 0)
        return g_settings.getUInt16("port");
    dstream << "Please specify port (in config or on command line)" << std::endl;
    return DEFAULT_PORT;
}

// Reads the configuration file: the one named on the command line (false when it cannot be read), else the
// first readable of the two searched paths, else none.
bool readConfiguration(const Settings &cmd_args) {
    if (cmd_args.exists("config")) {
        std::string path = cmd_args.get("config");
        if (!g_settings.readConfigFile(path.c_str())) {
            dstream << "Could not read configuration from \"" << path << "\"" << std::endl;
            return false;
        }
        return true;
    }
    const char *const search[] = {"../cubeyard.conf", "../../cubeyard.conf"};
    for (const char *path : search)
        if (g_settings.readConfigFile(path))
            break;
    return true;
}

// Set by the first SIGINT or SIGTERM; the main loop then ends and the server is shut down. The handlers
// reset themselves, so a second signal ends the process at once.
std::atomic<bool> g_stop_requested(false);

extern "C" void onStopSignal(int) {
    g_stop_requested.store(true);
}

void installStopSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Starts the server with the stop signals blocked, so that its threads (which inherit the mask) never take
// them: they reach the main thread only.
void startWithoutStopSignals(Server &server, u16 port) {
    sigset_t stop_signals, saved;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &saved);
    server.start(port);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Feeds the server 0.03 s every 30 ms and prints the player list whenever its set of peers changes, until
// a stop signal comes.
void runMainLoop(Server &server, OperatorServices &ops) {
    static int counter = 0;
    static int sum_old = 0;
    while (!g_stop_requested.load()) {
        usleep(30000);
        if (g_stop_requested.load())
            break;
        server.step(0.03f);
        ops.poll(0.03f);
        if (ops.stopRequested())
            break;

        counter--;
        if (counter >= 1)
            continue;
        counter = 10;

        std::list<PlayerInfo> list = server.getPlayerInfo();
        int sum = (int)PIChecksum(list);
        // Strangers joining and leaving change the list as often as they like: it is throttled like a log
        // line, and a change left out is printed at the first check that may print again.
        if (sum != sum_old && log_allowed("Player info", std::cout)) {
            std::cout << getTimestamp() << ": Player info:" << std::endl;
            for (const PlayerInfo &info : list)
                info.PrintLine(&std::cout);
            sum_old = sum;
        }
    }
}

} // namespace

int main(int argc, char *argv[]) {
    debugstreams_init(false, "debug.txt");
    debug_stacks_init();
    DSTACK("int main(int, char**)");

    try {
        initializeMaterialProperties();

        std::map<std::string, ValueSpec> allowed_options = allowedOptions();
        Settings cmd_args;
        bool ret = cmd_args.parseCommandLine(argc, argv, allowed_options);
        if (!ret || cmd_args.getFlag("help")) {
            printAllowedOptions(allowed_options);
            debugstreams_deinit();
            return cmd_args.getFlag("help") ? 0 : 1;
        }

        set_default_settings(g_settings);

        dstream << getTimestamp()
                << ": cubeyard-rq4 server with SER_FMT_VER_HIGHEST=" << (int)SER_FMT_VER_HIGHEST
                << ", ENABLE_TESTS=" << 0 << std::endl;

        // The character-type locale decides how player names and chat convert between bytes and wide text;
        // where "en_US" is missing, a UTF-8 locale that every glibc has stands in for it.
        std::locale::global(std::locale("C"));
        if (setlocale(LC_CTYPE, "en_US") == nullptr)
            setlocale(LC_CTYPE, "C.UTF-8");

        sockets_init();
        atexit(sockets_cleanup);

        if (!readConfiguration(cmd_args)) {
            debugstreams_deinit();
            return 1;
        }

        srand((unsigned int)time(nullptr));

        // --disable-unittests is accepted and has no effect. Checks of modules above common/ are added here
        // with add_selfcheck before run_tests.
        if (cmd_args.getFlag("enable-unittests")) {
            add_world_selfchecks();
            add_terrain_selfchecks();
            add_net_selfchecks();
            run_tests();
        }

        // Heightmap parameters (value-generator texts) and map parameters.
        u16 heightmap_blocksize = g_settings.getUInt16("heightmap_blocksize");
        std::string height_randmax = g_settings.get("height_randmax");
        std::string height_randfactor = g_settings.get("height_randfactor");
        std::string height_base = g_settings.get("height_base");
        float plants_amount = g_settings.getFloat("plants_amount");
        float ravines_amount = g_settings.getFloat("ravines_amount");

        std::cout << std::endl << std::endl;
        for (const char *line : BANNER)
            std::cout << line << std::endl;
        std::cout << std::endl << std::endl;

        u16 port = choosePort(cmd_args);

        DSTACK("Dedicated server branch");

        std::cout << std::endl;
        std::cout << "========================" << std::endl;
        std::cout << "Running dedicated server" << std::endl;
        std::cout << "========================" << std::endl;
        std::cout << std::endl;

        std::string map_dir = "../map";
        if (cmd_args.exists("map-dir"))
            map_dir = cmd_args.get("map-dir");

        HMParams hm_params;
        hm_params.blocksize = heightmap_blocksize;
        hm_params.randmax = height_randmax;
        hm_params.randfactor = height_randfactor;
        hm_params.base = height_base;
        MapParams map_params;
        map_params.plants_amount = plants_amount;
        map_params.ravines_amount = ravines_amount;

        installStopSignals();
        {
            Server server(map_dir, hm_params, map_params);
            OperatorServices ops(server, map_dir);
            startWithoutStopSignals(server, port);
            ops.start();
            runMainLoop(server, ops);

            dstream << getTimestamp() << ": Stopping the server" << std::endl;
            // Destroying the server stops its threads in order; destroying the map saves it.
        }
        dstream << getTimestamp() << ": Server stopped" << std::endl;
    } catch (con::PeerNotFoundException &e) {
        dstream << getTimestamp() << ": Connection timed out." << std::endl;
        debugstreams_deinit();
        return 0;
    } catch (std::exception &e) {
        dstream << std::endl
                << getTimestamp() << ": An unhandled exception occurred: " << e.what() << std::endl;
        debugstreams_deinit();
        return EXIT_FAILURE;
    }

    debugstreams_deinit();
    return 0;
}
