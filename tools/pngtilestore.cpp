/*
 * Maps each tile key to a PNG path under the output directory and reads, replaces or deletes that
 * file. Reads and removals report failure through their return value, while writes throw
 * MapperError. Every path is computed from the key, so the store keeps no state besides the
 * directory.
 */
#include "pngtilestore.h"

#include "pngimage.h"
#include "storage/filesys.h"

std::string PngTileStore::tilePath(const TileKey &key) const {
    return m_outdir + "/tiles/" + std::to_string(key.zoom) + "/" + std::to_string(key.x) + "/" +
           std::to_string(key.y) + ".png";
}

bool PngTileStore::readTile(const TileKey &key, RgbaImage &image) {
    std::string error;
    return readPngRgba(tilePath(key), image.width, image.height, image.pixels, error);
}

void PngTileStore::writeTile(const TileKey &key, const RgbaImage &image) {
    const std::string zoomdir = m_outdir + "/tiles/" + std::to_string(key.zoom);
    const std::string dir = zoomdir + "/" + std::to_string(key.x);
    if (!fs::CreateDir(m_outdir + "/tiles") || !fs::CreateDir(zoomdir) || !fs::CreateDir(dir))
        throw MapperError("Cannot create " + dir);
    const std::string path = tilePath(key);
    // The temporary file shares the tile's directory, so the rename stays on one filesystem. For y
    // = 5 it is .5.png.tmp.
    const std::string tmp = dir + "/." + std::to_string(key.y) + ".png.tmp";
    std::string error;
    if (!writePngRgba(tmp, image.width, image.height, image.pixels.data(), error))
        throw MapperError(error);
    if (!fs::Rename(tmp, path)) {
        fs::RemoveFile(tmp);
        throw MapperError("Cannot write " + path);
    }
}

bool PngTileStore::removeTile(const TileKey &key) {
    return fs::RemoveFile(tilePath(key));
}
