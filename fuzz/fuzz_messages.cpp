// Client messages come from anyone on the network: the server's dispatch and every handler behind it must
// take arbitrary payloads from a joined peer without crashing, reading past the message or growing memory.
// Each input is one message, handled as Server::Receive would, for a peer that has completed the handshake
// over an in-memory network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/net/fake_network.h"
#include "../tests/support/blankmap.h"
#include "botclient/botclient.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "items/materials.h"
#include "server/server.h"
#include "world/map.h"

namespace {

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
        server = new Server(new FuzzMap, new FakeSocket(&net, server_address));
        server->serve(server_address.getPort());
        bot = new BotClient(new FakeSocket(&net, Address(127, 0, 0, 1, 40000)));
        bot->connect(server_address);
        exchange();
        bot->sendInit(SER_FMT_VER_HIGHEST, "fuzzer");
        exchange();
        bot->sendInit2();
        exchange();
        if (!bot->got_init || bot->chat.size() < 2)
            abort();
        peer_id = bot->connection().GetPeerID();
    }

    // Lets both sides handle and acknowledge everything, so that nothing piles up between inputs.
    void exchange() {
        for (int round = 0; round < 4; round++) {
            try {
                for (;;)
                    server->Receive();
            } catch (con::NoIncomingDataException &) {
            }
            while (bot->receive()) {
            }
        }
        net.sent.clear();
    }
    void forget() {
        bot->chat.clear();
        bot->commands.clear();
        bot->blocks.clear();
    }

    FakeNetwork net;
    Address server_address{127, 0, 0, 1, 30000};
    Server *server;
    BotClient *bot;
    u16 peer_id;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness *h = new Harness();
    if (size > 10000)
        return 0;
    // The receive buffer of the server is 10000 bytes; a copy makes reads past the message visible.
    std::vector<u8> message(data, data + size);
    try {
        h->server->ProcessData(message.data(), (u32)message.size(), h->peer_id);
    } catch (BaseException &) {
        // Server::Receive logs these and goes on.
    }
    // A handshake message may have left the peer without a version; join again so that the next input
    // reaches the handlers.
    if (size >= 2 && (readU16(data) == TOSERVER_INIT || readU16(data) == TOSERVER_INIT2)) {
        SharedBuffer<u8> init = makeToServerInit(SER_FMT_VER_HIGHEST, "fuzzer");
        SharedBuffer<u8> init2 = makeToServerInit2();
        h->server->ProcessData(*init, init.getSize(), h->peer_id);
        h->server->ProcessData(*init2, init2.getSize(), h->peer_id);
    }
    h->exchange();
    h->forget();
    return 0;
}
