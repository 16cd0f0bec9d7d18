// POST /api/account/password: a signed-in user changes their own password.
#pragma once

#include <memory>

#include "panel/http/auth_api.h"

namespace fm::panel {

// Body {"old_password", "new_password"}. A wrong old password is 400
// "密码错误" and counts as a failed sign-in of that user in the login
// limiter (a locked pair gets 429 as at sign-in); success clears the
// must-change flag, ends the user's other sessions and keeps this one.
// auth supplies the limiter and the per-address cap on password checks and
// stays alive with the handler; the check and the new hash run on the
// worker pool (offload). A signed-in route.
RouteHandler accountPasswordHandler(std::shared_ptr<AuthAPI> auth);

}  // namespace fm::panel
