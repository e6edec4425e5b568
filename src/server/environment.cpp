/*
 * Advances the map and its players in time. A step ages the map by the whole dtime, then moves the
 * players in short sub-steps, with a light lookup at the head and a grass check below the feet in
 * each one. Players sit in a list that owns them and in an index by peer id; adding and removing
 * must change both, or a lookup could return a deleted player.
 */
#include "server/environment.h"

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "world/map.h"

Environment::Environment(Map *map, std::ostream &dout) : m_map(map), m_dout(dout) {}

Environment::~Environment() {
    for (Player *player : m_players)
        delete player;
    m_players.clear();
    m_players_by_peer.clear();
    m_map->drop();
}

void Environment::step(f32 dtime) {
    DSTACK("void Environment::step(float)");

    m_map->timerUpdate(dtime);

    // The fastest player moves at most one unit per sub-step.
    f32 maximum_speed = 0.001f;
    for (Player *player : m_players) {
        f32 speed = (f32)player->getSpeed().getLength();
        // A NaN speed fails this comparison and is passed over.
        if (speed > maximum_speed)
            maximum_speed = speed;
    }
    f32 dtime_max = 1.0f / maximum_speed;
    // An infinite speed gives 0 and is raised to the minimum; the negated test would catch a NaN
    // too. Speed 200 gives 0.005 s, while speed 20 gives 0.05 s, which the next test cuts to 0.01
    // s.
    if (!(dtime_max >= ENVIRONMENT_MIN_SUBSTEP))
        dtime_max = ENVIRONMENT_MIN_SUBSTEP;
    if (dtime_max > ENVIRONMENT_MAX_SUBSTEP)
        dtime_max = ENVIRONMENT_MAX_SUBSTEP;

    f32 dtime_left = dtime > ENVIRONMENT_MAX_STEP ? ENVIRONMENT_MAX_STEP : dtime;
    // A zero, negative or NaN dtime moves nobody, though the map timers have already received it.
    if (!(dtime_left > 0))
        return;

    do {
        f32 dtime_part = dtime_left < dtime_max ? dtime_left : dtime_max;
        // With dtime 0.025 and dtime_max 0.01 the parts are 0.01, 0.01 and about 0.005. A
        // remainder of 0.001 or less is dropped, so rounding leftovers cause no extra pass.
        dtime_left -= dtime_part;

        for (Player *player : m_players) {
            v3f playerpos = player->getPosition();

            player->move(dtime_part, *m_map);

            // The light at the head.
            try {
                MapNode n = m_map->getNode(floatToInt(playerpos + v3f(0, 2, 0)));
                player->updateLight(n.getLightBlend(m_daynight_ratio));
            } catch (InvalidPositionException &) {
            }

            // Footsteps: the node stood on.
            try {
                v3s16 bottompos = floatToInt(playerpos - v3f(0, 2, 0));
                MapNode n = m_map->getNode(bottompos);
                // Trodden grass no longer matches, so standing still does not set the node again
                // in later sub-steps.
                if (n.d == CONTENT_GRASS) {
                    n.d = CONTENT_GRASS_FOOTSTEPS;
                    m_map->setNode(bottompos, n);
                }
            } catch (InvalidPositionException &) {
            }
        }
    } while (dtime_left > 0.001f);
}

void Environment::addPlayer(Player *player) {
    DSTACK("void Environment::addPlayer(Player*)");
    ASSERT(getPlayer(player->peer_id) == __null);
    m_players.push_back(player);
    m_players_by_peer[player->peer_id] = player;
}

void Environment::removePlayer(u16 peer_id) {
    DSTACK("void Environment::removePlayer(irr::u16)");
    // The index entry goes first, while the id is still known to be valid; the list is then
    // searched to its end.
    m_players_by_peer.erase(peer_id);
    for (auto i = m_players.begin(); i != m_players.end();) {
        if ((*i)->peer_id == peer_id) {
            delete *i;
            i = m_players.erase(i);
        } else {
            ++i;
        }
    }
}

Player *Environment::getPlayer(u16 peer_id) {
    auto found = m_players_by_peer.find(peer_id);
    return found == m_players_by_peer.end() ? nullptr : found->second;
}

void Environment::printPlayers(std::ostream &o) {
    o << "Players in environment:" << std::endl;
    for (Player *player : m_players)
        o << "Player peer_id=" << player->peer_id << std::endl;
}
