// Tiles as PNG files: OUTDIR/tiles/<zoom>/<x>/<y>.png, each replaced atomically through a temporary file.
#pragma once

#include <string>

#include "mapper/tiles.h"

class PngTileStore : public TileStore {
public:
    explicit PngTileStore(const std::string &outdir) : m_outdir(outdir) {}

    // The file of a tile.
    std::string tilePath(const TileKey &key) const;

    bool readTile(const TileKey &key, RgbaImage &image) override;
    void writeTile(const TileKey &key, const RgbaImage &image) override;
    bool removeTile(const TileKey &key) override;

private:
    std::string m_outdir;
};
