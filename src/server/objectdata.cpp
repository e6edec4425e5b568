// Object data (where players are, what the objects near each client do) and chat.
#include "server/server.h"

#include "common/debug.h"

u32 objectDayNightRatio(u32 time_of_day) {
    u32 h = ((time_of_day + 1500) % TIME_OF_DAY_UNITS) / 3000;
    if (h == 2 || h == 6)
        return 600;
    if (h == 0 || h == 1 || h == 7)
        return 300;
    return 1000;
}

// Minimal until object data lands: nothing is sent. To be filled in: per negotiated client the player
// section and the objects of the blocks within active_object_range that the client has (stepping each
// block's objects once per run), sent unreliably on channel 0.
void Server::SendObjectData(float dtime) {}

// Minimal until chat lands: the line is ignored. TOSERVER_CHAT has no minimum length in the dispatch; the
// text is read with parseChatMessage (net/protocol.h), which stays within datasize.
void Server::handleChat(u8 *data, u32 datasize, u16 peer_id, Player *player) {}
