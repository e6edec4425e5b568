/*
 * Installs the web map's static files and supplies the file replacement that the tile run also
 * uses for its JSON and index. Leaflet's script and stylesheet are loaded into memory before any
 * directory is created, then written, followed by the images and the built-in page files. The
 * first failed write ends the installation, and files already replaced stay replaced.
 */
#include "webpage.h"

#include <fstream>
#include <sstream>

#include "storage/filesys.h"

namespace {

bool readFile(const std::string &path, std::string &data) {
    std::ifstream is(path, std::ios_base::binary);
    if (!is)
        return false;
    std::ostringstream os;
    // Inserting an empty file sets the fail bit on os, not on is, so an empty file still counts as
    // read, with empty data.
    os << is.rdbuf();
    data = os.str();
    return !is.bad();
}

} // namespace

bool replaceFile(const std::string &path, const std::string &data, std::string &error) {
    // For out/tiles.json the temporary file is out/.tiles.json.tmp, so two writers of the same
    // path would share it.
    const std::string tmp = fs::DirName(path) + "/." + fs::BaseName(path) + ".tmp";
    if (!fs::WriteFile(tmp, data, false) || !fs::Rename(tmp, path)) {
        fs::RemoveFile(tmp);
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool installWebPage(const std::string &outdir, const std::string &leaflet_dir, std::string &error) {
    // Leaflet first: without it there is no page, and nothing has been written yet.
    static const char *const leaflet_files[] = {"leaflet.js", "leaflet.css"};
    static const char *const leaflet_images[] = {"layers.png", "layers-2x.png", "marker-icon.png",
                                                 "marker-icon-2x.png", "marker-shadow.png"};
    std::string files[2];
    for (int i = 0; i < 2; i++) {
        if (!readFile(leaflet_dir + "/" + leaflet_files[i], files[i])) {
            error = "Leaflet's " + std::string(leaflet_files[i]) + " is not in " + leaflet_dir +
                    ": install Debian's libjs-leaflet package (or name Leaflet's directory with --leaflet)";
            return false;
        }
    }
    if (!fs::CreateDir(outdir + "/leaflet") || !fs::CreateDir(outdir + "/leaflet/images")) {
        error = "cannot create " + outdir + "/leaflet/images";
        return false;
    }
    for (int i = 0; i < 2; i++)
        if (!replaceFile(outdir + "/leaflet/" + leaflet_files[i], files[i], error))
            return false;
    // The images are used only by Leaflet's own markers and layer control: copied when there.
    for (const char *name : leaflet_images) {
        std::string data;
        // An image that cannot be read is skipped, but one that was read and cannot be written
        // fails the installation.
        if (readFile(leaflet_dir + "/images/" + name, data) &&
            !replaceFile(outdir + "/leaflet/images/" + name, data, error))
            return false;
    }
    // The explicit size keeps any zero bytes in the data.
    for (unsigned i = 0; i < g_web_file_count; i++)
        if (!replaceFile(outdir + "/" + g_web_files[i].name,
                         std::string(g_web_files[i].data, g_web_files[i].size), error))
            return false;
    return true;
}
