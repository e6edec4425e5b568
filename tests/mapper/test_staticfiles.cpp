// What a request for the tile directory serves: the page's files, never anything outside the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mapper/staticfiles.h"
#include "support/testutil.h"

namespace {

// Builds a small site directory with a secret file beside it, then passes each request target in a
// table to resolveStaticFile and compares the status, the path and the content type. The table
// relies on the tree built first: many refused targets name something that exists on disk, so
// their 404 shows a refusal and not a missing file.
TEST(StaticFiles, Targets) {
    TempDir dir;
    const std::string root = dir.path() + "/site";
    const std::string outside = dir.path() + "/secret.json";
    // Parents come before children, because mkdir makes one level at a time.
    for (const char *d : {"/site", "/site/tiles", "/site/tiles/0", "/site/tiles/0/-1", "/site/leaflet"})
        ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0775), 0) << d;
    // The index and the temporary file are made for real, so "/tiles.index" and "/.tiles.json.tmp"
    // must get 404 although they exist under root.
    for (const char *f : {"/site/index.html", "/site/map.js", "/site/tiles.json", "/site/tiles.index",
                          "/site/.tiles.json.tmp", "/site/tiles/0/-1/-1.png", "/site/leaflet/leaflet.css",
                          "/secret.json"}) {
        FILE *fp = fopen((dir.path() + f).c_str(), "w");
        ASSERT_TRUE(fp) << f;
        fclose(fp);
    }
    // The link has the same ending as the served tiles.json but leads out of root, so a check of
    // the name alone would let it through.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link.json").c_str()), 0);
    // This link leads to the parent of root: "/up/secret.json" reaches the secret without any ".."
    // in the target.
    ASSERT_EQ(symlink((dir.path()).c_str(), (root + "/up").c_str()), 0);
    // A directory named like an image: existing and ending in .png must not be enough for a 200.
    ASSERT_EQ(mkdir((root + "/dir.png").c_str(), 0775), 0);

    const struct {
        std::string target;
        int status;
        std::string file; // with 200, below root
        std::string type;
    } cases[] = {
        {"/", 200, "/index.html", "text/html; charset=utf-8"},
        {"/index.html", 200, "/index.html", "text/html; charset=utf-8"},
        {"/map.js?v=3", 200, "/map.js", "application/javascript; charset=utf-8"},
        {"/tiles.json", 200, "/tiles.json", "application/json"},
        {"/tiles/0/-1/-1.png", 200, "/tiles/0/-1/-1.png", "image/png"},
        {"/tiles/0/%2d1/-1.png", 200, "/tiles/0/-1/-1.png", "image/png"}, // an encoded "-" is a "-"
        {"/leaflet/leaflet.css", 200, "/leaflet/leaflet.css", "text/css; charset=utf-8"},
        // Outside the pyramid, or not there.
        {"/tiles/0/-1/-2.png", 404, "", ""},
        {"/tiles/-99/0/0.png", 404, "", ""},
        {"/tiles/0/99999999999999999999/0.png", 404, "", ""},
        {"/dir.png", 404, "", ""},
        // Not the page's.
        {"/tiles.index", 404, "", ""},
        {"/.tiles.json.tmp", 404, "", ""},
        {"/tiles", 404, "", ""},
        // Path tricks.
        {"/../secret.json", 404, "", ""},
        {"/tiles/../../secret.json", 404, "", ""},
        {"/%2e%2e/secret.json", 404, "", ""},
        {"/./index.html", 404, "", ""},
        {"//index.html", 404, "", ""},
        {"/link.json", 404, "", ""},
        {"/up/secret.json", 404, "", ""},
        {"/index.html/", 404, "", ""},
        {"/in dex.html", 404, "", ""},
        {"/%2e%2e%2fsecret.json", 400, "", ""},
        {"/..%2Fsecret.json", 400, "", ""},
        {"/..%5csecret.json", 400, "", ""},
        {"/..\\secret.json", 400, "", ""},
        {"/index.html%00.png", 400, "", ""},
        {"/index.html%", 400, "", ""},
        {"/index.html%4", 400, "", ""},
        {"/index.html%zz", 400, "", ""},
        {"index.html", 400, "", ""},
        {"", 400, "", ""},
        {"http://127.0.0.1/index.html", 400, "", ""},
        {"/index.html?" + std::string(STATIC_MAX_TARGET, 'q'), 400, "", ""},
        {"/" + std::string(STATIC_MAX_TARGET, 'a') + ".png", 400, "", ""},
    };
    // Expected paths start from the resolved root, since the temporary directory may itself lie
    // behind a symlink. With a null buffer realpath allocates its result, which is freed once
    // copied.
    const std::string real_root = [&] {
        char *r = realpath(root.c_str(), nullptr);
        std::string s = r;
        free(r);
        return s;
    }();
    for (const auto &c : cases) {
        StaticFile f = resolveStaticFile(root, c.target);
        // Cut to 80 characters because two targets are longer than STATIC_MAX_TARGET and would
        // flood the message.
        EXPECT_EQ(f.status, c.status) << c.target.substr(0, 80);
        if (c.status == 200) {
            EXPECT_EQ(f.path, real_root + c.file) << c.target;
            EXPECT_EQ(f.content_type, c.type) << c.target;
        } else {
            EXPECT_EQ(f.path, "") << c.target.substr(0, 80);
        }
    }
}

} // namespace
