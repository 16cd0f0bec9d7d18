// The panel's route table. Each route is one line: a pattern (exact, or a
// subtree when it ends in "/") and its handler (handler.h describes the
// shape). Public routes take anyone; SignedIn routes sit behind the session
// check and see the signed-in user.
#include <memory>

#include "panel/http/account_api.h"
#include "panel/http/agent_api.h"
#include "panel/http/alerts_api.h"
#include "panel/http/auth_api.h"
#include "panel/http/diag_api.h"
#include "panel/http/history_api.h"
#include "panel/http/manage_api.h"
#include "panel/http/metrics_api.h"
#include "panel/http/quota_api.h"
#include "panel/http/server.h"
#include "panel/http/static_files.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/store/store.h"

namespace fm::panel {

void Server::registerRoutes(Routes& routes) {
  routes.Public("/healthz", handleHealth);
  routes.Public("/metrics", metricsHandler(store_, options_.metrics_token,
                                           MetricsOptions{options_.metrics_rule_series}));

  // Store-backed routes exist only when there is a store.
  if (store_) {
    // Sign-in and account.
    auto auth = std::make_shared<AuthAPI>(*store_);
    routes.Public("/api/auth/login", [login = bindMember(auth, &AuthAPI::login)](const Call& c) {
      return metrics::CountSignIns([&](const Request&) { return login(c); })(c.req);
    });
    routes.SignedIn("/api/auth/logout", bindMember(auth, &AuthAPI::logout));
    routes.SignedIn("/api/me", bindMember(auth, &AuthAPI::me));
    routes.SignedIn("/api/account/totp/setup", bindMember(auth, &AuthAPI::totpSetup));
    routes.SignedIn("/api/account/totp/enable", bindMember(auth, &AuthAPI::totpEnable));
    routes.SignedIn("/api/account/totp/disable", bindMember(auth, &AuthAPI::totpDisable));
    routes.SignedIn("/api/account/password", accountPasswordHandler(auth));

    // Dashboard and diagnosis.
    routes.SignedIn("/api/dashboard", handleDashboard);
    routes.SignedIn("/api/diagnostics", handleDiagnostics);

    // Management.
    routes.SignedIn("/api/nodes", handleNodes);
    routes.SignedIn("/api/nodes/", handleNodeSubtree);  // + {id}/history
    routes.SignedIn("/api/node-tokens", handleNodeTokens);
    routes.SignedIn("/api/rules", handleRules);
    routes.SignedIn("/api/rules/", handleRuleQuotaSubtree);  // + {id}/traffic, quota
    routes.SignedIn("/api/users", handleUsers);
    routes.SignedIn("/api/users/", handleUserByID);
    routes.SignedIn("/api/events", handleEvents);

    // Alert settings (super administrators).
    if (options_.alerts) {
      auto alerts = std::make_shared<AlertsAPI>(*options_.alerts);
      routes.SignedIn("/api/settings/alerts", bindMember(alerts, &AlertsAPI::settings));
      routes.SignedIn("/api/settings/alerts/test", bindMember(alerts, &AlertsAPI::test));
    }

    // Agent API: the token or the request signature is the credential.
    routes.Public("/api/agent/register", handleAgentRegister);
    auto agent = std::make_shared<AgentAPI>(store_->clock(), options_.heartbeat_limit);
    routes.Public("/api/agent/heartbeat",
                  [agent](const Call& c) { return metrics::CountHeartbeat(agent->heartbeat(c)); });
  }

  // Everything no other pattern takes: the browser client.
  routes.Public("/", webHandler(webDir_));
}

}  // namespace fm::panel
