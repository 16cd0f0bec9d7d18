#include "panel/http/handler.h"

#include "panel/http/auth_api.h"
#include "panel/http/reply.h"

namespace fm::panel {

void Routes::Public(std::string pattern, RouteHandler h) {
  router_.Handle(std::move(pattern), [store = store_, h = std::move(h)](const Request& r) {
    return h(Call(r, store, nullptr));
  });
}

void Routes::SignedIn(std::string pattern, RouteHandler h) {
  assert(store_ != nullptr);
  router_.Handle(std::move(pattern), [store = store_, h = std::move(h)](const Request& r) {
    auto user = signedInUser(*store, r);
    if (!user) return errorReply(HttpStatus::kUnauthorized, kSignedOut);
    return h(Call(r, store, &*user));
  });
}

}  // namespace fm::panel
