// The one reply path: every handler answers with a Response built by a
// function here and returned by value. Nothing writes into a Response passed
// in.
//
//   errorReply(HttpStatus::kForbidden, "permission denied")  {"error": ...}
//   errorReply(status, Outcome::kInvalidNonce, "invalid nonce")  with a
//                                         named outcome (what metrics count)
//   jsonReply(value)                      200, value as JSON and a line feed
//   ReplyObject().Add("a", x).Done()      200, an ad hoc object
//   storeErrorReply(err)                  a store error mapped to a status
//   methodNotAllowed()                    405 "method not allowed"
//   decodeJSON<Body>(req) / invalidJSON() reading a JSON body
//   offload(work)                         slow work (password hashing) run
//                                         off the event loop; see below
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "panel/http/helpers.h"
#include "panel/http/request.h"

namespace fm::panel {

// {"error": message} with the given status; its outcome is the status's
// general one (OutcomeOfStatus).
Response errorReply(HttpStatus status, std::string_view message);
// The same with a named outcome, for a refusal with a reason of its own.
Response errorReply(HttpStatus status, Outcome outcome, std::string_view message);

// 405 "method not allowed".
Response methodNotAllowed();

// 400 "invalid json": decodeJSON's failure reply.
Response invalidJSON();

// Maps a store error to a reply: unauthorized 401 "unauthorized", not found
// 404 "not found", bad request 400, forbidden 403 and conflict 409 with the
// full text, anything else 500 with the full text.
Response storeErrorReply(const Error& err);

// Already encoded JSON text as a 200 reply, with a final line feed.
Response jsonTextReply(std::string_view text);

// v as JSON with status 200 and a final line feed. When v cannot be encoded
// the reply stays 200 with an empty body. The encoded text becomes the body
// without a copy (a diagnosis report runs to megabytes).
template <class T>
Response jsonReply(const T& v) {
  Response res;
  res.headers.Set("Content-Type", kJSONContentType);
  json::Writer w;
  json::WriteValue(w, v);
  if (w.failed()) return res;
  res.body = w.Take();
  res.body.push_back('\n');
  return res;
}

// The first JSON value of at most kMaxJSONBody bytes of the request body
// decoded into a T (what follows the value is ignored), or nullopt; answer
// a nullopt with invalidJSON().
template <class T>
std::optional<T> decodeJSON(const Request& r) {
  auto text = firstJSONValue(r.body);
  T target{};
  if (!text || !json::Decode(*text, target)) return std::nullopt;
  return target;
}

// Ad hoc JSON reply objects ({"items": ...}, {"user": ..., "version": ...}).
// Keys must be added in ascending byte order, which is how such replies are
// written.
class ReplyObject {
 public:
  ReplyObject() { w_.BeginObject(); }

  template <class T>
  ReplyObject& Add(std::string_view key, const T& value) {
    w_.Key(key);
    json::WriteValue(w_, value);
    return *this;
  }

  // Status 200 with the object and a line feed; an object that cannot be
  // encoded gives 200 with an empty body, as jsonReply does.
  Response Done();

 private:
  json::Writer w_;
};

// The text of the 503 reply when the worker pool's queue is full.
inline constexpr std::string_view kServerBusy =
    "server busy: too many password checks waiting, try again later";

// A reply whose real content comes from work run on the server's worker
// pool, so that the event-loop thread is free meanwhile and the connection
// waits without holding a thread. Use it for password hashing and anything
// else that takes milliseconds of CPU; do the cheap checks (method, body,
// limiters) before, on the loop. work runs exactly once, or never when the
// pool's queue is full (the client then gets 503 kServerBusy); whatever it
// captures is released after it ran or was dropped, so a scoped slot (see
// ConcurrencyCap) can ride along. work must not throw past its result; an
// exception becomes 500 "internal server error".
Response offload(std::function<Response()> work);

// Applies step to the reply: at once when it is ready, else after the
// deferred work (wrappers use it to post-process every reply).
void then(Response& reply, std::function<void(Response&)> step);

// Runs deferred work in the calling thread and returns the final reply; a
// ready reply is returned as it is. For tests and tools that call handlers
// without a server.
Response resolve(Response reply);

}  // namespace fm::panel
