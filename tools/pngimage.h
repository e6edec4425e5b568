// PNG files of 8-bit RGBA pictures, through libpng. Kept out of the core library so that only the tools and
// their tests need libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes width x height pixels (row-major RGBA, 4 bytes per pixel, no padding) to path, replacing the file.
// False with a reason when it cannot be written; a partly written file is removed.
bool writePngRgba(const std::string &path, uint32_t width, uint32_t height, const uint8_t *rgba,
                  std::string &error);

// Reads a PNG file as 8-bit RGBA. False with a reason when it cannot be read.
bool readPngRgba(const std::string &path, uint32_t &width, uint32_t &height, std::vector<uint8_t> &rgba,
                 std::string &error);
