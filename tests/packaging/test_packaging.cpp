// What an operator's machine gets: the install into a temporary DESTDIR (with the systemd unit checked by
// systemd-analyze where it is available), the prerequisite check of tools/prerequisites.sh against stand-in
// package tools, and the Makefile's configure step after a failed configure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/version.h"
#include "support/testutil.h"

namespace {

bool isExecutable(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to an executable file passes as well. Only the
    // owner's execute bit is looked at.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Within single quotes the shell leaves spaces and "$" alone. s itself must hold no single quote,
// which would end the quoting.
std::string quote(const std::string &s) {
    return "'" + s + "'";
}

// A directory of stand-in commands; PATH is set to it alone, so that only the commands linked or written
// here exist for the script.
class FakeBin {
public:
    FakeBin() {
        for (const char *tool : {"sh", "grep", "cut", "tr", "cat", "env", "touch", "dirname"}) {
            std::string real = "/bin/" + std::string(tool);
            // Systems differ in where these tools live, so /usr/bin is the fallback when /bin has
            // no executable of that name.
            if (access(real.c_str(), X_OK) != 0)
                real = "/usr/bin/" + std::string(tool);
            (void)!symlink(real.c_str(), (m_dir.path() + "/" + tool).c_str());
        }
    }
    // Writes an executable shell script named name.
    void script(const std::string &name, const std::string &body) {
        std::string path = m_dir.write(name, "#!/bin/sh\n" + body);
        // The shell runs a command found through PATH only if it is executable.
        chmod(path.c_str(), 0755);
    }
    const std::string &path() const { return m_dir.path(); }

private:
    TempDir m_dir;
};

CommandRun runScript(const FakeBin &bin, const std::string &args) {
    // PATH is changed for this one command only, and sh is named by its full path so that it does
    // not depend on it. args stays unquoted on purpose: "check server tests" must reach the script
    // as three words.
    return runCommand("PATH=" + quote(bin.path()) + " /bin/sh " + quote(CUBEYARD_SOURCE_DIR "/tools/prerequisites.sh") +
                      " " + args + " 2>&1");
}

// dpkg-query that knows a package as installed when a file of its name exists in the bin directory.
const char FAKE_DPKG_QUERY[] = "pkg=\"$3\"\n"
                               "[ -e \"$(dirname \"$0\")/installed-$pkg\" ] && printf 'install ok installed'\n"
                               "exit 0\n";

} // namespace

TEST(Install, IntoATemporaryDestDir) {
    // DESTDIR is put in front of every install path, so nothing lands in the machine's own
    // directories.
    TempDir dest;
    CommandRun install =
        runCommand("DESTDIR=" + quote(dest.path()) + " " CUBEYARD_CMAKE " --install " + quote(CUBEYARD_BINARY_DIR) +
                   " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    const std::string root = dest.path();
    for (const char *tool : {"cubeyard-server", "cubeyard-bot", "cubeyard-mapper"})
        EXPECT_TRUE(isExecutable(root + CUBEYARD_INSTALL_BINDIR "/" + tool)) << tool;
    // An absolute path below root. The rewrite further down cuts root.size() + 1 characters from
    // it, the slash included, because TempDir::write takes a name relative to its directory.
    const std::string conf = root + CUBEYARD_INSTALL_SYSCONFDIR "/cubeyard/cubeyard.conf";
    const std::string example = readFile(CUBEYARD_SOURCE_DIR "/cubeyard.conf.example");
    EXPECT_EQ(readFile(conf), example);
    EXPECT_EQ(readFile(root + CUBEYARD_INSTALL_DOCDIR "/cubeyard.conf.example"), example);
    EXPECT_NE(readFile(root + CUBEYARD_INSTALL_DOCDIR "/cubeyard-server.logrotate").find("/debug.txt {"),
              std::string::npos);
    EXPECT_NE(readFile(root + CUBEYARD_INSTALL_DOCDIR "/cubeyard-server.sysctl").find("\nnet.core.rmem_max = 33554432\n"),
              std::string::npos);

    const std::string unit_path = root + CUBEYARD_INSTALL_UNITDIR "/cubeyard-server.service";
    std::string unit = readFile(unit_path);
    // The newlines at both ends make each entry match a whole line of the unit. ExecStart must
    // carry the final paths without the DESTDIR prefix, since the unit runs on the machine where
    // the files end up.
    const std::string lines[] = {
        "\nExecStart=" CUBEYARD_INSTALL_BINDIR "/cubeyard-server --config " CUBEYARD_INSTALL_SYSCONFDIR
        "/cubeyard/cubeyard.conf --map-dir /var/lib/cubeyard/map\n",
        "\nDynamicUser=yes\n", "\nStateDirectory=cubeyard\n", "\nKillSignal=SIGTERM\n",
        "\nTimeoutStopSec=600\n", "\nRestart=on-failure\n", "\nExecReload=/bin/kill -HUP $MAINPID\n",
        "\nWantedBy=multi-user.target\n",
    };
    for (const std::string &line : lines)
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;

    // The installed server runs.
    CommandRun version = runCommand(quote(root + CUBEYARD_INSTALL_BINDIR "/cubeyard-server") + " --version 2>/dev/null");
    EXPECT_EQ(version.status, 0);
    // The open bracket closes the match after the version, so a longer version that merely starts
    // with the same text does not pass.
    EXPECT_NE(version.out.find("cubeyard-server " CUBEYARD_VERSION " ("), std::string::npos) << version.out;

    // An operator's configuration survives the next install.
    dest.write(conf.substr(root.size() + 1), "port = 30001\n");
    // The same DESTDIR is used again, so this install meets the configuration just rewritten and
    // must leave it alone.
    install = runCommand("DESTDIR=" + quote(dest.path()) + " " CUBEYARD_CMAKE " --install " +
                         quote(CUBEYARD_BINARY_DIR) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    EXPECT_EQ(readFile(conf), "port = 30001\n");

    // systemd's own check of the unit, with the binary where the unit will find it on the machine.
    if (runCommand("command -v systemd-analyze >/dev/null 2>&1").status != 0)
        return;
    // Reached only where systemd-analyze exists; elsewhere the test has ended by now with the
    // checks above as its result.
    std::string checked = unit;
    const std::string bin = CUBEYARD_INSTALL_BINDIR "/cubeyard-server";
    // "ExecStart=" is 10 characters long, so the replacement begins at the binary's path and
    // covers just that. The arguments keep the paths of the real machine.
    checked.replace(checked.find("ExecStart=" + bin) + 10, bin.size(), root + bin);
    // systemd-analyze goes by the file name's suffix to tell the type of unit, so the copy keeps
    // .service.
    std::string copy = dest.write("cubeyard-server.service", checked);
    CommandRun verify = runCommand("systemd-analyze verify " + quote(copy) + " 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.out;
    // Warnings can come with exit status 0, so the output has to be empty as well.
    EXPECT_EQ(verify.out, "") << checked;
}

TEST(Prerequisites, MissingPackagesAreNamedOneLineEach) {
    FakeBin bin;
    bin.script("dpkg-query", FAKE_DPKG_QUERY);
    // Answers 1000 whatever it is asked, so the script takes itself to be run by an ordinary user.
    // No sudo is written into this directory, which leaves it no way to install.
    bin.script("id", "echo 1000\n");
    for (const char *pkg : {"g++", "make"})
        bin.script(std::string("installed-") + pkg, "");

    CommandRun check = runScript(bin, "check server tests");
    // The exit status tells the outcomes apart: 1 for missing packages, 0 when all are there, 2
    // for a group the script does not know.
    EXPECT_EQ(check.status, 1);
    // Compared as a whole, so the order counts too: the server's packages come before those of the
    // tests, and the installed g++ and make are not mentioned.
    EXPECT_EQ(check.out, "Missing Debian package cmake (needed to build the server): apt-get install cmake\n"
                         "Missing Debian package zlib1g-dev (needed to build the server): apt-get install "
                         "zlib1g-dev\n"
                         "Missing Debian package libgtest-dev (needed to build and run the tests): apt-get "
                         "install libgtest-dev\n"
                         "Missing Debian package libpq-dev (needed to build and run the tests): apt-get install "
                         "libpq-dev\n"
                         "Missing Debian package postgresql (needed to build and run the tests): apt-get "
                         "install postgresql\n");

    // Not root and no sudo: nothing can be installed.
    CommandRun install = runScript(bin, "install server");
    EXPECT_EQ(install.status, 1);
    EXPECT_NE(install.out.find("Missing Debian package cmake (needed to build the server)"), std::string::npos)
        << install.out;
    EXPECT_NE(install.out.find("not root and no sudo"), std::string::npos) << install.out;

    // The two marker files complete the server's set. The test packages are still missing, which
    // must not matter to a check of the server alone.
    for (const char *pkg : {"cmake", "zlib1g-dev"})
        bin.script(std::string("installed-") + pkg, "");
    EXPECT_EQ(runScript(bin, "check server").status, 0);
    EXPECT_EQ(runScript(bin, "check nonsense").status, 2);
}

TEST(Prerequisites, InstallsThroughSudoAfterSayingWhich) {
    FakeBin bin;
    bin.script("dpkg-query", FAKE_DPKG_QUERY);
    bin.script("id", "echo 1000\n");
    // Logs its arguments and then really runs them, so one privileged call leaves two lines in the
    // log: sudo's own and that of the command it started.
    bin.script("sudo", "echo \"sudo $*\" >> \"$(dirname \"$0\")/log\"\n\"$@\"\n");
    // apt-get records what it was asked and "installs" the packages.
    bin.script("apt-get", "d=$(dirname \"$0\")\n"
                          "echo \"apt-get $*\" >> \"$d/log\"\n"
                          "for p in \"$@\"; do case \"$p\" in -*|install|update) ;; *) touch \"$d/installed-$p\" ;; "
                          "esac; done\n");
    // With these three marked as installed, the server lacks only zlib1g-dev and the tools only
    // libpng-dev.
    bin.script("installed-g++", "");
    bin.script("installed-make", "");
    bin.script("installed-cmake", "");

    CommandRun install = runScript(bin, "install server tools");
    EXPECT_EQ(install.status, 0) << install.out;
    EXPECT_EQ(install.out, "Installing the missing Debian packages with sudo: zlib1g-dev libpng-dev\n");
    // The package lists are updated before the install. DEBIAN_FRONTEND is set through env behind
    // sudo, because sudo by default does not pass the caller's environment on; env consumes the
    // setting, so apt-get's own line lacks it.
    EXPECT_EQ(readFile(bin.path() + "/log"), "sudo apt-get update\napt-get update\n"
                                             "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "
                                             "zlib1g-dev libpng-dev\n"
                                             "apt-get install -y zlib1g-dev libpng-dev\n");

    CommandRun flags = runScript(bin, "cmake-flags");
    EXPECT_EQ(flags.out, "-DCUBEYARD_TOOLS=ON -DCUBEYARD_TESTS=OFF -DCUBEYARD_BENCH=OFF\n");
}

TEST(Makefile, ConfiguresAgainAfterAFailedConfigure) {
    TempDir tmp;
    // BUILD points the Makefile at a temporary directory, so the failed configure does not disturb
    // a build in the source tree.
    const std::string build = tmp.path() + "/build";
    const std::string make = "make --no-print-directory -C " + quote(CUBEYARD_SOURCE_DIR) + " configure BUILD=" +
                             quote(build);
    // The tests without the tools are refused by CMake: the configure fails and leaves its cache.
    CommandRun failed = runCommand(make + " CMAKE_FLAGS='-DCUBEYARD_TOOLS=OFF -DCUBEYARD_TESTS=ON' 2>&1");
    EXPECT_NE(failed.status, 0) << failed.out;
    // These two checks establish the state the test is about: a cache left behind without a
    // generated Makefile. A configure step that took the cache as proof of success would do
    // nothing on the next run.
    EXPECT_FALSE(readFile(build + "/CMakeCache.txt").empty());
    EXPECT_TRUE(readFile(build + "/Makefile").empty());

    // Run without CMAKE_FLAGS this time, so the refused combination is no longer asked for on the
    // command line.
    CommandRun again = runCommand(make + " 2>&1");
    EXPECT_EQ(again.status, 0) << again.out;
    // Exit status 0 alone would also come from a make that found nothing to do; the generated
    // Makefile shows that CMake ran through.
    EXPECT_FALSE(readFile(build + "/Makefile").empty()) << again.out;
}
