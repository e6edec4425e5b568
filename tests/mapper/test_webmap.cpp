// The web map in a real browser: tiles rendered by the mapper, served from a loopback port with a
// players.json that moves, and shown by headless Chromium (driven through chromium-driver by
// webmap_browser.py). The screenshot is kept in the build directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "mapper/mapworld.h"

namespace {

struct CommandRun {
    int status;
    std::string out;
};

CommandRun run(const std::string &cmd, const std::string &tmp) {
    int status = system((cmd + " >'" + tmp + "/out' 2>&1").c_str());
    return CommandRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(tmp + "/out")};
}

TEST(WebMap, ShowsTilesAndMovingPlayersInChromium) {
    // Grass on two sectors either side of the origin, a stone hill on one.
    MapWorld world;
    for (s16 sx : {-1, 0}) {
        MapBlock block(nullptr, v3s16(sx, 0, 0));
        for (s16 x = 0; x < 16; x++)
            for (s16 z = 0; z < 16; z++)
                MapWorld::column(block, x, z, 0, 2, CONTENT_GRASS);
        for (s16 z = 4; z < 12; z++)
            MapWorld::column(block, 6, z, 0, 9, CONTENT_STONE);
        world.writeBlock(block);
    }
    TempDir tmp;
    const std::string site = tmp.path() + "/site";
    CommandRun mapper = run("timeout 60 '" CUBEYARD_MAPPER_BINARY "' '" + world.path() + "' --tiles '" + site + "'",
                     tmp.path());
    ASSERT_EQ(mapper.status, 0) << mapper.out;

    const std::string screenshot = CUBEYARD_BINARY_DIR "/webmap-screenshot.png";
    remove(screenshot.c_str());
    CommandRun browser = run("timeout 120 /usr/bin/python3 '" CUBEYARD_SOURCE_DIR "/tests/mapper/webmap_browser.py' '" +
                          site + "' '" + screenshot + "' 'al<i>ce' -12.3,5.1 9.6,-0.4",
                      tmp.path());
    if (browser.status == 3 || browser.status == 127)
        FAIL() << "The browser test needs Debian's chromium, chromium-driver and python3-selenium packages: "
               << browser.out;
    ASSERT_EQ(browser.status, 0) << browser.out;
    EXPECT_NE(browser.out.find("ok: "), std::string::npos) << browser.out;
    EXPECT_TRUE(MapWorld::fileExists(screenshot));
}

} // namespace
