/*
 * Turns the mapper's argument list into a checked MapperArgs and tells whether one path lies
 * within another. parseMapperArgs first collects options and positional arguments in whatever
 * order they come, then decides between a database picture, a tile pyramid and a plain picture,
 * each with its own count of positional arguments. Numbers and regions go through parseInt and
 * parseRegion, which leave their result untouched on failure. pathIsInside works separately: it
 * resolves both paths on the file system and compares them as text.
 */
#include "mapper/mapperargs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/filesys.h"

// The pieces are joined at compile time, so MAPPER_LEAFLET_DIR has to remain a string literal.
const char *MAPPER_USAGE =
    "Usage: cubeyard-mapper MAPDIR OUT.png [--region X0,Z0,X1,Z1] [--scale N] [--grid]\n"
    "       cubeyard-mapper --postgresql CONNINFO OUT.png [...]\n"
    "Renders a top-down picture of the world in the map directory MAPDIR into the PNG file OUT.png.\n"
    "  --postgresql CONNINFO read the world from this PostgreSQL database instead (a libpq connection\n"
    "                        string; only read, so it may run beside the server)\n"
    "  --region X0,Z0,X1,Z1  the node columns from (X0,Z0) to (X1,Z1), both included\n"
    "                        (default: every stored sector)\n"
    "  --scale N             N x N pixels per node column (1 to 64, default 1)\n"
    "  --grid                draw the borders of the sectors\n"
    "   or: cubeyard-mapper MAPDIR --tiles OUTDIR [--leaflet DIR]\n"
    "Renders the world into a pyramid of 256x256 PNG tiles with a web page that shows them in OUTDIR; run\n"
    "again, it re-renders only the tiles whose sectors changed since the last run.\n"
    "  --leaflet DIR         where Leaflet's leaflet.js and leaflet.css are (default: " MAPPER_LEAFLET_DIR
    ",\n"
    "                        from Debian's libjs-leaflet package)\n";

namespace {

bool parseInt(const std::string &s, long lo, long hi, long &v) {
    if (s.empty() || s.size() > 20)
        return false;
    const char *begin = s.c_str();
    // strtol would skip leading blanks and accept a plus sign; this check refuses both.
    if (!(*begin == '-' || (*begin >= '0' && *begin <= '9')))
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    long r = strtol(begin, &end, 10);
    // A rest such as the x in "12x" leaves end before the terminator, and a lone "-" converts
    // nothing.
    if (errno != 0 || *end != '\0' || end == begin || r < lo || r > hi)
        return false;
    v = r;
    return true;
}

bool parseRegion(const std::string &s, MapArea &area) {
    long v[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t comma = s.find(',', start);
        // The first three numbers must be followed by a comma and the fourth must not: "1,2,3"
        // fails at i = 2, "1,2,3,4,5" at i = 3.
        if ((i < 3) != (comma != std::string::npos))
            return false;
        std::string part = s.substr(start, i < 3 ? comma - start : std::string::npos);
        if (!parseInt(part, MAPPER_NODE_MIN, MAPPER_NODE_MAX, v[i]))
            return false;
        // In the last round comma is npos and this wraps to 0, but start is not read again.
        start = comma + 1;
    }
    // Opposite corners may be given either way round: "5,9,-3,2" becomes x -3 to 5 and z 2 to 9.
    area.x0 = (s32)std::min(v[0], v[2]);
    area.x1 = (s32)std::max(v[0], v[2]);
    area.z0 = (s32)std::min(v[1], v[3]);
    area.z1 = (s32)std::max(v[1], v[3]);
    return true;
}

} // namespace

