// Copying a whole world from one file backend to another (the map directory to a database or back).
#pragma once

#include <string>

class MapFiles;

// Copies every directory and every stored file below from_root in from (names beginning with "." left out,
// as the map never reads them) to the same names below to_root in to, in one batch of to. The number of
// files copied, or -1 with error set when something could not be read or written.
long copyMapFiles(MapFiles &from, const std::string &from_root, MapFiles &to, const std::string &to_root,
                  std::string &error);
