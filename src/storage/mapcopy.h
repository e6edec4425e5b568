// Copying a whole world from one file backend to another (the map directory to a database or back).
#pragma once

#include <ostream>
#include <string>

class MapFiles;

// Copies every directory and every stored file below from_root in from (names beginning with "." left out,
// as the map never reads them) to the same names below to_root in to, in one batch of to. The number of
// files copied, or -1 with error set when something could not be read or written. With progress, a line
// "Copied N files" goes there every MAP_COPY_PROGRESS_FILES files.
long copyMapFiles(MapFiles &from, const std::string &from_root, MapFiles &to, const std::string &to_root,
                  std::string &error, std::ostream *progress = nullptr);

// Compares the worlds below root_a in a and root_b in b as copyMapFiles copies them: the same directories
// and the same files with the same bytes (names beginning with "." left out). The number of files compared,
// or -1 with error naming the first difference or what could not be read.
long compareMapFiles(MapFiles &a, const std::string &root_a, MapFiles &b, const std::string &root_b,
                     std::string &error);

const long MAP_COPY_PROGRESS_FILES = 1000;
