// A whole document with every map filled and every history at its cap, as a
// panel of the one-row layout would have held it after a while.
#pragma once

#include <string>

#include "panel/store/data.h"

namespace fm::panel::testing {

// Builds a Data value with every map filled and each history pushed to exactly its cap constant,
// so store tests can check a full document end to end. Ids follow the patterns "nod_N", "ntk_N",
// "rul_N_R" and "evt_I". With the defaults of 2 nodes and 2 rules per node, the result holds 4
// rules, 4 apply reports, 8 counters and 8 counter histories, because each rule gets a tcp and a
// udp counter.
inline Data DocumentAtCaps(Time t0, int nodes = 2, int rules_per_node = 2) {
  Data d;
  d.initialized_at = t0;
  d.rule_version = 7;
  User admin;
  admin.id = "usr_admin";
  admin.username = "admin";
  admin.password_hash = "pbkdf2_sha256$1$salt$hash";
  admin.role = "super_admin";
  admin.totp_enabled = true;
  admin.totp_secret = "JBFHX9CSUMMI2IFV";
  admin.created_at = t0;
  admin.updated_at = t0;
  d.users[admin.id] = admin;
  Session s;
  s.token = "hash-of-token";
  s.user_id = admin.id;
  s.ip = "203.0.113.1";
  // The user agent mixes angle brackets, an ampersand, double quotes and raw multi-byte bytes, so
  // any escaping or encoding of stored text is exercised.
  s.user_agent = "Mozilla/5.0 <test> & \"quotes\" \xe4\xb8\xad";
  s.created_at = t0;
  s.expires_at = t0.Add(std::chrono::hours(24));
  d.sessions[s.token] = s;
  d.settings["site_name"] = "edge \xe8\xbe\xb9\xe7\xbc\x98";
  // The replay and nonce entries are fixed values; they only need to be present so that those maps
  // are not empty.
  d.totp_replay[admin.id] = 56666666;
  // The nonce key joins a node id and a value with "|".
  d.seen_nonces["nod_0|abc"] = t0;
  for (int n = 0; n < nodes; ++n) {
    Node node;
    node.id = "nod_" + std::to_string(n);
    node.name = "edge-" + std::to_string(n);
    node.secret = "secret" + std::to_string(n);
    node.status = "online";
    node.private_ips = {"10.0.0." + std::to_string(n + 1)};
    node.last_seen_at = t0;
    node.last_metrics.load1 = 0.25;
    node.last_ruleset = "table ip ferrymesh {\n}\n";
    node.created_at = t0;
    node.updated_at = t0;
    d.nodes[node.id] = node;
    NodeToken tok;
    tok.id = "ntk_" + std::to_string(n);
    tok.name = node.name;
    tok.token_hash = "h" + std::to_string(n);
    tok.used_by_node = node.id;
    tok.used_at = t0;
    // The token is shown as fully spent: used_count equals max_uses, and used_by_node points at
    // the node it made.
    tok.max_uses = 1;
    tok.used_count = 1;
    tok.created_at = t0;
    tok.expires_at = t0.Add(std::chrono::hours(1));
    d.node_tokens[tok.id] = tok;
    // operator[] creates the node's history on first use. Samples are 30 seconds apart and grow
    // with i; for example, i = 4 sits at t0 + 120s with load1 0.04, net_in 4000 and
    // conntrack_count 4.
    auto& metrics = d.metric_history[node.id];
    for (size_t i = 0; i < kMetricHistoryCap; ++i) {
      NodeMetricSample m;
      m.at = t0.Add(std::chrono::seconds(30 * static_cast<int64_t>(i)));
      m.metrics.load1 = 0.01 * static_cast<double>(i);
      m.metrics.cpu_percent = 12.5;
      m.metrics.net_in = 1000 * i;
      m.metrics.conntrack_count = i;
      metrics.push_back(m);
    }
    for (int r = 0; r < rules_per_node; ++r) {
      ForwardRule rule;
      rule.id = "rul_" + std::to_string(n) + "_" + std::to_string(r);
      rule.name = "web " + std::to_string(r);
      rule.user_id = admin.id;
      rule.node_id = node.id;
      rule.protocol = "both";
      rule.listen_port = 8000 + r;
      rule.target_host = "backend.example";
      rule.target_port = 80;
      rule.enabled = true;
      rule.source_cidrs = {"0.0.0.0/0"};
      rule.tags = {"a", "b"};
      rule.rule_version = 3;
      rule.created_at = t0;
      rule.updated_at = t0;
      rule.last_apply_state = "applied";
      d.rules[rule.id] = rule;
      RuleApplyReport rep;
      rep.rule_id = rule.id;
      rep.state = "applied";
      rep.target_ip = "192.0.2.1";
      rep.checked_at = t0;
      d.rule_reports[rule.id] = rep;
      // Counter keys are "rule_id|proto", for example "rul_0_1|tcp". Each history is filled to
      // kCounterHistoryCap samples 30 seconds apart, with values rising by 10 and 1500 per sample.
      for (const char* proto : {"tcp", "udp"}) {
        const std::string key = rule.id + "|" + proto;
        d.counters[key] = RuleCounter{rule.id, proto, 10, 20, t0};
        auto& hist = d.counter_history[key];
        for (size_t i = 0; i < kCounterHistoryCap; ++i) {
          hist.push_back(RuleCounterSample{t0.Add(std::chrono::seconds(30 * (int64_t)i)), rule.id,
                                           proto, 10 * i, 1500 * i});
        }
      }
      auto& targets = d.target_history[rule.id];
      // Target samples are one minute apart, and the i-th one resolves to "192.0.2.(i+1)", so
      // consecutive samples always differ.
      for (size_t i = 0; i < kTargetHistoryCap; ++i) {
        targets.push_back(TargetIPSample{t0.Add(std::chrono::minutes((int64_t)i)), rule.id,
                                         "backend.example", "192.0.2." + std::to_string(i + 1)});
      }
    }
  }
  // Events are appended in creation order one second apart, exactly kMaxEvents of them, all failed
  // logins by the admin.
  for (size_t i = 0; i < kMaxEvents; ++i) {
    Event e;
    e.id = "evt_" + std::to_string(i);
    e.actor_id = admin.id;
    e.action = "auth.failed";
    e.target = "user:x";
    e.detail = "login failed";
    e.created_at = t0.Add(std::chrono::seconds((int64_t)i));
    d.events.push_back(e);
  }
  return d;
}

}  // namespace fm::panel::testing
