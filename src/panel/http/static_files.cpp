/*
 * Serves the panel's static web directory. webHandler turns a cleaned request path under its root
 * into a regular file, or else falls back to the root's start page, and hands the open file to
 * serveContent. serveContent checks the conditional headers against the file's modification time
 * and picks a content type by extension or by sniffing the first bytes. It narrows the body to one
 * byte range when the Range header asks for exactly one satisfiable range. The HTTP date helpers
 * format and parse the header dates, and isHashedAssetPath decides which files get the long
 * immutable cache lifetime.
 */
#include "panel/http/static_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/router.h"

namespace fm::panel {

namespace {

// One satisfiable range as an offset and a byte count, already clamped to the file size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Whole means serve the full file, One means serve out, and Unsatisfiable becomes a 416 reply.
enum class RangeResult { Whole, One, Unsatisfiable };

// Parses a Range header against a file of the given size. Malformed headers
// and lists of several ranges give Whole (the header is ignored).
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  static constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Whole;
  std::vector<ByteRange> ranges;
  bool any_range = false;
  // Each comma-separated piece is one range; empty pieces, as in "bytes=0-9,", are skipped and do
  // not set any_range.
  for (const std::string& piece : Split(header.substr(kPrefix.size()), ",")) {
    std::string_view one_range = TrimSpace(piece);
    if (one_range.empty()) continue;
    any_range = true;
    size_t dash = one_range.find('-');
    if (dash == std::string_view::npos) return RangeResult::Whole;
    std::string_view first = TrimSpace(one_range.substr(0, dash));
    std::string_view last = TrimSpace(one_range.substr(dash + 1));
    auto digits = [](std::string_view s) {
      // At most 19 digits, so std::stoull cannot overflow a uint64_t; signs, inner spaces and
      // empty text are rejected.
      return !s.empty() && s.size() <= 19 &&
             s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (first.empty()) {
      // A suffix: the last N bytes.
      if (!digits(last)) return RangeResult::Whole;
      // Worked: "bytes=-500" on a 1000-byte file gives {500, 500}, and "-5000" is clamped to the
      // whole file, {0, 1000}.
      uint64_t n = std::stoull(std::string(last));
      if (n == 0 || size == 0) continue;  // cannot be satisfied
      if (n > size) n = size;
      ranges.push_back({size - n, n});
      continue;
    }
    if (!digits(first)) return RangeResult::Whole;
    uint64_t start = std::stoull(std::string(first));
    uint64_t end;
    if (last.empty()) {
      // An open end runs to the last byte: "bytes=900-" on 1000 bytes gives end 999 and the range
      // {900, 100}.
      end = size == 0 ? 0 : size - 1;
    } else {
      if (!digits(last)) return RangeResult::Whole;
      end = std::stoull(std::string(last));
      // A reversed range such as "5-2" counts as malformed, so the header is ignored rather than
      // answered with 416.
      if (end < start) return RangeResult::Whole;
    }
    // A start at or past the end, such as "2000-" on 1000 bytes, is dropped, and if every piece is
    // dropped the result is Unsatisfiable; on an empty file every non-suffix range lands here.
    if (start >= size) continue;  // cannot be satisfied
    // An end past the file is clamped: "0-99999" on 1000 bytes becomes {0, 1000}.
    if (end >= size) end = size - 1;
    ranges.push_back({start, end - start + 1});
  }
  if (!any_range) return RangeResult::Whole;
  if (ranges.empty()) return RangeResult::Unsatisfiable;
  // Several satisfiable ranges are not sent as multipart; the whole file goes out instead.
  if (ranges.size() > 1) return RangeResult::Whole;
  out = ranges[0];
  return RangeResult::One;
}

// Opens a regular file for reading, or returns nullptr (missing, not a
// regular file, unreadable). O_NONBLOCK keeps a FIFO from blocking the open.
std::shared_ptr<OpenFile> openRegular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<OpenFile>(fd);
  // Directories, devices and FIFOs fail S_ISREG, so webHandler falls back to the start page for
  // them; callers use st only when a file is returned.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return file;
}

// Hashed build files never change under their name.
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

// The JSON error reply used for every path that finds nothing.
Response notFound() { return errorReply(HttpStatus::kNotFound, "not found"); }

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  // gmtime_r renders UTC without shared state, and the fixed English day and month names keep the
  // output independent of the locale.
  struct tm tm;
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::string s(TrimSpace(text));
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  for (const char* form : kForms) {
    struct tm tm;
    // strptime sets only the fields its format names, so tm is zeroed first; the whole trimmed
    // text must be consumed, and timegm reads the result as UTC.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

std::string_view contentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // Only a dot after the last slash starts an extension: "css.d/file" has none, and "app.JS" gives
  // ".js" after lowering.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = ToLower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the text after the last dot is looked up, so "x.tar.gz" is searched as ".gz" and unknown
  // extensions give "".
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::string_view sniffContentType(std::string_view head) {
  auto startsWith = [&](std::string_view magic) { return head.starts_with(magic); };
  if (startsWith("\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  if (startsWith("\xff\xd8\xff")) return "image/jpeg";
  if (startsWith("%PDF-")) return "application/pdf";
  if (startsWith("wOFF")) return "font/woff";
  if (startsWith("wOF2")) return "font/woff2";
  // The markup checks skip leading whitespace and compare at most 16 lowercased bytes.
  std::string_view trimmed = TrimSpace(head);
  std::string lower = ToLower(trimmed.substr(0, 16));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html") ||
      lower.starts_with("<head") || lower.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  // Any control byte other than tab, line breaks, form feed and escape marks the file as binary;
  // an empty head counts as plain text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

Response serveContent(const Request& r, std::string_view name, std::shared_ptr<OpenFile> file,
                      const struct stat& st) {
  Response w;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  // A zero or negative modification time counts as unknown: no Last-Modified header and no date
  // preconditions.
  const bool has_mtime = mtime > 0;
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";

  if (has_mtime) {
    // Applies to every method and is checked first, so a file changed after the given date answers
    // 412 even where If-Modified-Since would give 304.
    if (auto ius = ParseHTTPDate(r.Header("If-Unmodified-Since")); ius && mtime > *ius) {
      w.status = HttpStatus::kPreconditionFailed;
      return w;
    }
    // When If-None-Match is present, If-Modified-Since is ignored, and since no entity tag is
    // checked here, such a request gets a full reply.
    if (get_or_head && !r.headers.Has("If-None-Match")) {
      // Compared in whole seconds: a file modified exactly at the given date still gets 304.
      if (auto ims = ParseHTTPDate(r.Header("If-Modified-Since")); ims && mtime <= *ims) {
        w.status = HttpStatus::kNotModified;
        w.headers.Set("Last-Modified", FormatHTTPDate(mtime));
        return w;
      }
    }
    w.headers.Set("Last-Modified", FormatHTTPDate(mtime));
  }

  std::string_view type = contentTypeByExtension(name);
  if (type.empty()) {
    char head[512];
    // pread reads at most 512 bytes at offset 0 without moving the file position; a failed or
    // empty read sniffs as plain text.
    ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
    type = sniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.headers.Set("Content-Type", type);
  w.headers.Set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  std::string_view range_header = r.Header("Range");
  if (get_or_head && !range_header.empty()) {
    // If-Range with a date: the range applies only when the file is unchanged.
    std::string_view if_range = r.Header("If-Range");
    bool range_valid = true;
    if (!if_range.empty()) {
      auto t = ParseHTTPDate(if_range);
      // Only the date form is honoured, and it must equal the modification time to the second; an
      // entity tag or any other value sends the whole file.
      range_valid = t && has_mtime && *t == mtime;
    }
    if (range_valid) {
      ByteRange one;
      switch (parseRange(range_header, size, one)) {
        case RangeResult::Unsatisfiable: {
          Response bad =
              errorReply(HttpStatus::kRangeNotSatisfiable, "requested range not satisfiable");
          // The 416 names the full size, so the client can retry with a range that fits.
          bad.headers.Set("Content-Range", "bytes */" + std::to_string(size));
          return bad;
        }
        case RangeResult::One:
          range = one;
          w.status = HttpStatus::kPartialContent;
          // Content-Range uses the inclusive last byte: {900, 100} on a 1000-byte file gives
          // "bytes 900-999/1000".
          w.headers.Set("Content-Range", "bytes " + std::to_string(one.start) + "-" +
                                             std::to_string(one.start + one.length - 1) + "/" +
                                             std::to_string(size));
          break;
        case RangeResult::Whole:
          break;
      }
    }
  }
  // With no range applied the body is {0, size}, the whole file.
  w.file = FileContent{std::move(file), range.start, range.length};
  return w;
}

bool isHashedAssetPath(std::string_view path) {
  static constexpr std::string_view kAssets = "/assets/";
  if (!path.starts_with(kAssets)) return false;
  std::string_view name = path.substr(kAssets.size());
  if (name.find('/') != std::string_view::npos) return false;
  size_t dot = name.find('.');
  // Worked: in "index-3f9a1c2b.js" the first dot is at 14 and the last dash before it at 5, so the
  // hash is "3f9a1c2b"; in "app-1234abcd.min.js" only the part before the first dot is searched.
  size_t dash = name.substr(0, dot).rfind('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos) return false;
  std::string_view hash = name.substr(dash + 1, dot - dash - 1);
  // A tail shorter than 8 characters, as in "vendor-ab.js", does not count as a hash.
  if (hash.size() < 8) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

RouteHandler webHandler(std::string root) {
  // root always ends in '/' so that root plus a relative path joins cleanly; the handler captures
  // its own copy.
  if (root.empty()) root = "web";
  if (!root.ends_with('/')) root.push_back('/');
  return [root = std::move(root)](const Call& c) -> Response {
    const Request& r = c.req;
    if (r.path.ends_with("/index.html")) {
      // Worked: "/docs/index.html?x=1" redirects to "/docs/?x=1", with the path re-escaped and the
      // raw query kept.
      std::string loc = EscapePath(r.path.substr(0, r.path.size() - std::strlen("index.html")));
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      return redirectTo(loc);
    }
    std::string clean = CleanPath(r.path);
    // An API client must never be handed the start page as a reply, and a
    // script, stylesheet or image that is gone must not be answered with
    // HTML: assets/ holds only files, hashed names or not.
    if (clean.starts_with("/api/")) return notFound();
    // "/assets/" on its own is not an asset, so it can still fall back to the start page.
    const bool asset = clean.starts_with("/assets/") && clean.size() > std::strlen("/assets/");
    struct stat st;
    if (clean.find('\0') == std::string::npos && clean.find('\\') == std::string::npos) {
      // clean starts with '/', which is dropped so the path stays relative to root.
      std::string full = root + clean.substr(1);
      if (auto file = openRegular(full, st)) {
        Response res = serveContent(r, full, std::move(file), st);
        // Only hashed names get the year-long cache; other files are sent without Cache-Control.
        if (isHashedAssetPath(clean)) res.headers.Set("Cache-Control", kImmutableCache);
        return res;
      }
    }
    if (asset) return notFound();
    std::string index = root + "index.html";
    if (auto file = openRegular(index, st)) {
      Response res = serveContent(r, index, std::move(file), st);
      // no-cache makes browsers revalidate the start page, which Last-Modified and
      // If-Modified-Since then answer with 304 while it is unchanged.
      res.headers.Set("Cache-Control", "no-cache");
      return res;
    }
    // With no start page under root, every path that matched no file gets 404.
    return notFound();
  };
}

}  // namespace fm::panel
