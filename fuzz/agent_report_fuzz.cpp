// The panel's check of an agent's heartbeat report after the JSON reader,
// and the agent's clipping. A report the check takes is one the agent would
// send unchanged (clipping it changes nothing), and clipping brings every
// free text and list within its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/agent_report.h"
#include "common/json.h"
#include "common/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fm::AgentHeartbeatRequest req;
  if (!fm::json::Decode(text, req)) return 0;
  const std::string problem = fm::HeartbeatProblem(req);
  fm::AgentHeartbeatRequest clipped = req;
  fm::ClipHeartbeat(clipped);
  auto before = fm::json::Encode(req);
  auto after = fm::json::Encode(clipped);
  if (!before || !after) return 0;  // non-finite floats cannot be written
  if (problem.empty() && *before != *after) std::abort();
  // Whatever was sent, the clipped free texts and lists are within bounds.
  const fm::AgentHeartbeatRequest& c = clipped;
  bool within = c.hostname.size() <= fm::kMaxReportHostBytes &&
                c.last_error.size() <= fm::kMaxReportTextBytes &&
                c.ruleset_preview.size() <= fm::kMaxReportPreviewBytes &&
                c.private_ips.size() <= fm::kMaxReportAddresses &&
                c.diagnostics.size() <= fm::kMaxReportFindings;
  for (const fm::Finding& f : c.diagnostics) {
    within = within && f.title.size() <= fm::kMaxReportTitleBytes &&
             f.detail.size() <= fm::kMaxReportTextBytes;
  }
  for (const fm::RuleApplyReport& r : c.rule_reports) {
    within = within && r.message.size() <= fm::kMaxReportTextBytes;
    for (const fm::RuleProbeResult& p : r.probes) {
      within = within && p.error.size() <= fm::kMaxReportTextBytes &&
               p.target_host.size() <= fm::kMaxReportHostBytes;
    }
  }
  if (!within) std::abort();
  return 0;
}
