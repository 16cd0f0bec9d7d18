/*
 * Checks the bounds an agent's heartbeat report must meet. HeartbeatProblem takes a report and
 * returns a text naming a field path and the rule it breaks, or an empty string when the report
 * passes. ClipHeartbeat trims a report in place so that it then passes. FullReport builds a valid
 * report with every field set, and each table case copies it and changes one field, so each
 * expected message ties one path to one bound. The second test feeds oversized and
 * control-character values through ClipHeartbeat, then checks both the clipped values and that
 * HeartbeatProblem accepts the result.
 */
#include "common/agent_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fm {
namespace {

// A report as a current agent sends it: every field filled in.
AgentHeartbeatRequest FullReport() {
  // Every field is filled and valid, including a finding detail that holds a line feed and a tab,
  // which the "as sent" case accepts. Each case below then breaks exactly one field of an
  // otherwise clean report.
  AgentHeartbeatRequest r;
  r.node_id = "nod_abc123";
  r.agent_version = "0.1.0-dev";
  r.hostname = "edge-1.example";
  r.os = "linux";
  r.arch = "amd64";
  // One IPv4, one link-local IPv6 and one global IPv6 address, all written plainly; a zone suffix
  // such as %eth0 is refused below.
  r.private_ips = std::vector<std::string>{"10.0.0.2", "fe80::1", "2001:db8::7"};
  r.counters =
      std::vector<RuleCounter>{{"rul_a", "tcp", 1, 2, {}, 3}, {"rul_a", "udp", 0, 0, {}, 0}};
  r.diagnostics = std::vector<Finding>{
      {"critical", "nft.apply_failed", "nftables 规则应用失败", "Error: busy\n\t^^^^", {}}};
  RuleApplyReport rep;
  rep.rule_id = "rul_a";
  rep.state = "applied";
  rep.message = "nftables ruleset applied";
  rep.target_ip = "10.0.0.5";
  rep.counters = std::vector<std::string>{"fm_rul_a_tcp", "fm_rul_a_udp"};
  // A single probe, so the cases can address probes[0] and edit its protocol, host, port, latency
  // and error.
  rep.probes = std::vector<RuleProbeResult>{
      {"rul_a", "tcp", "db.example", 5432, false, 12, "dial tcp: connection refused", {}}};
  r.rule_reports = std::vector<RuleApplyReport>{rep};
  r.ruleset_preview = "table ip ferrymesh {\n}\n";
  r.forwarding_mode = "nftables";
  r.firewall_mode = "strict_pending";
  r.last_error = "heartbeat failed: timeout";
  return r;
}

TEST(AgentReportTest, FieldsOutsideTheirBoundsOrFormsAreNamed) {
  using Edit = std::function<void(AgentHeartbeatRequest&)>;
  // Each case names itself, edits a copy of FullReport and gives the exact problem text it
  // expects.
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // "" when the report is kept
  } cases[] = {
      {"as sent", [](AgentHeartbeatRequest&) {}, ""},
      {"older agent: empty words and lists",
       [](AgentHeartbeatRequest& r) {
         // Empty word fields and an empty list are accepted here, unlike an empty finding code
         // further down, so reports without these values still pass.
         r.os = r.arch = r.forwarding_mode = r.firewall_mode = "";
         r.private_ips = List<std::string>();
         // An empty target_ip is accepted, while any non-empty value must parse as an address.
         r.rule_reports[0].target_ip = "";
       },
       ""},
      {"huge target_ip",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].target_ip = std::string(1900000, '1'); },
       "rule_reports[0].target_ip: not an IP address"},
      {"target_ip not an address",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].target_ip = "10.0.0.1; drop"; },
       "rule_reports[0].target_ip: not an IP address"},
      {"target_ip IPv6",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].target_ip = "2001:db8::1"; }, ""},
      {"target_ip6 and both families",
       [](AgentHeartbeatRequest& r) {
         // target_ip6 sits beside target_ip, and families may list both ipv4 and ipv6.
         r.rule_reports[0].target_ip6 = "fd00::5";
         r.rule_reports[0].families = std::vector<std::string>{"ipv4", "ipv6"};
       },
       ""},
      {"target_ip6 not an address",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].target_ip6 = "fd00::5 x"; },
       "rule_reports[0].target_ip6: not an IP address"},
      {"unknown family",
       [](AgentHeartbeatRequest& r) {
         // The path indexes into the list: the second entry, ipx, is reported as families[1].
         r.rule_reports[0].families = std::vector<std::string>{"ipv4", "ipx"};
       },
       "rule_reports[0].families[1]: must be one of ipv4, ipv6"},
      {"three families",
       [](AgentHeartbeatRequest& r) {
         // Three entries, each a valid name, still fail, and the expected text names the count of
         // more than 2 rather than any value.
         r.rule_reports[0].families = std::vector<std::string>{"ipv4", "ipv6", "ipv4"};
       },
       "rule_reports[0].families: more than 2 entries"},
      {"unknown state", [](AgentHeartbeatRequest& r) { r.rule_reports[0].state = "bogus"; },
       "rule_reports[0].state: must be one of applied, dry_run, error, skipped"},
      {"long message",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].message = std::string(4097, 'm'); },
       "rule_reports[0].message: longer than 4096 bytes"},
      {"message at the bound",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].message = std::string(4096, 'm'); }, ""},
      {"control character in a message",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].message = "a\rb"; },
       "rule_reports[0].message: holds control characters"},
      {"long rule id",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].rule_id = std::string(129, 'r'); },
       "rule_reports[0].rule_id: longer than 128 bytes"},
      {"counter name", [](AgentHeartbeatRequest& r) { r.rule_reports[0].counters[1] = "fm_a b"; },
       "rule_reports[0].counters[1]: not a counter name"},
      {"too many counter names",
       [](AgentHeartbeatRequest& r) {
         // 17 valid names, one over the bound of 16, so only the count can fail.
         r.rule_reports[0].counters = std::vector<std::string>(17, "fm_x_tcp");
       },
       "rule_reports[0].counters: more than 16 entries"},
      {"probe port",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].probes[0].target_port = 70000; },
       "rule_reports[0].probes[0].target_port: out of range"},
      {"probe latency",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].probes[0].latency_ms = -1; },
       "rule_reports[0].probes[0].latency_ms: out of range"},
      {"probe protocol",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].probes[0].protocol = "icmp"; },
       "rule_reports[0].probes[0].protocol: must be one of tcp, udp"},
      {"probe host",
       [](AgentHeartbeatRequest& r) {
         // 254 bytes, one past the 253-byte bound on host names; the report's hostname has the
         // same bound.
         r.rule_reports[0].probes[0].target_host = std::string(254, 'h');
       },
       "rule_reports[0].probes[0].target_host: longer than 253 bytes"},
      {"probe error",
       [](AgentHeartbeatRequest& r) { r.rule_reports[0].probes[0].error = std::string(5000, 'e'); },
       "rule_reports[0].probes[0].error: longer than 4096 bytes"},
      {"counter protocol", [](AgentHeartbeatRequest& r) { r.counters[1].protocol = "sctp"; },
       "counters[1].protocol: must be one of tcp, udp"},
      {"counter rule id", [](AgentHeartbeatRequest& r) { r.counters[0].rule_id = "a\nb"; },
       "counters[0].rule_id: holds control characters"},
      {"finding severity", [](AgentHeartbeatRequest& r) { r.diagnostics[0].severity = "<b>"; },
       "diagnostics[0].severity: not a lower-case word"},
      {"finding code", [](AgentHeartbeatRequest& r) { r.diagnostics[0].code = "Nft Failed"; },
       "diagnostics[0].code: not a code"},
      {"empty finding code", [](AgentHeartbeatRequest& r) { r.diagnostics[0].code = ""; },
       "diagnostics[0].code: not a code"},
      {"finding title",
       [](AgentHeartbeatRequest& r) { r.diagnostics[0].title = std::string(257, 't'); },
       "diagnostics[0].title: longer than 256 bytes"},
      {"finding detail",
       [](AgentHeartbeatRequest& r) { r.diagnostics[0].detail = std::string(4097, 'd'); },
       "diagnostics[0].detail: longer than 4096 bytes"},
      {"finding rule id",
       [](AgentHeartbeatRequest& r) { r.diagnostics[0].rule_id = std::string(129, 'r'); },
       "diagnostics[0].rule_id: longer than 128 bytes"},
      {"finding English title",
       [](AgentHeartbeatRequest& r) { r.diagnostics[0].title_en = std::string(257, 't'); },
       "diagnostics[0].title_en: longer than 256 bytes"},
      {"finding fix",
       [](AgentHeartbeatRequest& r) { r.diagnostics[0].fix = std::string(1025, 'f'); },
       "diagnostics[0].fix: longer than 1024 bytes"},
      {"too many findings",
       [](AgentHeartbeatRequest& r) {
         // 257 copies of a valid finding, one past the bound of 256.
         r.diagnostics = std::vector<Finding>(257, r.diagnostics[0]);
       },
       "diagnostics: more than 256 entries"},
      {"private address", [](AgentHeartbeatRequest& r) { r.private_ips[1] = "fe80::1%eth0"; },
       "private_ips[1]: not an IP address"},
      {"too many private addresses",
       [](AgentHeartbeatRequest& r) { r.private_ips = std::vector<std::string>(257, "10.0.0.1"); },
       "private_ips: more than 256 entries"},
      {"hostname", [](AgentHeartbeatRequest& r) { r.hostname = std::string(254, 'h'); },
       "hostname: longer than 253 bytes"},
      {"hostname line", [](AgentHeartbeatRequest& r) { r.hostname = "a\nb"; },
       "hostname: holds control characters"},
      {"os", [](AgentHeartbeatRequest& r) { r.os = "Linux 6.1"; }, "os: not a lower-case word"},
      {"arch", [](AgentHeartbeatRequest& r) { r.arch = std::string(33, 'a'); },
       "arch: longer than 32 bytes"},
      {"firewall mode", [](AgentHeartbeatRequest& r) { r.firewall_mode = "strict\n"; },
       "firewall_mode: not a lower-case word"},
      {"forwarding mode", [](AgentHeartbeatRequest& r) { r.forwarding_mode = "nf-tables"; },
       "forwarding_mode: not a lower-case word"},
      {"agent version", [](AgentHeartbeatRequest& r) { r.agent_version = "1.0 beta"; },
       "agent_version: not printable ASCII without blanks"},
      {"node id", [](AgentHeartbeatRequest& r) { r.node_id = "nod/1"; }, "node_id: not an id"},
      {"last error", [](AgentHeartbeatRequest& r) { r.last_error = std::string(4097, 'x'); },
       "last_error: longer than 4096 bytes"},
      {"preview",
       [](AgentHeartbeatRequest& r) { r.ruleset_preview = std::string(128 * 1024 + 1, 'p'); },
       "ruleset_preview: longer than 131072 bytes"},
      {"preview NUL", [](AgentHeartbeatRequest& r) { r.ruleset_preview = std::string("a\0b", 3); },
       "ruleset_preview: holds control characters"},
  };
  // A fresh report per case keeps edits from leaking into later cases, and streaming the name
  // shows which case failed.
  for (const Case& c : cases) {
    AgentHeartbeatRequest r = FullReport();
    c.edit(r);
    EXPECT_EQ(HeartbeatProblem(r), c.want) << c.name;
  }
}

