// The start-up self-checks of the world model (--enable-unittests): one quick check of each module's core
// invariant, a round trip or a known value, guarding a build on the machine it runs on. The test suite
// covers the modules in depth.
#pragma once

void selfcheck_mapnode();
void selfcheck_voxel();
void selfcheck_mapblock();
void selfcheck_mapsector();

// Adds the checks above (add_selfcheck), in that order.
void add_world_selfchecks();
