// A player as the server knows it: identity, name, position, motion, view angles and inventory. On the
// server every player is a ServerRemotePlayer, whose motion is whatever its client reports.
//
// Units: positions are world units (NODE_UNITS per node), of the player's feet; speeds are units per second;
// angles are degrees. Thread safety: none of its own; players are reached only under the server's world
// mutex (through the Environment that owns them).
#pragma once

#include "common/types.h"
#include "items/inventory.h"
#include "net/protocol.h"

class Map;

class Player {
public:
    // peer_id 0, name "<not set>", everything else 0; the inventory has the lists "main" (32 slots),
    // "craft" (9) and "craftresult" (1), in that order.
    Player();
    virtual ~Player() = default;
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // Advances the player by dtime seconds on map (players that the server moves itself).
    virtual void move(f32 dtime, Map &map) = 0;
    virtual void setPosition(v3f position) { m_position = position; }
    virtual void setYaw(f32 yaw) { m_yaw = yaw; }
    // Copies name into the name field, cut to PLAYERNAME_SIZE - 1 bytes.
    virtual void updateName(const char *name);
    virtual bool isLocal() const = 0;
    // The light level at the player's head.
    virtual void updateLight(u8 light) = 0;

    // Moves the horizontal components (X and Z) of the speed toward target by at most max_increase each;
    // Y is untouched.
    void accelerate(v3f target_speed, f32 max_increase);

    v3f getPosition() const { return m_position; }
    v3f getSpeed() const { return m_speed; }
    void setSpeed(v3f speed) { m_speed = speed; }
    f32 getPitch() const { return m_pitch; }
    void setPitch(f32 pitch) { m_pitch = pitch; }
    f32 getYaw() const { return m_yaw; }
    const char *getName() const { return m_name; }

    Inventory inventory;
    u16 peer_id = 0;

protected:
    char m_name[PLAYERNAME_SIZE];
    f32 m_pitch = 0;
    f32 m_yaw = 0;
    v3f m_speed;
    v3f m_position;
};

// The server's view of a client's player: the client moves it, so move and updateLight do nothing.
class ServerRemotePlayer : public Player {
public:
    ServerRemotePlayer() = default;
    void move(f32 dtime, Map &map) override {}
    bool isLocal() const override { return false; }
    void updateLight(u8 light) override {}
};
