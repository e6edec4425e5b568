// One run of `cubeyard-mapper MAPDIR --tiles OUTDIR`: the page and Leaflet, the tiles that changed, the
// pyramid's description tiles.json and the index tiles.index for the next run, in that order (an
// interrupted run leaves the old index, so the next run renders what this one did not finish).
#pragma once

#include <ostream>
#include <string>

#include "mapper/tiles.h"

// The index and the description, in OUTDIR.
extern const char *TILE_INDEX_FILE;
extern const char *TILES_JSON_FILE;

// Renders mapdir's tiles into outdir (created when missing; its parent must exist). Warnings and progress
// lines go to warnings and progress. False with a reason on a failure that stops the run.
bool renderTileSite(const std::string &mapdir, const std::string &outdir, const std::string &leaflet_dir,
                    std::ostream &warnings, std::ostream &progress, TileRunStats &stats, std::string &error);
