/*
 * Builds the Response values handlers return: JSON error bodies carrying a status and an outcome,
 * raw JSON text, ad hoc objects, and deferred placeholders. offload marks a reply as waiting on
 * work. then attaches post-processing that runs at once or after that work, and resolve runs the
 * work inline and applies the queued steps.
 */
#include "panel/http/reply.h"

#include "common/records.h"

namespace fm::panel {

Response errorReply(HttpStatus status, std::string_view message) {
  return errorReply(status, OutcomeOfStatus(status), message);
}

Response errorReply(HttpStatus status, Outcome outcome, std::string_view message) {
  Response res;
  res.status = status;
  res.outcome = outcome;
  res.headers.Set("Content-Type", kJSONContentType);
  auto text = json::Encode(APIError{std::string(message)});
  // If the message cannot be encoded the body is left empty, so the reply then carries only the
  // line feed.
  res.body = text ? std::move(*text) : std::string();
  res.body.push_back('\n');
  return res;
}

Response methodNotAllowed() {
  return errorReply(HttpStatus::kMethodNotAllowed, "method not allowed");
}

Response invalidJSON() {
  return errorReply(HttpStatus::kBadRequest, Outcome::kInvalidJSON, "invalid json");
}

Response storeErrorReply(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::Unauthorized:
      return errorReply(HttpStatus::kUnauthorized, "unauthorized");
    case ErrorKind::NotFound:
      return errorReply(HttpStatus::kNotFound, "not found");
    case ErrorKind::BadRequest:
      return errorReply(HttpStatus::kBadRequest, err.message());
    case ErrorKind::Conflict:
      return errorReply(HttpStatus::kConflict, err.message());
    default:
      return errorReply(HttpStatus::kInternalServerError, err.message());
  }
}

Response jsonTextReply(std::string_view text) {
  Response res;
  res.headers.Set("Content-Type", kJSONContentType);
  res.body.reserve(text.size() + 1);
  res.body.assign(text);
  res.body.push_back('\n');
  return res;
}

Response ReplyObject::Done() {
  w_.EndObject();
  if (w_.failed()) {
    Response res;
    res.headers.Set("Content-Type", kJSONContentType);
    return res;
  }
  Response res;
  res.headers.Set("Content-Type", kJSONContentType);
  res.body = w_.Take();
  res.body.push_back('\n');
  return res;
}

Response offload(std::function<Response()> work) {
  Response res;
  res.deferred = std::make_shared<DeferredWork>();
  res.deferred->work = std::move(work);
  return res;
}

void then(Response& reply, std::function<void(Response&)> step) {
  // A deferred reply has no content yet, so the step is queued and later runs on whatever reply
  // the work yields.
  if (reply.deferred) {
    reply.deferred->finish.push_back(std::move(step));
  } else {
    step(reply);
  }
}

Response resolve(Response reply) {
  if (!reply.deferred) return reply;
  std::shared_ptr<DeferredWork> d = std::move(reply.deferred);
  Response out;
  try {
    // Resolving the work's result again finishes work that itself answered with offload; that
    // inner reply's finish steps run there, before the outer ones below.
    out = resolve(d->work());
  } catch (const std::exception&) {
    // Only exceptions derived from std::exception are caught; the finish steps still run on this
    // 500 reply.
    out = errorReply(HttpStatus::kInternalServerError, "internal server error");
  }
  for (auto& step : d->finish) step(out);
  return out;
}

}  // namespace fm::panel
