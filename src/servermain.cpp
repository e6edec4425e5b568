// The dedicated server's entry point: logging, settings, configuration file, port and map directory, then
// the server and the main loop that drives it.
#include <atomic>
#include <chrono>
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
#include <thread>
#include <unistd.h>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/exceptions.h"
#include "common/selfcheck.h"
#include "common/settings.h"
#include "common/settingscheck.h"
#include "common/utility.h"
#include "common/version.h"
#include "items/materials.h"
#include "net/selfchecks.h"
#include "net/socket.h"
#include "ops/operatorservices.h"
#include "server/server.h"
#include "server/sessions.h"
#include "storage/mapfiles.h"
#include "storage/maplock.h"
#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/pgmapfiles.h"
#endif
#include "terrain/heightmap.h"
#include "terrain/selfchecks.h"
#include "world/mapnode.h"
#include "world/selfchecks.h"

namespace {

const u16 DEFAULT_PORT = 30000;
// The map's name for the top of a world kept in PostgreSQL (it appears in log lines instead of a directory).
const char *const POSTGRESQL_WORLD_ROOT = "postgresql:world";
// How long a start waits for the world's lock in PostgreSQL, and how often it asks again.
const int WORLD_LOCK_WAIT_MS = 10000;
const int WORLD_LOCK_RETRY_MS = 100;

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
    options["version"] = ValueSpec(VALUETYPE_FLAG, "Print the version and exit");
    options["bind-address"] = ValueSpec(VALUETYPE_STRING, "Listen on this local IPv4 address only");
    return options;
}

// "Allowed options:", then per option (in name order) "  --name[ <value>]" and its help text, if any.
void printAllowedOptions(const std::map<std::string, ValueSpec> &options, std::ostream &out) {
    out << "Allowed options:" << std::endl;
    for (const auto &option : options) {
        out << "  --" << option.first;
        if (option.second.type != VALUETYPE_FLAG)
            out << " <value>";
        out << std::endl;
        if (option.second.help != nullptr)
            out << "      " << option.second.help << std::endl;
    }
}

// The start-up version line without its time stamp.
std::string versionLine() {
    return "cubeyard-rq4 server with SER_FMT_VER_HIGHEST=" + std::to_string((int)SER_FMT_VER_HIGHEST) +
           ", ENABLE_TESTS=0";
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

// The bind address: the command line's, else the configuration's; empty means every local address.
// False, after saying so, when it is not an IPv4 address.
bool chooseBindAddress(const Settings &cmd_args, u32 &address, std::string &text) {
    text = cmd_args.exists("bind-address") ? cmd_args.get("bind-address") : g_settings.get("bind_address");
    text = trim(text);
    address = 0;
    if (text.empty()) {
        text = "0.0.0.0";
        return true;
    }
    if (parseIPv4Address(text, address))
        return true;
    dstream << "Invalid bind address \"" << text << "\": an IPv4 address like 127.0.0.1 is expected"
            << std::endl;
    return false;
}

// Whether the port can be served, found before anything is written to the map directory. The probe socket
// is closed again at once; the server binds its own.
bool portIsFree(u32 address, const std::string &address_text, u16 port) {
    UDPSocket probe;
    probe.setBindAddress(address);
    int error = probe.BindNoEx(port);
    if (error == 0)
        return true;
    dstream << "Cannot serve UDP port " << port << " on " << address_text << ": " << strerror(error)
            << std::endl;
    return false;
}

// Takes the map directory's lock and removes the temporary files of interrupted saves. False, after one
// line that names the directory, when another server uses it or it cannot be locked.
bool lockMapDir(MapDirLock &lock, const std::string &map_dir) {
    std::string error;
    switch (lock.acquire(map_dir, error)) {
    case MapDirLock::LOCKED:
        break;
    case MapDirLock::IN_USE:
        dstream << "Map directory \"" << map_dir << "\" is in use by another server" << std::endl;
        return false;
    case MapDirLock::FAILED:
        dstream << "Cannot lock map directory \"" << map_dir << "\": " << error << std::endl;
        return false;
    }
    unsigned failed = 0;
    unsigned removed = removeStrayTempFiles(map_dir, failed);
    if (removed != 0)
        dstream << getTimestamp() << ": Removed " << removed << " temporary files of an interrupted save from "
                << map_dir << std::endl;
    if (failed != 0)
        dstream << getTimestamp() << ": WARNING: Could not remove " << failed
                << " temporary files of an interrupted save from " << map_dir << std::endl;
    return true;
}

// Set by the first SIGINT or SIGTERM; the main loop then ends and the server is shut down. The handlers
// reset themselves, so a second signal ends the process at once.
std::atomic<bool> g_stop_requested(false);
// Set by SIGHUP (a closed terminal or log rotation): the main loop reopens the log file and goes on.
std::atomic<bool> g_reopen_log_requested(false);

extern "C" void onStopSignal(int) {
    g_stop_requested.store(true);
}

extern "C" void onHangupSignal(int) {
    g_reopen_log_requested.store(true);
}

void installSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onHangupSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

// The world's files as map_backend chooses: the map directory (files stays null, the caller locks the
// directory), or the database of map_postgresql, opened and locked. False, after one line that names the
// database without its password, when that cannot be done.
bool openWorldFiles(MapFiles *&files) {
    files = nullptr;
    std::string backend = g_settings.get("map_backend");
    if (backend == "files")
        return true;
    if (backend != "postgresql") {
        dstream << "Unknown map_backend \"" << backend << "\" (files or postgresql)" << std::endl;
        return false;
    }
#ifdef CUBEYARD_HAVE_POSTGRESQL
    std::string conninfo = g_settings.get("map_postgresql");
    std::string shown = PgMapFiles::redactConninfo(conninfo);
    PgMapFiles *pg = new PgMapFiles(conninfo, POSTGRESQL_WORLD_ROOT);
    PgMapFiles::OpenResult opened = pg->open();
    if (opened == PgMapFiles::IN_USE) {
        // A server killed a moment ago keeps the world's lock until the database sees its connection gone,
        // which under load takes a while: a restart waits for that before it calls the world taken.
        dstream << getTimestamp() << ": The world in PostgreSQL (" << shown << ") is locked; waiting up to "
                << WORLD_LOCK_WAIT_MS / 1000 << " s for the server that holds it to end" << std::endl;
        for (int waited = 0; waited < WORLD_LOCK_WAIT_MS && opened == PgMapFiles::IN_USE;
             waited += WORLD_LOCK_RETRY_MS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(WORLD_LOCK_RETRY_MS));
            opened = pg->open();
        }
    }
    if (opened != PgMapFiles::OPENED) {
        if (opened == PgMapFiles::IN_USE)
            dstream << "The world in PostgreSQL (" << shown << ") is in use by another server" << std::endl;
        else
            dstream << "Cannot open the world in PostgreSQL (" << shown << "): " << pg->lastError() << std::endl;
        delete pg;
        return false;
    }
    dstream << getTimestamp() << ": Keeping the world in PostgreSQL (" << shown << ")" << std::endl;
    files = pg;
    return true;
#else
    dstream << "map_backend = postgresql: this server was built without libpq (Debian package libpq-dev)"
            << std::endl;
    return false;
#endif
}

