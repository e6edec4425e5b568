// The built-in defaults of every configuration key. Several keys serve only the game client, which shares
// this table; the server never reads them.
#pragma once

#include "common/settings.h"

// Installs the 34 defaults into settings with setDefaultValue; the explicit values stay as they are.
void set_default_settings(Settings &settings = g_settings);