// What an agent clips it sends within the bounds, cut between characters.
TEST(AgentReportTest, ClippedReportsAreKept) {
  // Values well past their bounds, which ClipHeartbeat must bring back inside them.
  AgentHeartbeatRequest r = FullReport();
  // 4095 bytes of x plus two three-byte characters make 4101 bytes. The first character would fill
  // bytes 4096 to 4098, past the 4096-byte bound, so the clip stops after the x's and leaves 4095
  // bytes rather than half a character.
  r.last_error = std::string(4095, 'x') + "规则";  // a three-byte character across the bound
  // The carriage return is a control character that the message check refuses. After clipping it
  // reads as ?, the line feed stays, and the message is cut to exactly 4096 bytes.
  r.rule_reports[0].message = "line\r\n" + std::string(9000, 'm');
  r.rule_reports[0].probes[0].error = std::string(5000, 'e');
  // 300 findings, 44 over the bound of 256, the first with an oversized detail and title.
  r.diagnostics = std::vector<Finding>(300, r.diagnostics[0]);
  r.diagnostics[0].detail = std::string(10000, 'd');
  r.diagnostics[0].title = std::string(300, 't');
  // The tab also becomes ?, since a host name may hold no control characters at all.
  r.hostname = "a\tb" + std::string(300, 'h');
  r.ruleset_preview = std::string(200000, 'p');
  r.private_ips = std::vector<std::string>(400, "10.0.0.1");
  ClipHeartbeat(r);
  // This one check covers the clipped fields whose exact result is not asserted, such as the
  // preview, the probe error and the finding detail.
  EXPECT_EQ(HeartbeatProblem(r), "");
  EXPECT_EQ(r.last_error, std::string(4095, 'x'));
  EXPECT_TRUE(r.rule_reports[0].message.starts_with("line?\n"));
  EXPECT_EQ(r.rule_reports[0].message.size(), 4096u);
  EXPECT_EQ(r.diagnostics.size(), 256u);
  EXPECT_TRUE(r.hostname.starts_with("a?b"));
  EXPECT_EQ(r.private_ips.size(), 256u);
}

}  // namespace
}  // namespace fm
