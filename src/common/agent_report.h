// Bounds and forms of what an agent reports in a heartbeat. The panel
// refuses a whole heartbeat that breaks one of them (HeartbeatProblem), so
// that a node can neither grow the database and the replies without limit
// nor slip malformed addresses, states or codes into them; the agent clips
// its own free texts to the same bounds before sending (ClipHeartbeat), so
// an honest agent is never refused for a long error message.
#pragma once

#include <cstddef>
#include <string>

#include "common/records.h"

namespace fm {

// Bytes of one value.
inline constexpr size_t kMaxReportIDBytes = 128;       // node_id, rule_id
inline constexpr size_t kMaxReportWordBytes = 32;      // os, arch, modes, severity, state, protocol
inline constexpr size_t kMaxReportVersionBytes = 64;   // agent_version
inline constexpr size_t kMaxReportHostBytes = 253;     // hostname, a probe's target_host
inline constexpr size_t kMaxReportAddressBytes = 45;   // longest IPv6 text (mapped IPv4 form)
inline constexpr size_t kMaxReportCodeBytes = 64;      // a finding's code
inline constexpr size_t kMaxReportCounterBytes = 255;  // an nftables counter name
inline constexpr size_t kMaxReportTitleBytes = 256;    // a finding's title
inline constexpr size_t kMaxReportTextBytes = 4096;    // messages, details, errors
inline constexpr size_t kMaxReportFixBytes = 1024;     // a finding's fix (a command or two)
inline constexpr size_t kMaxReportPreviewBytes = 128 * 1024;  // the ruleset preview

// Entries of one list.
inline constexpr size_t kMaxReportAddresses = 256;    // private_ips
inline constexpr size_t kMaxReportFindings = 256;     // diagnostics
inline constexpr size_t kMaxReportRules = 16384;      // rule_reports; counters twice that
inline constexpr size_t kMaxReportRuleCounters = 16;  // counter names of one rule report
inline constexpr size_t kMaxReportRuleProbes = 16;    // probes of one rule report

// Why req breaks a bound or a form, naming the field ("rule_reports[2].target_ip: not an IP
// address", "diagnostics[0].detail: longer than 4096 bytes"), or "" when it keeps them all. A
// finding's rule_id is empty or a rule id, its title_en bounded as a title and its fix by
// kMaxReportFixBytes. Forms: node_id of letters, digits, '_', '-' and '.'; rule ids without control
// characters; os, arch, forwarding_mode, firewall_mode and severity lower-case words of letters,
// digits and '_'; agent_version printable ASCII without blanks; codes of lower-case letters,
// digits, '_' and '.'; states "applied", "dry_run", "error" or "skipped"; protocols "tcp" or "udp";
// target_ip and target_ip6 empty or an IP address, families at most two of "ipv4" and "ipv6",
// private_ips addresses; counter names "fm_" and letters, digits and '_'; ports 0 to 65535,
// latencies 0 to 3,600,000 ms; texts without control characters other than line feed and tab.
std::string HeartbeatProblem(const AgentHeartbeatRequest& req);

// Brings the agent's free texts (titles, details, messages, errors, the
// preview, host names) within their bounds, cut at a UTF-8 character
// boundary, with forbidden control characters replaced by '?', and drops
// list entries beyond the counts. Fields with a form are left as they are.
void ClipHeartbeat(AgentHeartbeatRequest& req);

}  // namespace fm
