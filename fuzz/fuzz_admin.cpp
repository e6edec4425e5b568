// Operator input comes from a console, a control socket and a ban file that anyone with the operator's
// account may have edited: every byte string must be answered (first word "ok" or "error:") or read
// without crashing, reading past its end or growing memory. Each input is split into command lines as the
// console does and run against a real server on an in-memory network, then read as a ban file and as a
// listen address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../tests/net/fake_network.h"
#include "../tests/support/blankmap.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "items/materials.h"
#include "ops/admin.h"
#include "ops/bans.h"
#include "ops/httpendpoint.h"
#include "ops/linebuffer.h"
#include "server/server.h"

namespace {

// The ban file's directory, removed when the fuzzer ends.
std::string g_dir;

void removeDir() {
    std::remove((g_dir + "/bans.txt").c_str());
    std::remove((g_dir + "/bans.txt.tmp").c_str());
    rmdir(g_dir.c_str());
}

// A few blocks of air around the origin; no generation, no storage.
class FuzzMap : public BlankMap {
public:
    FuzzMap() {
        for (s16 y = -1; y <= 1; y++)
            makeBlock(v3s16(0, y, 0));
    }
    f32 getGroundHeight(v2s16 p, bool generate = false) override { return 0; }
    void save(bool only_changed) override {}
};

struct Harness {
    Harness() {
        debugstreams_init(true, nullptr);
        dout_server_ptr = &dummyout;
        derr_server_ptr = &dummyout;
        dout_con_ptr = &dummyout;
        derr_con_ptr = &dummyout;
        set_default_settings(g_settings);
        initializeMaterialProperties();
        sockets_init();
        server = new Server(new FuzzMap, new FakeSocket(&net, Address(127, 0, 0, 1, 30000)));
        server->serve(30000);
        char dir[] = "/tmp/cubeyard-fuzz-admin-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        g_dir = dir;
        atexit(removeDir);
        bans = new BanList(g_dir + "/bans.txt");
        admin = new AdminCommands(*server, *bans);
    }
    FakeNetwork net;
    Server *server;
    BanList *bans;
    AdminCommands *admin;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness *h = new Harness();
    if (size > 20000)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);

    LineBuffer buffer(ADMIN_MAX_LINE_BYTES);
    std::vector<InputLine> lines;
    buffer.feed(text, size, lines);
    InputLine last;
    if (buffer.finish(last))
        lines.push_back(last);
    for (const InputLine &line : lines) {
        if (line.too_long || line.text.size() > ADMIN_MAX_LINE_BYTES)
            abort(); // the buffer's bound
        std::string answer = h->admin->execute(line.text);
        if (answer.compare(0, 2, "ok") != 0 && answer.compare(0, 6, "error:") != 0)
            abort();
        if (answer.empty() || answer.back() != '\n')
            abort();
    }

    std::istringstream is(std::string(text, size));
    h->bans->loadFrom(is);
    if (h->bans->size() > BANS_MAX_ENTRIES)
        abort();

    std::string host;
    u16 port = 0;
    if (parseListenAddress(std::string(text, size), host, port) && port == 0)
        abort();
    isIpv4Text(std::string(text, size));
    return 0;
}
