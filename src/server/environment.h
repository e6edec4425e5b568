// The world map and the players in it, advanced together in time.
//
// Ownership: the environment owns its players and holds one reference to the map, dropped on destruction.
// Thread safety: none of its own; every access goes through the server's world mutex.
#pragma once

#include <list>
#include <ostream>
#include <unordered_map>

#include "common/types.h"
#include "server/player.h"

class Map;

// The shortest sub-step of Environment::step, in seconds. A client reports its own speed, and the sub-step
// length follows the fastest player; this bound keeps one step at most 500 sub-steps long whatever speed
// is reported.
const f32 ENVIRONMENT_MIN_SUBSTEP = 0.001f;
// The longest sub-step, and the longest stretch of time one step simulates.
const f32 ENVIRONMENT_MAX_SUBSTEP = 0.01f;
const f32 ENVIRONMENT_MAX_STEP = 0.5f;

class Environment {
public:
    // map is taken over (dropped on destruction); dout is where the environment logs.
    Environment(Map *map, std::ostream &dout);
    // Deletes every player, then drops the map.
    ~Environment();
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    Map &getMap() { return *m_map; }
    // The environment's information stream.
    std::ostream &getInfoStream() { return m_dout; }

    // Ages the map's sector timers by dtime, then moves the players in sub-steps over at most
    // ENVIRONMENT_MAX_STEP seconds, updating their light and turning grass they stand on into trodden
    // grass. The sub-step is 1 / (fastest speed), held to ENVIRONMENT_MIN_SUBSTEP..ENVIRONMENT_MAX_SUBSTEP.
    void step(f32 dtime);

    // Appends player (taking ownership); its peer id must not be in use (assertion).
    void addPlayer(Player *player);
    // Deletes every player with that peer id; unknown ids are ignored.
    void removePlayer(u16 peer_id);
    // The player with that peer id, or null.
    Player *getPlayer(u16 peer_id);
    // The players in joining order (the environment keeps them). The list is the environment's own: it
    // changes as players are added and removed.
    const std::list<Player *> &getPlayers() const { return m_players; }
    // "Players in environment:", then "Player peer_id=<id>" per player.
    void printPlayers(std::ostream &o);

    void setDayNightRatio(u32 r) { m_daynight_ratio = r; }
    u32 getDayNightRatio() const { return m_daynight_ratio; }

private:
    std::list<Player *> m_players; // owned
    // The same players by peer id (asked for every message a peer sends); an id is never used twice.
    std::unordered_map<u16, Player *> m_players_by_peer;
    Map *m_map;                    // one reference, dropped on destruction
    std::ostream &m_dout;
    u32 m_daynight_ratio = 0;
};
