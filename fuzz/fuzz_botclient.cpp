// Feeds a bot session the messages of a hostile server: every message the server's side of the transport
// could hand it, in any order, and checks that what the session keeps stays within its bounds.
//
// Input: records of a u16 length (at most 4096) and that many bytes, each delivered as one whole message
// from the server on channel 0 (a length of 0xffff instead runs the transport's time-outs for 1 s).
#include "botclient/botclient.h"
#include "net/packet.h"
#include "queue_socket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const Address SERVER(127, 0, 0, 1, 30000);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QueueSocket *socket = new QueueSocket; // owned by the bot's connection
    BotClient bot(socket);
    bot.connect(SERVER);
    size_t at = 0;
    while (at + 2 <= size) {
        u16 length = readU16(&data[at]);
        at += 2;
        if (length == 0xffff) {
            bot.connection().RunTimeouts(1.0f);
            continue;
        }
        if (length > 4096 || at + length > size)
            break;
        // The transport's header from the server (peer 1, channel 0) and an original body.
        std::vector<u8> d(con::BASE_HEADER_SIZE + 1 + length);
        writeU32(&d[0], con::PROTOCOL_ID);
        writeU16(&d[4], con::PEER_ID_SERVER);
        d[6] = 0;
        d[7] = con::TYPE_ORIGINAL;
        if (length > 0)
            memcpy(&d[8], &data[at], length);
        at += length;
        socket->queue.push_back({SERVER, d});
        while (bot.receive()) {
        }
        if (bot.chat.size() > BOT_HISTORY_MAX || bot.commands.size() > BOT_HISTORY_MAX ||
            bot.removed_nodes.size() > BOT_HISTORY_MAX || bot.added_nodes.size() > BOT_HISTORY_MAX ||
            bot.block_arrivals.size() > BOT_HISTORY_MAX || bot.block_data.size() > BOT_BLOCKS_KEPT_MAX ||
            bot.blocks.size() > BOT_BLOCKS_KEPT_MAX)
            abort();
    }
    return 0;
}
