// Runs the built server executable in a temporary directory and checks its output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback.h"
#include "common/version.h"
#include "support/testutil.h"

namespace {

typedef CommandRun ServerRun;

// Runs the server with args (already shell-quoted) in dir, standard error merged into standard output
// unless redirect says otherwise.
ServerRun runServer(const std::string &dir, const std::string &args, const char *redirect = "2>&1",
                    int timeout_s = 60) {
    ServerRun run = runCommand("cd '" + dir + "' && timeout " + std::to_string(timeout_s) + " '" +
                               CUBEYARD_SERVER_BINARY "' " + args + " " + redirect);
    // The material table announces each of its 256 entries on the console before main runs.
    const std::string material_line = "MaterialProperties::MaterialProperties()\n";
    for (size_t at; (at = run.out.find(material_line)) != std::string::npos;)
        run.out.erase(at, material_line.size());
    return run;
}

const char OPTIONS[] = "Allowed options:\n"
                       "  --bind-address <value>\n"
                       "      Listen on this local IPv4 address only\n"
                       "  --config <value>\n"
                       "      Load configuration from specified file\n"
                       "  --disable-unittests\n"
                       "  --enable-unittests\n"
                       "  --help\n"
                       "  --map-dir <value>\n"
                       "  --port <value>\n"
                       "  --version\n"
                       "      Print the version and exit\n";

const char SEPARATOR[] = "\n\n-------------\n  Separator  \n-------------\n\n";

// The server runs two levels down, so that both searched configuration paths stay inside the directory.
class ServerMain : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_run_dir = m_dir.path() + "/a/b";
        ASSERT_EQ(system(("mkdir -p '" + m_run_dir + "'").c_str()), 0);
    }
    TempDir m_dir;
    std::string m_run_dir;
};

// Holds a UDP port on all interfaces, as the server binds it, while it exists.
class UDPSocketHold {
public:
    explicit UDPSocketHold(u16 port) : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        if (m_fd >= 0)
            (void)!bind(m_fd, (sockaddr *)&a, sizeof(a));
    }
    ~UDPSocketHold() {
        if (m_fd >= 0)
            close(m_fd);
    }
    UDPSocketHold(const UDPSocketHold &) = delete;
    UDPSocketHold &operator=(const UDPSocketHold &) = delete;

private:
    int m_fd;
};

} // namespace

TEST_F(ServerMain, HelpAndCommandLineErrors) {
    const struct {
        const char *args;
        int status;
        std::string out;
    } cases[] = {
        {"--help", 0, std::string("Valid command-line parameter: \"help\" = \"true\"\n") + OPTIONS},
        {"--port 1 --help", 0,
         std::string("Valid command-line parameter: \"port\" = \"1\"\n"
                     "Valid command-line parameter: \"help\" = \"true\"\n") +
             OPTIONS},
        {"--bogus", 1, std::string("Unknown command-line parameter \"--bogus\"\n") + OPTIONS},
        // A help flag stored before the bad argument still makes it a help request.
        {"--help --bogus", 0,
         std::string("Valid command-line parameter: \"help\" = \"true\"\n"
                     "Unknown command-line parameter \"--bogus\"\n") +
             OPTIONS},
        {"port", 1, std::string("Invalid command-line parameter \"port\": --<option> expected.\n") + OPTIONS},
        {"--map-dir", 1,
         std::string("Invalid command-line parameter \"map-dir\": missing value\n") + OPTIONS},
    };
    for (const auto &c : cases) {
        ServerRun run = runServer(m_run_dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.out, c.out) << c.args;
    }
    // Every run appended its separator and its log to the same debug.txt.
    std::string log = readFile(m_run_dir + "/debug.txt");
    EXPECT_EQ(log.rfind(SEPARATOR + std::string("Valid command-line parameter: \"help\""), 0), 0u) << log;
    size_t separators = 0;
    for (size_t pos = 0; (pos = log.find(SEPARATOR, pos)) != std::string::npos; pos++)
        separators++;
    EXPECT_EQ(separators, 6u);
}

// A map directory that cannot be made: start-up ends at the map directory's lock, before any port is
// bound. The running server is tested in tests/e2e.
const char UNUSABLE_MAP_DIR[] = "--map-dir /dev/null/map";

TEST_F(ServerMain, HelpAndVersionGoToStandardOutputErrorsToStandardError) {
    const struct {
        const char *args;
        const char *redirect;
        int status;
        std::string out;
    } cases[] = {
        {"--help", "2>/dev/null", 0, OPTIONS},
        {"--bogus", "2>/dev/null", 1, ""},
        {"--bogus", "2>&1 >/dev/null", 1, std::string("Unknown command-line parameter \"--bogus\"\n") + OPTIONS},
        {"--version", "2>/dev/null", 0,
         "cubeyard-server " CUBEYARD_VERSION " (cubeyard-rq4 server with SER_FMT_VER_HIGHEST=11, "
         "ENABLE_TESTS=0)\n"},
        {"--version --port 1", "2>/dev/null", 0,
         "cubeyard-server " CUBEYARD_VERSION " (cubeyard-rq4 server with SER_FMT_VER_HIGHEST=11, "
         "ENABLE_TESTS=0)\n"},
    };
    for (const auto &c : cases) {
        ServerRun run = runServer(m_run_dir, c.args, c.redirect);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.out, c.out) << c.args << " " << c.redirect;
    }
}

