/*
 * Sets up a player's name and inventory and changes its horizontal speed in bounded steps.
 */
#include "server/player.h"

#include <cstring>

Player::Player() {
    updateName("<not set>");
    // readPlayerFile demands these lists in this order and size, so changing them makes stored
    // player files unreadable.
    inventory.addList("main", 32);
    inventory.addList("craft", 9);
    inventory.addList("craftresult", 1);
}

void Player::updateName(const char *name) {
    strncpy(m_name, name, PLAYERNAME_SIZE - 1);
    // strncpy adds no terminator when the name fills the space.
    m_name[PLAYERNAME_SIZE - 1] = 0;
}

namespace {

// With max_increase 3 and target 10, speed 0 becomes 3 and speed 9 becomes 10, without
// overshooting.
f32 approach(f32 speed, f32 target, f32 max_increase) {
    if (target - max_increase > speed)
        return speed + max_increase;
    if (speed > target + max_increase)
        return speed - max_increase;
    return target;
}

} // namespace

void Player::accelerate(v3f target_speed, f32 max_increase) {
    m_speed.X = approach(m_speed.X, target_speed.X, max_increase);
    m_speed.Z = approach(m_speed.Z, target_speed.Z, max_increase);
}
