// The web map as an operator runs it: the mapper renders the server's own map directory into a tile
// directory, the server's endpoint serves that directory and /players.json, and headless Chromium shows a
// joined bot's marker where the bot stands and follows it when it walks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../e2e/server_process.h"
#include "botclient/botclient.h"
#include "mapper/mapworld.h"

namespace {

const int TIMEOUT_MS = 30000;

// The status code of one HTTP/1.0 GET of target from the loopback port, or -1 without an answer.
int httpStatus(u16 port, const std::string &target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string answer;
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof(a)) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        if (send(fd, request.data(), request.size(), 0) == (ssize_t)request.size()) {
            char buf[512];
            ssize_t n;
            while (answer.size() < 64 && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
                answer.append(buf, (size_t)n);
        }
    }
    if (fd >= 0)
        close(fd);
    // "HTTP/1.1 404 Not Found"
    return answer.size() >= 12 ? atoi(answer.substr(9, 3).c_str()) : -1;
}

int runStatus(const std::string &cmd) {
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(WebMap, TheServerServesTheMapAndItsPlayersToChromium) {
    sockets_init();
    TempDir site_dir;
    const std::string site = site_dir.path() + "/site";
    const u16 http_port = freeLoopbackPort(SOCK_STREAM);
    ServerProcess server("metrics_address = 127.0.0.1:" + std::to_string(http_port) +
                         "\nwebmap_directory = " + site + "\n");
    // The first start makes the world around a first visitor; the mapper renders what it saved.
    ASSERT_TRUE(server.start()) << server.output();
    {
        BotClient visitor;
        ASSERT_TRUE(visitor.join(Address(127, 0, 0, 1, server.port()), "visitor", TIMEOUT_MS))
            << visitor.join_error;
        EXPECT_TRUE(visitor.runUntil([&] { return visitor.blocks.size() >= 20; }, TIMEOUT_MS));
        visitor.leave(TIMEOUT_MS);
    }
    ASSERT_EQ(server.stop(), 0) << server.output();
    ASSERT_EQ(runStatus("timeout 60 '" CUBEYARD_MAPPER_BINARY "' '" + server.mapDir() + "' --tiles '" + site +
                        "' >'" + site_dir.path() + "/mapper.txt' 2>&1"),
              0)
        << readFile(site_dir.path() + "/mapper.txt");
    ASSERT_TRUE(server.start()) << server.output();
    ASSERT_TRUE(server.waitForOutput("Web map of " + site, TIMEOUT_MS)) << server.output();

    BotClient bot;
    ASSERT_TRUE(bot.join(Address(127, 0, 0, 1, server.port()), "walker", TIMEOUT_MS)) << bot.join_error;
    const v3f first(-123.0f, 30.0f, 51.0f), second(96.0f, 30.0f, -4.0f); // world units, 10 a node

    const std::string move_file = site_dir.path() + "/move";
    const std::string screenshot = CUBEYARD_BINARY_DIR "/webmap-server-screenshot.png";
    remove(screenshot.c_str());
    std::atomic<int> browser_status{-2};
    std::thread browser([&] {
        browser_status = runStatus("timeout 120 /usr/bin/python3 '" CUBEYARD_SOURCE_DIR
                                   "/tests/mapper/webmap_browser.py' --url 'http://127.0.0.1:" +
                                   std::to_string(http_port) + "/' '" + move_file + "' '" + screenshot +
                                   "' walker -12.3,5.1 9.6,-0.4 >'" + site_dir.path() + "/browser.txt' 2>&1");
    });
    // The bot reports its place like a game client until the browser is done, and walks when asked to.
    for (int waited = 0; browser_status == -2 && waited < 150000; waited += 50) {
        bot.sendPlayerState(access(move_file.c_str(), F_OK) == 0 ? second : first, v3f(0, 0, 0), 0, 0);
        bot.runUntil([] { return false; }, 50);
    }
    browser.join();
    std::string out = readFile(site_dir.path() + "/browser.txt");
    if (browser_status == 3 || browser_status == 127)
        FAIL() << "The browser test needs Debian's chromium, chromium-driver and python3-selenium packages: "
               << out;
    EXPECT_EQ(browser_status, 0) << out << "\n" << server.output();
    EXPECT_NE(out.find("ok: "), std::string::npos) << out;
    EXPECT_TRUE(MapWorld::fileExists(screenshot));

    // Nothing outside the tile directory, nor its index, is served, however the path is dressed.
    const struct {
        std::string target;
        int status;
    } requests[] = {
        {"/tiles.json", 200},
        {"/players.json", 200},
        {"/../server.conf", 404},
        {"/%2e%2e/server.conf", 404},
        {"/tiles%2f..%2f..%2fserver.conf", 400},
        {"/tiles.index", 404},
        {"/.server.lock", 404},
        {"/index.html?" + std::string(4000, 'q'), 400},
    };
    for (const auto &r : requests)
        EXPECT_EQ(httpStatus(http_port, r.target), r.status) << r.target.substr(0, 60);
    EXPECT_EQ(server.stop(), 0);
}
