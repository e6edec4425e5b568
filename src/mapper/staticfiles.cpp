/*
 * Turns an HTTP request target into the real path of a file below a root directory, or into a
 * status saying why there is none. The target goes through a fixed order of steps: drop the query,
 * decode percent escapes, split and check the components, pick the media type from the ending,
 * then ask the file system. Names are checked after decoding, so an escaped character meets the
 * same rules as a plain one.
 */
#include "mapper/staticfiles.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *contentType(const std::string &name) {
    static const struct {
        const char *ext, *type;
    } types[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
    };
    for (const auto &t : types) {
        const std::string ext = t.ext;
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            return t.type;
    }
    return nullptr;
}

// Returns an empty string when realpath fails. Given a null buffer, realpath allocates its result,
// which must be freed once copied.
std::string realPath(const std::string &path) {
    std::string out;
    if (char *r = realpath(path.c_str(), nullptr)) {
        out = r;
        free(r);
    }
    return out;
}

} // namespace

StaticFile resolveStaticFile(const std::string &root, const std::string &target) {
    StaticFile bad, missing;
    bad.status = 400;
    if (target.size() > STATIC_MAX_TARGET || target.empty() || target[0] != '/')
        return bad;
    const std::string raw = target.substr(0, target.find('?'));

    // Decode, refusing what could name another directory or end a name early.
    std::string path;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            // Both digits must lie inside raw, and lo stays -1 when hi is bad, so one test covers
            // both. "%2e" gives 2 * 16 + 14 = 46, a dot, which the component check then judges.
            int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1, lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
            if (lo < 0)
                return bad;
            c = (char)(hi * 16 + lo);
            if (c == '/' || c == '\\' || c == '\0')
                return bad;
            i += 2;
        } else if (c == '\\' || c == '\0') {
            return bad;
        }
        path += c;
    }
    if (path == "/")
        path = "/index.html";

    std::vector<std::string> parts;
    size_t start = 1;
    // With <= a trailing slash still yields an empty last part and so 404: for "/a/" start reaches
    // 3, the size. The loop also runs at least once, so parts.back() has an element.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part[0] == '.')
            return missing;
        for (char c : part)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-'))
                return missing;
        parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    const char *type = contentType(parts.back());
    if (!type)
        return missing;

    // The file itself, with links resolved, must lie inside the root.
    std::string joined = root;
    for (const std::string &p : parts)
        joined += "/" + p;
    std::string base = realPath(root), file = realPath(joined);
    struct stat st;
    // The added slash keeps a sibling such as /srv/tiles2 from matching the root /srv/tiles.
    if (base.empty() || file.empty() || file.compare(0, base.size() + 1, base + "/") != 0 ||
        stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return missing;
    StaticFile found;
    found.status = 200;
    found.path = file;
    found.content_type = type;
    return found;
}
