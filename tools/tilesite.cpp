/*
 * Runs one incremental rendering into an output directory and turns failures into a false result
 * with a reason. The web page is installed first, then the previous index is loaded and handed to
 * renderTiles, which works through a PngTileStore and receives a second index, next, to be saved.
 * The index must be written last, because the following run relies on it.
 */
#include "tilesite.h"

#include <fstream>
#include <sstream>

#include "pngtilestore.h"
#include "storage/filesys.h"
#include "webpage.h"

const char *TILE_INDEX_FILE = "tiles.index";
const char *TILES_JSON_FILE = "tiles.json";

bool renderTileSite(const std::string &mapdir, const std::string &outdir, const std::string &leaflet_dir,
                    std::ostream &warnings, std::ostream &progress, TileRunStats &stats, std::string &error) {
    if (!fs::PathExists(mapdir)) {
        error = "Map directory " + mapdir + " does not exist";
        return false;
    }
    if (!fs::CreateDir(outdir)) {
        error = "cannot create " + outdir;
        return false;
    }
    if (!installWebPage(outdir, leaflet_dir, error))
        return false;

    // The last run's index; anything wrong with it means rendering everything again.
    TileIndex previous, next;
    bool have_previous = false;
    const std::string index_path = outdir + "/" + TILE_INDEX_FILE;
    std::ifstream is(index_path, std::ios_base::binary);
    if (is) {
        std::string text, reason;
        char buf[65536];
        // A 70000-byte index arrives as 65536 and then 4464 bytes; the short read ends the loop.
        // Oversized input stops at most one buffer past the limit.
        while (is && text.size() <= MAPPER_MAX_FILE_SIZE) {
            is.read(buf, sizeof(buf));
            text.append(buf, (size_t)is.gcount());
        }
        if (text.size() > MAPPER_MAX_FILE_SIZE)
            reason = "too large";
        have_previous = reason.empty() && parseTileIndex(text, previous, reason);
        if (!have_previous)
            warnings << "WARNING: Ignoring " << index_path << " (" << reason << "): rendering every tile"
                     << std::endl;
    }

    PngTileStore store(outdir);
    TileRunOptions options;
    options.warnings = &warnings;
    options.progress = &progress;
    try {
        renderTiles(mapdir, have_previous ? &previous : nullptr, next, store, options, stats);
    } catch (std::exception &e) {
        error = e.what();
        return false;
    }
    // The && skips the index when tiles.json cannot be replaced, leaving the old index in place.
    return replaceFile(outdir + "/" + TILES_JSON_FILE, tilesJson(stats), error) &&
           replaceFile(index_path, serializeTileIndex(next), error);
}