// Starts the server with the handled signals blocked, so that its threads (which inherit the mask) never
// take them: they reach the main thread only.
void startWithoutSignals(Server &server, u16 port) {
    sigset_t handled, saved;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, &saved);
    server.start(port);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void reopenLogIfRequested() {
    if (!g_reopen_log_requested.exchange(false))
        return;
    if (debugstreams_reopen())
        dstream << getTimestamp() << ": Reopened the log file" << std::endl;
    else
        dstream << getTimestamp() << ": WARNING: Could not reopen the log file" << std::endl;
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
        reopenLogIfRequested();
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
    // Beyond a file size limit a write fails with EFBIG and is reported like any other storage error.
    signal(SIGXFSZ, SIG_IGN);
    debugstreams_init(false, "debug.txt");
    debug_stacks_init();
    DSTACK("int main(int, char**)");

    try {
        initializeMaterialProperties();

        std::map<std::string, ValueSpec> allowed_options = allowedOptions();
        Settings cmd_args;
        bool ret = cmd_args.parseCommandLine(argc, argv, allowed_options);
        if (cmd_args.getFlag("help")) {
            printAllowedOptions(allowed_options, std::cout);
            debugstreams_deinit();
            return 0;
        }
        if (!ret) {
            printAllowedOptions(allowed_options, dstream);
            debugstreams_deinit();
            return 1;
        }
        if (cmd_args.getFlag("version")) {
            std::cout << "cubeyard-server " << CUBEYARD_VERSION << " (" << versionLine() << ")" << std::endl;
            debugstreams_deinit();
            return 0;
        }

        // From here on SIGHUP never ends the process, also not while a big map loads; a stop signal during
        // start-up stops the server as soon as it runs.
        installSignals();

        set_default_settings(g_settings);

        dstream << getTimestamp() << ": " << versionLine() << std::endl;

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
        checkSettings(g_settings, dstream);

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
        // Refused before the map directory is locked (and so made), as the map itself would refuse it.
        if (!UnlimitedHeightmap::isValidBlocksize(hm_params.blocksize))
            throw BaseException("Invalid heightmap blocksize");
        MapParams map_params;
        map_params.plants_amount = plants_amount;
        map_params.ravines_amount = ravines_amount;

        u32 bind_address;
        std::string bind_address_text;
        if (!chooseBindAddress(cmd_args, bind_address, bind_address_text)) {
            debugstreams_deinit();
            return 1;
        }

        // One server per world: the map directory's lock, or the database's, held until the final save is
        // done. Nothing is written to the directory before the port is known to be free.
        MapFiles *world_files;
        if (!openWorldFiles(world_files)) {
            debugstreams_deinit();
            return 1;
        }
        MapDirLock map_lock;
        if (!world_files && !lockMapDir(map_lock, map_dir)) {
            debugstreams_deinit();
            return 1;
        }
        if (!portIsFree(bind_address, bind_address_text, port)) {
            if (world_files)
                delete world_files;
            else
                map_lock.releaseAndRemoveIfNew();
            debugstreams_deinit();
            return 1;
        }

        bool saved;
        {
            Server server(world_files ? POSTGRESQL_WORLD_ROOT : map_dir, hm_params, map_params,
                          world_files ? world_files : new DiskMapFiles());
            server.setBindAddress(bind_address);
            // The bans file and the control socket live in the map directory; a world in the database has
            // none, so they live in the working directory beside debug.txt.
            OperatorServices ops(server, world_files ? "." : map_dir);
            startWithoutSignals(server, port);
            ops.start();
            runMainLoop(server, ops);

            dstream << getTimestamp() << ": Stopping the server" << std::endl;
            saved = server.saveMapAtShutdown();
            // Destroying the server removes its clients; the map is saved already.
        }
        map_lock.release();
        dstream << getTimestamp() << ": Server stopped" << std::endl;
        if (!saved) {
            dstream << getTimestamp() << ": The final save failed: what changed since the last save is lost"
                    << std::endl;
            debugstreams_deinit();
            return EXIT_FAILURE;
        }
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
