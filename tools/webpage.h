// The web map's page (index.html, map.css, map.js, built into the mapper from web/) and the Leaflet files
// it needs, installed into a tile directory so that the page works with no internet access.
#pragma once

#include <cstddef>
#include <string>

struct WebFile {
    const char *name;
    const char *data;
    size_t size;
};
// The page's files, in the generated source.
extern const WebFile g_web_files[];
extern const unsigned g_web_file_count;

// Replaces path with data through a temporary file beside it, so that a web server reading the directory
// meanwhile serves either the old or the new file. False with a reason.
bool replaceFile(const std::string &path, const std::string &data, std::string &error);

// Writes the page into outdir and copies leaflet.js, leaflet.css and the images of Leaflet's directory
// leaflet_dir into outdir/leaflet/. False with a reason when a file cannot be written, or, naming Debian's
// libjs-leaflet package, when Leaflet's files are missing.
bool installWebPage(const std::string &outdir, const std::string &leaflet_dir, std::string &error);
