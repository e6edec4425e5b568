// The command line of cubeyard-mapper:
//   cubeyard-mapper MAPDIR OUT.png [--region X0,Z0,X1,Z1] [--scale N] [--grid]
//   cubeyard-mapper MAPDIR --tiles OUTDIR [--leaflet DIR]
//   cubeyard-mapper --postgresql CONNINFO OUT.png [...]
#pragma once

#include <string>
#include <vector>

#include "mapper/maprender.h"

// Where Debian's libjs-leaflet package puts leaflet.js and leaflet.css.
#define MAPPER_LEAFLET_DIR "/usr/share/javascript/leaflet"

extern const char *MAPPER_USAGE;

struct MapperArgs {
    std::string mapdir;
    std::string postgresql; // a libpq connection string: the world is read there instead of mapdir
    std::string output;
    bool help = false; // --help or -h: print the usage and do nothing else
    bool has_region = false;
    MapArea region; // node columns, corners included, x0 <= x1 and z0 <= z1
    u32 scale = 1;
    bool grid = false;
    std::string tiles;   // --tiles: the output directory of a tile pyramid and its page (output unused)
    std::string leaflet; // --leaflet: Leaflet's directory (empty: MAPPER_LEAFLET_DIR)
};

// Parses the arguments after the program name. The region's corners may come in any order; every number must
// be a whole decimal number in range (coordinates MAPPER_NODE_MIN to MAPPER_NODE_MAX, scale 1 to
// MAPPER_MAX_SCALE). False with a one-line reason on a bad command line.
bool parseMapperArgs(const std::vector<std::string> &args, MapperArgs &out, std::string &error);

// The path lies inside dir (or is dir) once symbolic links and dot components are resolved, a link that
// points into dir (also to a file that does not exist yet) included. False when dir or the path's directory
// cannot be resolved.
bool pathIsInside(const std::string &path, const std::string &dir);
