#include "panel/http/handler.h"

#include "panel/http/auth_api.h"
#include "panel/http/reply.h"

namespace fm::panel {

void Routes::Public(std::string_view method, std::string pattern, RouteHandler h) {
  router_.Handle(method, std::move(pattern),
                 [store = store_, h = std::move(h)](const Request& r, const PathParams& p) {
                   return h(Call(r, store, nullptr, &p));
                 });
}

void Routes::SignedIn(std::string_view method, std::string pattern, RouteHandler h) {
  assert(store_ != nullptr);
  router_.Handle(method, std::move(pattern),
                 [store = store_, h = std::move(h)](const Request& r, const PathParams& p) {
                   auto user = signedInUser(*store, r);
                   if (!user) return errorReply(HttpStatus::kUnauthorized, kSignedOut);
                   return h(Call(r, store, &*user, &p));
                 });
}

void Routes::Observe(std::string_view pattern, std::function<void(Response&)> step) {
  router_.Observe(pattern, std::move(step));
}

}  // namespace fm::panel
