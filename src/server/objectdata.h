// Object data and the day-night ratio at which block objects are stepped. SendObjectData and the chat
// handler are members of Server (objectdata.cpp).
#pragma once

#include "common/types.h"

// Blocks are added to a client's object data until the message exceeds this many bytes; the block that
// crossed the limit is still sent, the player section is never cut.
const u32 OBJECT_DATA_BLOCKS_LIMIT = 448;

// The light that block objects see at time_of_day (0..23999): 300 at night, 600 at dawn and dusk, 1000 by
// day, in eighths of the day centred 1500 units later.
u32 getObjectDayNightRatio(u32 time_of_day);
