// Serving a tile directory (the web map's page, tiles.json and tiles) over HTTP: what file, if any, a
// request target names. Only plain names of the page's file types below the directory are served, so a
// request can never read outside it, nor the index or the temporary files kept in it.
//
// Thread safety: none needed; the functions share no state.
#pragma once

#include <string>

// Request targets longer than this (path and query together) are refused with 400.
const size_t STATIC_MAX_TARGET = 2048;

struct StaticFile {
    int status = 404;         // 200, 400 (a malformed or oversized target) or 404
    std::string path;         // with 200: the file to send
    std::string content_type; // with 200
};

// Resolves the request target (path, optionally "?" and a query, which is ignored) against root. "/" is
// "/index.html". 400: a target over STATIC_MAX_TARGET bytes, one not beginning with "/", a bad or
// encoded slash, backslash or zero byte ("%2f", "%5c", "%00"). 404: a component "." or ".." or beginning with
// ".", a character outside A-Z a-z 0-9 "." "_" "-", a type other than .html .css .js .json .png, and a file
// that does not exist, is not a regular file or lies (through links) outside root.
StaticFile resolveStaticFile(const std::string &root, const std::string &target);
