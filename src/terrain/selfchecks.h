// The start-up self-check of the terrain heightmaps (--enable-unittests): a quick round trip and known
// values that guard a build on the machine it runs on. The test suite covers the modules in depth.
#pragma once

void selfcheck_heightmap();

// Adds the check above (add_selfcheck).
void add_terrain_selfchecks();
