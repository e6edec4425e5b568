/*
 * Writes and reads whole PNG files through libpng's simplified API, with pixels held in memory as
 * 8-bit RGBA. Both directions return false and put the path and libpng's message in the error
 * string on failure.
 */
#include "pngimage.h"

#include <cstdio>
#include <cstring>
#include <png.h>

// The zero row stride passed to libpng means tightly packed rows, so rgba must hold width * height
// * 4 bytes.
bool writePngRgba(const std::string &path, uint32_t width, uint32_t height, const uint8_t *rgba,
                  std::string &error) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // libpng removes the file itself when writing fails after it was created.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr)) {
        error = std::string("cannot write ") + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

bool readPngRgba(const std::string &path, uint32_t &width, uint32_t &height, std::vector<uint8_t> &rgba,
                 std::string &error) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = std::string("cannot read ") + path + ": " + image.message;
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    // The size depends on the format set just above: a 3x2 image needs 24 bytes.
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        error = std::string("cannot read ") + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    // Set only on success, whereas rgba may already have been overwritten when decoding fails.
    width = image.width;
    height = image.height;
    return true;
}