bool parseMapperArgs(const std::vector<std::string> &args, MapperArgs &out, std::string &error) {
    // Clears what an earlier call left. After a failure out may hold the options read so far, so
    // only a true result makes it usable.
    out = MapperArgs();
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        std::string a = args[i];
        std::string value;
        bool has_value = false;
        size_t eq = a.find('=');
        // Only the first equals sign of a long option splits it: --postgresql=host=db keeps
        // "host=db" as its value, and a positional file name may contain the sign.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        if (a == "--help" || a == "-h") {
            // Ends the parsing at once, so later arguments and the positional count are not
            // checked.
            out.help = true;
            return true;
        } else if (a == "--grid" && !has_value) {
            out.grid = true;
        } else if (a == "--region" || a == "--scale" || a == "--tiles" || a == "--leaflet" ||
                   a == "--postgresql") {
            if (!has_value) {
                if (i + 1 >= args.size()) {
                    error = a + " needs a value";
                    return false;
                }
                // Taken as it stands, even with a leading dash, so that a region may start with a
                // negative coordinate. The increment keeps the loop from reading it again as an
                // argument.
                value = args[++i];
            }
            if (a == "--postgresql") {
                out.postgresql = value;
            } else if (a == "--tiles" || a == "--leaflet") {
                // An empty string means "not given" in the checks after the loop, so an empty
                // directory has to be refused here.
                if (value.empty()) {
                    error = a + " needs a directory";
                    return false;
                }
                (a == "--tiles" ? out.tiles : out.leaflet) = value;
            } else if (a == "--region") {
                if (!parseRegion(value, out.region)) {
                    error = "--region needs four whole numbers X0,Z0,X1,Z1 from " +
                            std::to_string(MAPPER_NODE_MIN) + " to " + std::to_string(MAPPER_NODE_MAX) +
                            ", not \"" + value + "\"";
                    return false;
                }
                out.has_region = true;
            } else {
                long n;
                if (!parseInt(value, 1, MAPPER_MAX_SCALE, n)) {
                    error = "--scale needs a whole number from 1 to " + std::to_string(MAPPER_MAX_SCALE) +
                            ", not \"" + value + "\"";
                    return false;
                }
                out.scale = (u32)n;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // Also reached by --grid with a value, which the branch for --grid declines. A lone
            // "-" is too short for this test and counts as positional.
            error = "unknown option " + args[i];
            return false;
        } else {
            positional.push_back(args[i]);
        }
    }
    // The combinations are checked only after the loop because the options may come in any order.
    if (!out.postgresql.empty() && !out.tiles.empty()) {
        error = "--tiles reads a map directory, not --postgresql";
        return false;
    }
    if (!out.postgresql.empty()) {
        if (positional.size() != 1) {
            error = "expected an output file (the world is read from --postgresql)";
            return false;
        }
        out.output = positional[0];
        return true;
    }
    if (!out.tiles.empty()) {
        if (positional.size() != 1) {
            error = "expected a map directory and --tiles OUTDIR";
            return false;
        }
        // The scale has no flag of its own and is compared with its default, so an explicit
        // --scale 1 passes.
        if (out.has_region || out.scale != 1 || out.grid) {
            error = "--region, --scale and --grid are for pictures, not for --tiles";
            return false;
        }
        out.mapdir = positional[0];
        return true;
    }
    // Only plain pictures get this far; the database and tile modes have returned above.
    if (!out.leaflet.empty()) {
        error = "--leaflet goes with --tiles";
        return false;
    }
    if (positional.size() != 2) {
        error = "expected a map directory and an output file";
        return false;
    }
    out.mapdir = positional[0];
    out.output = positional[1];
    return true;
}

namespace {

// The absolute path that path names with every link and dot component resolved, also when the last
// component does not exist yet or is a link to a file that does not exist yet (writing creates that file).
// Empty when it cannot be resolved.
std::string resolvePath(std::string path) {
    // Follows the links of the last component by hand, because realpath fails on a link whose
    // target does not exist yet. The cap ends a chain that leads back to itself.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        // lstat examines the link itself, where stat would examine its target. A missing path or
        // one that is no link ends the chain.
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte is held back for it.
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            return "";
        target[n] = '\0';
        // A relative target counts from the link's own directory: /a/link pointing to ../b becomes
        // /a/../b, and realpath removes the dots below.
        path = target[0] == '/' ? std::string(target) : fs::DirName(path) + "/" + target;
    }
    std::string resolved;
    if (char *r = realpath(path.c_str(), nullptr)) {
        // With a null buffer realpath allocates its result, which has to be freed here.
        resolved = r;
        free(r);
    } else if (char *parent = realpath(fs::DirName(path).c_str(), nullptr)) {
        // The path itself does not resolve, but its directory does: the last name is appended
        // unchanged.
        resolved = std::string(parent) + "/" + fs::BaseName(path);
        free(parent);
    }
    return resolved;
}

} // namespace

bool pathIsInside(const std::string &path, const std::string &dir) {
    std::string d = resolvePath(dir), p = resolvePath(path);
    if (d.empty() || p.empty())
        return false;
    // The closing slash makes the prefix end at a whole component; without it /map would also
    // contain /mapold/x. The root directory already ends in one.
    if (d.back() != '/')
        d += "/";
    // The second test covers the directory itself: /map is shorter than the prefix /map/ and
    // matches only with a slash added.
    return p.compare(0, d.size(), d) == 0 || p + "/" == d;
}
