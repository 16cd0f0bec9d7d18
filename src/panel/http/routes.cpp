// The panel's route table. Each route is one line: a pattern (exact, or a
// subtree when it ends in "/") and its handler. Routes that need a signed-in
// user are wrapped by the session check.
#include <memory>

#include "panel/http/account_api.h"
#include "panel/http/agent_api.h"
#include "panel/http/alerts_api.h"
#include "panel/http/auth_api.h"
#include "panel/http/diag_api.h"
#include "panel/http/helpers.h"
#include "panel/http/manage_api.h"
#include "panel/http/metrics_api.h"
#include "panel/http/quota_api.h"
#include "panel/http/server.h"
#include "panel/http/static_files.h"

namespace fm::panel {

void Server::registerRoutes(Router& r) {
  r.Handle("/healthz", handleHealth);
  r.Handle("/metrics", metricsHandler(store_, options_.metrics_token));

  // Sign-in and account. `auth` also owns the session check (requireAuth)
  // for every route below that needs a signed-in user; store-backed routes
  // exist only when there is a store.
  std::shared_ptr<AuthAPI> auth = store_ ? std::make_shared<AuthAPI>(*store_) : nullptr;
  if (auth) {
    r.Handle("/api/auth/login", auth->login());
    r.Handle("/api/auth/logout", auth->requireAuth(auth->logout()));
    r.Handle("/api/me", auth->requireAuth(auth->me()));
    r.Handle("/api/account/totp/setup", auth->requireAuth(auth->totpSetup()));
    r.Handle("/api/account/totp/enable", auth->requireAuth(auth->totpEnable()));
    r.Handle("/api/account/totp/disable", auth->requireAuth(auth->totpDisable()));
    r.Handle("/api/account/password", auth->requireAuth(accountPasswordHandler(*store_, auth)));
  }
  // Dashboard and diagnosis.
  if (auth) {
    r.Handle("/api/dashboard", auth->requireAuth(handleDashboard));
    r.Handle("/api/diagnostics", auth->requireAuth(handleDiagnostics));
  }
  // Management.
  if (auth) {
    r.Handle("/api/nodes", auth->requireAuth(handleNodes));
    r.Handle("/api/nodes/", auth->requireAuth(handleNodeByID));
    r.Handle("/api/node-tokens", auth->requireAuth(handleNodeTokens));
    r.Handle("/api/rules", auth->requireAuth(handleRules));
    r.Handle("/api/rules/", auth->requireAuth(handleRuleByIDWithQuota));
    r.Handle("/api/users", auth->requireAuth(handleUsers));
    r.Handle("/api/users/", auth->requireAuth(handleUserByID));
    r.Handle("/api/events", auth->requireAuth(handleEvents));
  }
  // Alert settings (super administrators).
  if (auth && options_.alerts) {
    r.Handle("/api/settings/alerts", auth->requireAuth(alertSettingsHandler(*options_.alerts)));
    r.Handle("/api/settings/alerts/test", auth->requireAuth(alertTestHandler(*options_.alerts)));
  }
  // Agent API: the token or the request signature is the credential.
  if (store_) {
    r.Handle("/api/agent/register",
             [s = store_](const Request& q) { return handleAgentRegister(*s, q); });
    r.Handle("/api/agent/heartbeat",
             [s = store_](const Request& q) { return handleAgentHeartbeat(*s, q); });
  }

  // Everything no other pattern takes: the browser client.
  r.Handle("/", webHandler(webDir_));
}

}  // namespace fm::panel