TEST_F(ServerMain, ConfigurationMistakesAreWarnedAbout) {
    m_dir.write("cubeyard.conf", "prot = 30566\nserver_map_save_interval = abc\nport = 30001\n"
                                 "creative_mode = yes\n");
    ServerRun run = runServer(m_run_dir, UNUSABLE_MAP_DIR);
    const char *expected[] = {
        "WARNING: Unknown setting \"prot\" is ignored (did you mean \"port\"?)\n",
        "WARNING: Setting \"server_map_save_interval\" = \"abc\" is not a number: using the default \"60\"\n",
    };
    for (const char *text : expected)
        EXPECT_NE(run.out.find(text), std::string::npos) << text << run.out;
    // Values that parse are taken without a word.
    EXPECT_EQ(run.out.find("WARNING: Setting \"creative_mode\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("WARNING: Setting \"port\""), std::string::npos) << run.out;
}

TEST_F(ServerMain, NamedConfigurationFileUnreadable) {
    // A directory opens like a file; reading it fails.
    ASSERT_EQ(system(("mkdir '" + m_run_dir + "/conf.d'").c_str()), 0);
    for (const char *path : {"missing.conf", "conf.d", "."}) {
        ServerRun run = runServer(m_run_dir, std::string("--config ") + path);
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_NE(run.out.find(std::string("Error opening configuration file \"") + path +
                               "\"\n"
                               "Could not read configuration from \"" +
                               path + "\"\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Running dedicated server"), std::string::npos) << run.out;
    }
}

// A blocksize whose windows could not be generated in bounded memory is refused before the map is touched.
TEST_F(ServerMain, OversizedHeightmapBlocksizeIsRefused) {
    for (const char *blocksize : {"2048", "4096", "16384"}) {
        m_dir.write("a/b/big.conf", std::string("heightmap_blocksize = ") + blocksize + "\n");
        ServerRun run = runServer(m_run_dir, "--config big.conf --map-dir map");
        EXPECT_EQ(run.status, 1) << blocksize << "\n" << run.out;
        EXPECT_NE(run.out.find(": An unhandled exception occurred: Invalid heightmap blocksize\n"),
                  std::string::npos)
            << blocksize << "\n"
            << run.out;
        EXPECT_NE(access((m_run_dir + "/map").c_str(), F_OK), 0) << blocksize;
    }
}

TEST_F(ServerMain, StartUpSearchesConfigurationAndWarnsAboutPort) {
    m_dir.write("cubeyard.conf", "# test\nport = not a number\nplants_amount = 0.5\n");
    ServerRun run = runServer(m_run_dir, std::string("--enable-unittests ") + UNUSABLE_MAP_DIR);
    EXPECT_NE(run.status, 0) << run.out;
    const char *in_order[] = {
        "Valid command-line parameter: \"enable-unittests\" = \"true\"\n",
        " server with SER_FMT_VER_HIGHEST=11, ENABLE_TESTS=0\n",
        "Error opening configuration file \"../cubeyard.conf\"\n",
        "Parsing configuration file: \"../../cubeyard.conf\"\n",
        "Config name=\"port\" value=\"not a number\"\n",
        "Config name=\"plants_amount\" value=\"0.5\"\n",
        // Every module's self-check by name, in the order of the subsystems, and all passed.
        "run_tests() started\n",
        "Running self-check: utility\n",
        "Running self-check: settings\n",
        "Running self-check: compression\n",
        "Running self-check: mapnode\n",
        "Running self-check: voxel\n",
        "Running self-check: mapblock\n",
        "Running self-check: mapsector\n",
        "Running self-check: heightmap\n",
        "Running self-check: socket\n",
        "Running self-check: connection\n",
        "run_tests() passed\n",
        "\n\n|",
        "|\n\n\n",
        "Please specify port (in config or on command line)\n",
        "\n========================\nRunning dedicated server\n========================\n\n",
        "Cannot lock map directory \"/dev/null/map\": cannot make the directory: Not a directory\n",
    };
    size_t pos = 0;
    for (const char *text : in_order) {
        size_t found = run.out.find(text, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << run.out;
        pos = found + 1;
    }
    EXPECT_EQ(run.out.find("Error opening configuration file \"../../cubeyard.conf\""), std::string::npos);
}

// The port chosen is seen by holding it: the server's bind then fails. A server that chose any other port
// would run on it until the time-out.
TEST_F(ServerMain, PortRules) {
    const std::string free_port = std::to_string(freeLoopbackPort());
    const struct {
        std::string args;
        const char *config; // null: no configuration file
        std::string port;   // the port the server must bind
        bool warning;
    } cases[] = {
        {"", nullptr, "30000", true},
        {"--port 0", nullptr, "30000", true},
        {"--port abc", nullptr, "30000", true},
        {"--port ''", "port = 0\n", "30000", true},
        {"", "port =\n", "30000", true},
        {"--port 70000", nullptr, "65535", false},
        {"", "port = 30001\n", "30001", false},
        {"--port " + free_port, "port = 0\n", free_port, false},
        {"--port 0", "port = 7\n", "7", false},
        {"--port " + free_port, "port = 7\n", free_port, false},
    };
    for (const auto &c : cases) {
        std::string conf = m_dir.path() + "/a/cubeyard.conf";
        if (c.config)
            m_dir.write("a/cubeyard.conf", c.config);
        else
            unlink(conf.c_str());
        // If something else holds the port already, the server's bind fails all the same.
        UDPSocketHold hold((u16)std::stoi(c.port));
        ServerRun run = runServer(m_run_dir, c.args + " --map-dir map", "2>&1", 30);
        std::string what = c.args + " / " + (c.config ? c.config : "no file") + "\n" + run.out;
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_NE(run.out.find("Cannot serve UDP port " + c.port + " on 0.0.0.0: Address already in use\n"),
                  std::string::npos)
            << what;
        EXPECT_EQ(run.out.find("Please specify port (in config or on command line)") != std::string::npos,
                  c.warning)
            << what;
    }
}
