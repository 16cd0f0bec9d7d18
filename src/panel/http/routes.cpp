// The panel's route table: the one map of the whole API. Each line is one
// method and one path pattern ({id} stands for one id segment; a pattern
// ending in "/" takes every path under it) with its handler (handler.h
// describes the shape); kAnyMethod routes take every method. Public routes
// take anyone; SignedIn routes sit behind the session (or API token) check
// and see the signed-in user (while that user's password must be changed,
// only the ...BeforePasswordChange routes answer; SignedInSessionOnly routes
// refuse API tokens). A known path asked with
// another method gets 405 with "Allow"; an {id} segment that is no id gets
// 404 (router.h).
#include <memory>

#include "common/agent_wire.h"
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
#include "panel/http/token_api.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/store/store.h"

namespace fm::panel {

void Server::registerRoutes(Routes& routes) {
  routes.Public(kAnyMethod, "/healthz", handleHealth);
  const auto scrape =
      metricsHandler(store_, options_.metrics_token, MetricsOptions{options_.metrics_rule_series});
  routes.Public("GET", "/metrics", scrape);
  routes.Public("HEAD", "/metrics", scrape);

  // Store-backed routes exist only when there is a store.
  if (store_) {
    // Sign-in and account.
    auto auth = std::make_shared<AuthAPI>(*store_);
    // Bad API tokens count against their address like failed sign-ins.
    routes.SetTokenLimiter(std::shared_ptr<LoginLimiter>(auth, &auth->limiter()));
    routes.Public("POST", "/api/auth/login", bindMember(auth, &AuthAPI::login));
    routes.Observe("/api/auth/login", metrics::CountSignIn);
    routes.SignedInBeforePasswordChange("POST", "/api/auth/logout",
                                        bindMember(auth, &AuthAPI::logout));
    routes.SignedInBeforePasswordChange(kAnyMethod, "/api/me", bindMember(auth, &AuthAPI::me));
    routes.SignedInSessionOnly("POST", "/api/account/totp/setup",
                               bindMember(auth, &AuthAPI::totpSetup));
    routes.SignedInSessionOnly("POST", "/api/account/totp/enable",
                               bindMember(auth, &AuthAPI::totpEnable));
    routes.SignedInSessionOnly("POST", "/api/account/totp/disable",
                               bindMember(auth, &AuthAPI::totpDisable));
    routes.SignedInSessionOnly("POST", "/api/account/password", accountPasswordHandler(auth),
                               /*before_password_change=*/true);

    // API tokens: made only from a session.
    routes.SignedIn("GET", "/api/tokens", handleTokens);
    routes.SignedInSessionOnly("POST", "/api/tokens", handleCreateToken);
    routes.SignedIn("DELETE", "/api/tokens/{id}", handleDeleteToken);

    // Dashboard and diagnosis.
    routes.SignedIn(kAnyMethod, "/api/dashboard", handleDashboard);
    routes.SignedIn("GET", "/api/diagnostics", handleDiagnostics);

    // Nodes and their registration tokens.
    routes.SignedIn("GET", "/api/nodes", handleNodes);
    routes.SignedIn("PUT", "/api/nodes/{id}", handleRenameNode);
    routes.SignedIn("DELETE", "/api/nodes/{id}", handleDeleteNode);
    routes.SignedIn("GET", "/api/nodes/{id}/history", handleNodeHistory);
    routes.SignedIn("GET", "/api/node-tokens", handleNodeTokens);
    routes.SignedIn("POST", "/api/node-tokens", handleCreateNodeToken);

    // Forwarding rules, their traffic and quotas.
    routes.SignedIn("GET", "/api/rules", handleRules);
    routes.SignedIn("POST", "/api/rules", handleCreateRule);
    routes.SignedIn("PUT", "/api/rules/{id}", handleSaveRule);
    routes.SignedIn("DELETE", "/api/rules/{id}", handleDeleteRule);
    routes.SignedIn("GET", "/api/rules/{id}/traffic", handleRuleTraffic);
    routes.SignedIn("POST", "/api/rules/{id}/reset-traffic", handleResetTraffic);
    routes.SignedIn("PUT", "/api/rules/{id}/traffic-used", handleSetTrafficUsed);

    // Users and the audit log.
    routes.SignedIn("GET", "/api/users", handleUsers);
    routes.SignedIn("POST", "/api/users", handleCreateUser);
    routes.SignedIn("PUT", "/api/users/{id}", handleUpdateUser);
    routes.SignedIn("POST", "/api/users/{id}/reset-password", handleResetUserPassword);
    routes.SignedIn("POST", "/api/users/{id}/reset-traffic", handleResetUserTraffic);
    routes.SignedIn(kAnyMethod, "/api/events", handleEvents);

    // Alert settings (super administrators).
    if (options_.alerts) {
      auto alerts = std::make_shared<AlertsAPI>(*options_.alerts);
      routes.SignedIn("GET", "/api/settings/alerts", bindMember(alerts, &AlertsAPI::settings));
      routes.SignedIn("PUT", "/api/settings/alerts", bindMember(alerts, &AlertsAPI::saveSettings));
      routes.SignedIn("POST", "/api/settings/alerts/test", bindMember(alerts, &AlertsAPI::test));
    }

    // Agent API: the token or the request signature is the credential.
    routes.Public("POST", std::string(kAgentRegisterPath), handleAgentRegister);
    auto agent = std::make_shared<AgentAPI>(store_->clock(), options_.heartbeat_limit);
    routes.Public("POST", std::string(kAgentHeartbeatPath),
                  bindMember(agent, &AgentAPI::heartbeat));
    routes.Observe(kAgentHeartbeatPath, metrics::CountHeartbeat);
  }

  // Everything no other pattern takes: the browser client's files (and 404
  // for paths under "/api/").
  routes.Public(kAnyMethod, "/", webHandler(webDir_));
}

}  // namespace fm::panel
