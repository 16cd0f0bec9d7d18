/*
 * Checks that rule targets can be reached, one probe after another, timing each probe with the
 * injected clock. probeResolvedRules walks the resolved rules in order and calls probeTarget once
 * for each protocol of each rule. It collects the results under the rule's id.
 */
#include "agent/nft/probes.h"

#include <chrono>

namespace fm::nft {

namespace {

int64_t elapsedMs(const Clock& clock, Time start) {
  auto d = clock.Now().Sub(start);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// A result always comes back; a dial or send failure goes into error with ok left false.
RuleProbeResult probeTarget(Dialer& dialer, const Clock& clock, std::string_view protocol,
                            const ForwardRule& rule) {
  Time start = clock.Now();
  RuleProbeResult r;
  r.rule_id = rule.id;
  r.protocol = std::string(protocol);
  r.target_host = rule.target_host;
  r.target_port = rule.target_port;
  r.checked_at = start;
  // An IPv6 literal is bracketed before its port.
  std::string address;
  if (rule.target_host.find(':') != std::string::npos) {
    address.append("[").append(rule.target_host).append("]");
  } else {
    address = rule.target_host;
  }
  address.append(":").append(std::to_string(rule.target_port));

  if (protocol == "tcp") {
    auto conn = dialer.DialTCP(address, kProbeTimeout);
    // Latency is taken before the result is checked, so a failed connect also reports how long it
    // took.
    r.latency_ms = elapsedMs(clock, start);
    if (!conn) {
      r.error = conn.error().message();
      return r;
    }
    (*conn)->Close();
    r.ok = true;
    return r;
  }
  if (protocol == "udp") {
    auto conn = dialer.DialUDP(address, kProbeTimeout);
    r.latency_ms = elapsedMs(clock, start);
    if (!conn) {
      r.error = conn.error().message();
      return r;
    }
    // A UDP dial alone proves nothing about the peer, so one zero byte is sent with a deadline 800
    // ms from now. ok then means only that the send succeeded.
    Status sent = (*conn)->Write(std::string_view("\0", 1), clock.Now().Add(kProbeTimeout));
    (*conn)->Close();
    if (sent) {
      r.ok = true;
    } else {
      r.error = sent.error().message();
    }
    return r;
  }
  r.error = "unsupported protocol";
  return r;
}

ProbeMap probeResolvedRules(Dialer& dialer, const Clock& clock,
                            const std::vector<resolvedRule>& resolved) {
  ProbeMap out;
  size_t n = 0;
  for (const auto& r : resolved) {
    // n counts rules, not probes, so the seventeenth rule stops the loop. Results for rules that
    // share an id end up in the same vector.
    if (n++ >= kMaxProbedRules) break;
    for (auto p : protocolsOf(r.rule.protocol)) {
      out[r.rule.id].push_back(probeTarget(dialer, clock, p, r.rule));
    }
  }
  return out;
}

}  // namespace fm::nft
