/*
 * Decides from an Accept-Encoding value whether a client takes gzip, and compresses a whole text
 * into the gzip format in one zlib call. AcceptsGzip splits the header into comma-separated
 * members, lower-cases each coding name and reads its weight with weight(). Gzip sizes its output
 * to zlib's worst case, so a single deflate with Z_FINISH can finish the stream.
 */
#include "panel/http/gzip.h"

#include <zlib.h>

#include <charconv>

#include "common/strings.h"

namespace fm::panel {

namespace {

// The weight of one list member ("gzip;q=0.5" -> 0.5); 1 without a q.
double weight(std::string_view params) {
  for (const std::string& p : Split(params, ";")) {
    std::string_view param = TrimSpace(p);
    // Only a parameter beginning "q=" or "Q=" is a weight; others, such as "level=1", are skipped.
    // For example, "gzip; q=0.5" yields 0.5.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view v = TrimSpace(param.substr(2));
    double q = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), q);
    // A weight that does not parse whole counts as 0, so "gzip;q=abc" refuses gzip.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  for (const std::string& member : Split(accept_encoding, ",")) {
    std::string_view m = TrimSpace(member);
    size_t semi = m.find(';');
    std::string coding = ToLower(TrimSpace(m.substr(0, semi)));
    double q = semi == std::string_view::npos ? 1 : weight(m.substr(semi + 1));
    // An explicit gzip entry decides, whatever "*" says.
    if (coding == "gzip" || coding == "x-gzip") return q > 0;
    // Each "*" member overwrites star, so with "*;q=0, *" the last one wins and the result is
    // true.
    if (coding == "*") star = q > 0;
  }
  return star;
}

Result<std::string> Gzip(std::string_view text, int level) {
  // avail_in is a 32-bit uInt, so a larger text cannot be handed to zlib in one call.
  if (text.size() > 0xffffffffu) return Fail("gzip: text too large");
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: deflateInit2 failed");
  }
  std::string out;
  // deflateBound is the worst-case output size. With that much room, one Z_FINISH call ends the
  // stream; with less, deflate could return Z_OK and reach the failure below.
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The trim uses total_out as the compressed length, read before the stream is ended.
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: deflate failed");
  out.resize(written);
  return out;
}

}  // namespace fm::panel
