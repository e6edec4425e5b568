// Compression of block node data: a run-length code for serialization versions up to 10, a zlib stream
// from version 11 on. Every routine works on streams and reads no byte beyond its own section, so other data
// can follow in the same file or message. Failures throw SerializationError; the output keeps what was
// written before the failure.
#pragma once

#include <istream>
#include <ostream>

#include "common/utility.h"

// Writes data compressed in the format that version selects (run-length up to 10, zlib above).
void compress(SharedBuffer<u8> data, std::ostream &os, u8 version);
// Reads one compressed section of the format that version selects and writes its bytes to os.
// When max_size is not 0, a section that would produce more than max_size bytes throws SerializationError.
void decompress(std::istream &is, std::ostream &os, u8 version, u32 max_size = 0);

void compressZlib(SharedBuffer<u8> data, std::ostream &os);
// Inflates one zlib stream; bytes read past its end are given back to is. Input that ends before the stream
// does ends the section without an error. max_size as for decompress.
void decompressZlib(std::istream &is, std::ostream &os, u32 max_size = 0);

// Prints a description of a zlib error code.
void zerr(int code);
