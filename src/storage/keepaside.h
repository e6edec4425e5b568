// Keeping a damaged file of the map directory: a file the server cannot read is never overwritten or
// deleted, but moved out of the loader's way so that the data it still holds can be recovered by hand.
#pragma once

#include <string>

class MapFiles;

// The most kept copies of one file name; beyond it a damaged file stays where it is.
const unsigned KEEP_ASIDE_MAX_COPIES = 1000;

// The name under which the n-th damaged copy of path is kept: ".<name>.damaged-<n>" beside it (names
// beginning with "." are never read as sectors or blocks, and the mapper skips them too).
std::string keptAsidePath(const std::string &path, unsigned n);

// Moves path to keptAsidePath(path, n) for the smallest n from 1 that names no file yet, so that an earlier
// kept copy is never overwritten. Returns the new path, or "" when the file could not be moved; it is then
// where it was and files.lastError() says why.
std::string keepAside(MapFiles &files, const std::string &path);
