// gzip content coding of replies (RFC 9110 8.4.1.3), for large texts that a
// client asks to receive compressed (the Prometheus scrape).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace fm::panel {

// Whether an Accept-Encoding header value accepts gzip: "gzip" (or
// "x-gzip", or "*") listed with a weight above 0, in any letter case.
// "gzip;q=0" refuses it.
bool AcceptsGzip(std::string_view accept_encoding);

// text in the gzip format at the given zlib level (1 fastest .. 9 smallest).
// Fails only when zlib does (out of memory).
Result<std::string> Gzip(std::string_view text, int level);

}  // namespace fm::panel
