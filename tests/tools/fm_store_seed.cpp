// Puts node tokens and forwarding rules into a panel database through the
// store's own operations, for tests that run the real programs. The panel
// must not be running on the same database at the time (it keeps the
// document in memory and would not see the change).
//
//   fm_store_seed DB token [NAME]
//       creates a one-use node token and prints it
//   fm_store_seed DB rule NODE_ID NAME PROTOCOL LISTEN_PORT TARGET_HOST TARGET_PORT [RULE_ID]
//       creates the rule (or updates RULE_ID) and prints its id
//   fm_store_seed DB targets NODE_ID NAME LISTEN_PORT BALANCE INTERVAL_S RISE FALL HOST:PORT[:WEIGHT]...
//       creates a TCP rule with several targets (IPv4 or name hosts) and prints its id
//   fm_store_seed DB keep RULE_ID
//       makes the rule keep the client's address (no masquerade)
//   fm_store_seed DB delete RULE_ID
//       removes the rule
//
// A database without users gets the administrator "admin".
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fm_store_seed DB token [NAME]\n"
               "       fm_store_seed DB rule NODE_ID NAME PROTOCOL LISTEN_PORT TARGET_HOST "
               "TARGET_PORT [RULE_ID]\n"
               "       fm_store_seed DB targets NODE_ID NAME LISTEN_PORT BALANCE INTERVAL_S RISE "
               "FALL HOST:PORT[:WEIGHT]...\n"
               "       fm_store_seed DB keep RULE_ID\n"
               "       fm_store_seed DB delete RULE_ID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  auto opened = fm::panel::OpenStore(args[0], "admin", "seed-admin-password-1");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  fm::panel::Store& store = *opened->store;

  if (args[1] == "token") {
    auto token = CreateNodeToken(store, args.size() > 2 ? args[2] : "e2e", 24);
    if (!token) {
      std::fprintf(stderr, "create token: %s\n", token.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", token->plain_token.c_str());
    return 0;
  }

  fm::User actor;
  for (const auto& [id, user] : Snapshot(store).users) {
    if (user.role == fm::kRoleSuperAdmin) {
      actor = user;
      break;
    }
  }
  // Saves the rule as its administrator would; prints its id when asked.
  auto save = [&](const fm::ForwardRule& rule, bool print_id) {
    auto saved = SaveRule(store, actor, rule, "127.0.0.1");
    if (!saved) {
      std::fprintf(stderr, "save rule: %s\n", saved.error().message().c_str());
      return 1;
    }
    if (print_id) std::printf("%s\n", saved->id.c_str());
    return 0;
  };
  if (args[1] == "delete" && args.size() == 3) {
    if (auto st = DeleteRule(store, actor, args[2], "127.0.0.1"); !st) {
      std::fprintf(stderr, "delete rule: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (args[1] == "keep" && args.size() == 3) {
    auto rules = Snapshot(store).rules;
    auto it = rules.find(args[2]);
    if (it == rules.end()) {
      std::fprintf(stderr, "no rule %s\n", args[2].c_str());
      return 1;
    }
    fm::ForwardRule rule = it->second;
    rule.keep_client_ip = true;
    return save(rule, false);
  }
  if (args[1] == "rule" && (args.size() == 8 || args.size() == 9)) {
    auto listen = fm::ParseInt64(args[5]);
    auto target_port = fm::ParseInt64(args[7]);
    if (!listen || !target_port) return usage();
    fm::ForwardRule rule;
    if (args.size() == 9) rule.id = args[8];
    rule.node_id = args[2];
    rule.name = args[3];
    rule.protocol = args[4];
    rule.listen_port = *listen;
    rule.target_host = args[6];
    rule.target_port = *target_port;
    rule.enabled = true;
    return save(rule, true);
  }
  if (args[1] == "targets" && args.size() >= 10) {
    auto listen = fm::ParseInt64(args[4]);
    auto interval = fm::ParseInt64(args[6]);
    auto rise = fm::ParseInt64(args[7]);
    auto fall = fm::ParseInt64(args[8]);
    if (!listen || !interval || !rise || !fall) return usage();
    fm::ForwardRule rule;
    rule.node_id = args[2];
    rule.name = args[3];
    rule.protocol = "tcp";
    rule.listen_port = *listen;
    rule.balance = args[5];
    rule.health_check = fm::HealthCheck{*interval, 1000, *rise, *fall};
    rule.enabled = true;
    for (size_t i = 9; i < args.size(); ++i) {
      auto parts = fm::Split(args[i], ":");
      if (parts.size() < 2 || parts.size() > 3) return usage();
      auto port = fm::ParseInt64(parts[1]);
      auto weight = parts.size() == 3 ? fm::ParseInt64(parts[2]) : std::optional<int64_t>(1);
      if (!port || !weight) return usage();
      rule.targets.push_back(fm::RuleTarget{parts[0], *port, *weight});
    }
    rule.target_host = rule.targets.front().host;
    rule.target_port = rule.targets.front().port;
    return save(rule, true);
  }
  return usage();
}
