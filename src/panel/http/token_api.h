// API token endpoints (store/api_tokens.h). Behind the sign-in check; a
// token cannot make tokens (POST is registered for sessions only).
#pragma once

#include "panel/http/handler.h"

namespace fm::panel {

// POST "/api/tokens" {"name", "scope": "read"|"write", "expires_in_days"}:
// 201 {"item": token, "token": secret}, the only reply that holds it.
Response handleCreateToken(const Call& c);
// GET "/api/tokens": the caller's tokens; administrators may name another
// user with ?user=ID (anyone else gets 403 for a user but themselves).
Response handleTokens(const Call& c);
// DELETE "/api/tokens/{id}": revokes one of the caller's tokens
// (administrators: anyone's); another's is not found.
Response handleDeleteToken(const Call& c);

}  // namespace fm::panel
