// The request and response model that handlers see. It is independent of the
// HTTP stack underneath, so a handler is a plain function Request -> Response
// and can be exercised without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm::panel {

class TrustedProxies;

// Header fields in arrival order; names compare ignoring ASCII letter case.
// A name may repeat (Set-Cookie).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with one value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value, keeping earlier ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;     // as received, e.g. "GET"
  std::string target;     // the request target as received
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the text after "?", not decoded
  Headers headers;
  std::string host;  // the Host header as received
  std::string body;
  std::string remote_addr;  // the connection's peer as "host:port" ("[v6]:port")
  // Whether the peer is a trusted reverse proxy, so that its forwarding
  // headers (X-Real-IP, X-Forwarded-For, X-Forwarded-Proto) may be believed.
  bool from_trusted_proxy = false;
  // The server's trusted proxies (for walking X-Forwarded-For); null means
  // only the direct peer counts as one (from_trusted_proxy).
  const TrustedProxies* trusted_proxies = nullptr;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  // The value of a cookie from the Cookie header, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// An open regular file that a response streams from; closes on destruction.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A byte span of an open file sent as the response body.
struct FileContent {
  std::shared_ptr<OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The status codes the panel answers with.
enum class HttpStatus : int {
  kOK = 200,
  kCreated = 201,
  kPartialContent = 206,
  kMovedPermanently = 301,
  kNotModified = 304,
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kConflict = 409,
  kPreconditionFailed = 412,
  kPayloadTooLarge = 413,
  kUnsupportedMediaType = 415,
  kRangeNotSatisfiable = 416,
  kTooManyRequests = 429,
  kHeaderFieldsTooLarge = 431,
  kInternalServerError = 500,
  kServiceUnavailable = 503,
};

// Why a reply was given, beside its status: the typed reason that metrics
// count, so they never read a reply's text. errorReply derives a general
// outcome from the status; handlers name a finer one where a refusal has
// its own reason (a heartbeat's bad signature, a sign-in's wrong code).
enum class Outcome : uint8_t {
  kOk,
  // General refusals.
  kBadRequest,
  kInvalidJSON,
  kUnauthorized,
  kForbidden,
  kNotFound,
  kMethodNotAllowed,
  kConflict,
  kBodyTooLarge,
  kHeaderTooLarge,
  kRateLimited,
  kServerBusy,
  kInternalError,
  // The agent API.
  kUnknownNode,
  kInvalidTimestamp,
  kInvalidSignature,
  kInvalidNonce,
  kTooManyHeartbeats,
  kReplayedOrExpired,
  kNodeIDMismatch,
  // Sign-in and password re-checks.
  kWrongCredentials,
  kWrongCode,
  kLocked,
  kTooManyChecks,
};

// The outcome's metric label: lower snake case ("invalid_signature").
std::string_view OutcomeName(Outcome o);

// The general outcome of a status: 2xx and 3xx ok, 400 bad request, 401
// unauthorized, and so on; 5xx internal error (503 server busy).
Outcome OutcomeOfStatus(HttpStatus s);

struct Response;

// Work a handler hands to the server's worker pool because it is too slow
// for an event-loop thread (password hashing). `work` runs on a pool thread
// and yields the reply; each `finish` step then runs, in order, on that
// reply (the wrappers' post-processing: security headers, the request log).
// When the pool's queue is full `work` never runs and the finish steps run
// on the server's 503 reply instead. Built by offload() in reply.h.
struct DeferredWork {
  std::function<Response()> work;
  std::vector<std::function<void(Response&)>> finish;
};

struct Response {
  HttpStatus status = HttpStatus::kOK;
  Headers headers;
  std::string body;
  // When set, the body is streamed from this file span instead of `body`.
  std::optional<FileContent> file;
  // When set, this reply is only a placeholder: the server runs the work off
  // the event loop and sends what it yields (see DeferredWork).
  std::shared_ptr<DeferredWork> deferred;
  // Why this reply was given (see Outcome); set with the status.
  Outcome outcome = Outcome::kOk;

  int code() const { return static_cast<int>(status); }
};

// The server-facing request handler: the whole request path (wrappers and
// route table) is one of these. Route handlers have their own shape
// (RouteHandler in handler.h).
using Handler = std::function<Response(const Request&)>;

// Splits a request target into its still-escaped path and query. An
// absolute-form target ("http://host/p?q", http or https in any letter case)
// gives its path ("/" when it has none). False for anything else that does
// not start with "/".
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query);
// Percent-decodes a URL path ("+" stays "+"). Nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view s);
// Percent-decodes a query component ("+" becomes a blank). Nullopt on a
// malformed escape.
std::optional<std::string> UnescapeQuery(std::string_view s);
// Escapes a path for use in a Location header: unreserved characters and
// "/:@!$&'()*+,;=" stay, every other byte becomes "%XX".
std::string EscapePath(std::string_view s);
// Splits a raw query into decoded key/value pairs in order; pairs with a
// malformed escape are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace fm::panel
