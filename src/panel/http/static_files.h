// The static web directory: the browser client's files and its start page.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/http/handler.h"
#include "panel/http/request.h"

namespace fm::panel {

// Serves files under root ("web" when empty). The request path is cleaned
// lexically, so no path leaves the root; a path that names no regular file
// (missing, a directory, unreadable, holding a NUL or a backslash) gets the
// root's "index.html". A path ending in "/index.html" is redirected to the
// same path without "index.html".
// Paths under "/api/" that no route took answer 404 {"error": "not found"}.
// The start page is served with "Cache-Control: no-cache"; build files
// under "/assets/" whose name carries a content hash ("index-3f9a1c2b.js")
// get a year's max-age and "immutable", and a missing one is 404 rather
// than the start page.
RouteHandler webHandler(std::string root);

// Whether path is a file directly under "/assets/" whose name ends in "-",
// at least 8 letters, digits or "_", and an extension.
bool isHashedAssetPath(std::string_view path);

// Serves an open regular file: content type by the name's extension, else by
// sniffing its first bytes; Last-Modified; If-Modified-Since and
// If-Unmodified-Since; a single byte range (206, or 416 when it cannot be
// satisfied; several ranges get the whole file).
Response serveContent(const Request& r, std::string_view name, std::shared_ptr<OpenFile> file,
                      const struct stat& st);

// The content type for a file name's extension, or "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes of a file.
std::string_view sniffContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Parses the three HTTP date forms (RFC 1123, RFC 850, asctime).
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace fm::panel
