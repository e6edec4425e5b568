// cubeyard-mapper: a top-down PNG picture of the world in a map directory, or (--tiles) a tile pyramid with
// a web page. It only reads the map directory, so it may run while the server uses it.
//
// Exit status: 0 when the picture was written (also when damaged files were skipped with a warning), 1 when
// it could not be rendered or written, 2 on a bad command line.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "mapper/mapperargs.h"
#include "mapper/maprender.h"
#ifdef CUBEYARD_HAVE_POSTGRESQL
#include "storage/pgmapfiles.h"
#endif
#include "pngimage.h"
#include "tilesite.h"

// Whether path can be written, found before any rendering: the file is opened for writing without
// truncating it, and removed again when this made it.
static bool canWrite(const std::string &path, std::string &error) {
    struct stat st;
    bool existed = stat(path.c_str(), &st) == 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    close(fd);
    if (!existed)
        unlink(path.c_str());
    return true;
}

static std::string count(unsigned n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

static int tiles(const MapperArgs &a) {
    if (pathIsInside(a.tiles, a.mapdir) || pathIsInside(a.mapdir, a.tiles)) {
        std::cerr << "cubeyard-mapper: refusing to write tiles to " << a.tiles << ": it overlaps the map directory "
                  << a.mapdir << std::endl;
        return 1;
    }
    TileRunStats stats;
    std::string error;
    if (!renderTileSite(a.mapdir, a.tiles, a.leaflet.empty() ? MAPPER_LEAFLET_DIR : a.leaflet, std::cerr,
                        std::cout, stats, error)) {
        std::cerr << "cubeyard-mapper: " << error << std::endl;
        return 1;
    }
    u32 total = 0;
    for (const auto &level : stats.tiles)
        total += (u32)level.second.size();
    std::cout << "Wrote tiles to " << a.tiles << ": zoom " << stats.min_zoom << " to 0, " << count(total, "tile")
              << " covering X " << stats.bounds.x0 << ".." << stats.bounds.x1 << ", Z " << stats.bounds.z0 << ".."
              << stats.bounds.z1 << " (" << count(stats.sectors, "sector") << ", " << stats.changed_sectors
              << " changed; " << stats.rendered << " rendered, " << stats.removed << " removed, "
              << count(stats.skipped_files, "file") << " skipped)" << std::endl;
    return 0;
}

int main(int argc, char *argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    MapperArgs a;
    std::string error;
    if (!parseMapperArgs(args, a, error)) {
        std::cerr << "cubeyard-mapper: " << error << "\n" << MAPPER_USAGE;
        return 2;
    }
    if (a.help) {
        std::cout << MAPPER_USAGE;
        return 0;
    }
    if (!a.tiles.empty())
        return tiles(a);
    if (a.postgresql.empty() && pathIsInside(a.output, a.mapdir)) {
        std::cerr << "cubeyard-mapper: refusing to write " << a.output << " inside the map directory "
                  << a.mapdir << std::endl;
        return 1;
    }

    if (!canWrite(a.output, error)) {
        std::cerr << "cubeyard-mapper: " << error << std::endl;
        return 1;
    }

    MapRenderOptions options;
    options.has_area = a.has_region;
    options.area = a.region;
    options.scale = a.scale;
    options.grid = a.grid;
    options.warnings = &std::cerr;
    options.progress = &std::cout;

#ifdef CUBEYARD_HAVE_POSTGRESQL
    // The world's records are named below this root, whatever the server called it.
    std::unique_ptr<PgMapFiles> database;
    if (!a.postgresql.empty()) {
        a.mapdir = "postgresql:world";
        database.reset(new PgMapFiles(a.postgresql, a.mapdir));
        if (database->open(false) != PgMapFiles::OPENED) {
            std::cerr << "cubeyard-mapper: cannot read the world in PostgreSQL ("
                      << PgMapFiles::redactConninfo(a.postgresql) << "): " << database->lastError() << std::endl;
            return 1;
        }
        options.files = database.get();
    }
#else
    if (!a.postgresql.empty()) {
        std::cerr << "cubeyard-mapper: built without libpq (Debian package libpq-dev): --postgresql is not "
                     "available"
                  << std::endl;
        return 1;
    }
#endif

    RgbaImage image;
    MapRenderStats stats;
    try {
        renderMap(a.mapdir, options, image, stats);
    } catch (std::exception &e) {
        std::cerr << "cubeyard-mapper: " << e.what() << std::endl;
        return 1;
    }
    if (!writePngRgba(a.output, image.width, image.height, image.pixels.data(), error)) {
        std::cerr << "cubeyard-mapper: " << error << std::endl;
        return 1;
    }
    std::cout << "Wrote " << a.output << ": " << image.width << "x" << image.height << " pixels covering X "
              << stats.area.x0 << ".." << stats.area.x1 << ", Z " << stats.area.z0 << ".." << stats.area.z1
              << " (scale " << a.scale << "; " << count(stats.sectors, "sector") << ", "
              << count(stats.blocks, "block") << ", " << count(stats.skipped_files, "file") << " skipped)"
              << std::endl;
    return 0;
}
