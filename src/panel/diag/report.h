// The diagnosis report: per node and per rule judgements and every finding
// together, built as a pure function over copies of the store's contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/diag/trends.h"
#include "panel/store/data.h"
#include "panel/store/history.h"
#include "panel/store/store.h"

namespace fm::panel {

struct NodeDiagnosis {
  std::string node_id;
  std::string node_name;
  std::string status;
  int64_t health = 0;
  std::string summary;
  NodeMetrics metrics;
  NodeTrend trend;
  std::string ruleset;  // omitted when empty
  List<Finding> findings = List<Finding>::Empty();
};

struct RuleDiagnosis {
  std::string rule_id;
  std::string rule_name;
  std::string node_id;
  std::string node_name;
  std::string protocol;
  int64_t listen = 0;
  std::string target;
  bool enabled = false;
  std::string apply_state;
  std::string apply_message;
  std::string target_ip;       // omitted when empty
  List<RuleCounter> counters;  // null when none
  List<RuleCounterRate> counter_rates = List<RuleCounterRate>::Empty();
  List<RuleProbeResult> probes;         // null when none
  List<TargetIPSample> target_history;  // null when none
  std::string likely_cause;
  List<Finding> findings = List<Finding>::Empty();
  // The code of the node finding that keeps this rule from forwarding
  // although it is applied ("node.forwarding_off", "node.forward_blocked");
  // omitted when none.
  std::string blocked_by;
};

struct DiagnosisReport {
  Time generated_at;
  List<Finding> findings = List<Finding>::Empty();  // most severe first
  List<NodeDiagnosis> nodes = List<NodeDiagnosis>::Empty();
  List<RuleDiagnosis> rules = List<RuleDiagnosis>::Empty();
};

// How much of each entry a report carries. The summary leaves out what only
// one node's or one rule's detail shows and what dominates the reply at
// fleet size: each node's ruleset preview (omitted) and each rule's target
// address history (null). Every judgement (findings, health, summary, trend,
// rates, likely cause) reads as in the full report.
enum class ReportDetail { Full, Summary };

// What one diagnosis run reads from the store, each part a copy.
struct DiagnosisInputs {
  std::vector<Node> nodes;            // by name, with computed status
  std::vector<ForwardRule> rules;     // newest first
  std::vector<RuleCounter> counters;  // by rule id, then protocol
  std::vector<RuleApplyReport> reports;
  HistorySnapshots histories;
};

// Builds the report at now. The findings a rule's cause is chosen from are
// the rule's own together with its node's. A summary reads of each target
// history only the two newest samples, as the findings do.
DiagnosisReport BuildDiagnosisReport(DiagnosisInputs inputs, Time now,
                                     ReportDetail detail = ReportDetail::Full);

// The report's findings alone (most severe first), as BuildDiagnosisReport
// gives them. Of each target history only the two newest samples are read.
List<Finding> BuildDiagnosisFindings(DiagnosisInputs inputs, Time now);

}  // namespace fm::panel

namespace fm {

template <>
struct JsonSchema<panel::NodeDiagnosis> {
  using N = panel::NodeDiagnosis;
  static constexpr auto fields =
      std::make_tuple(JsonField("node_id", &N::node_id), JsonField("node_name", &N::node_name),
                      JsonField("status", &N::status), JsonField("health", &N::health),
                      JsonField("summary", &N::summary), JsonField("metrics", &N::metrics),
                      JsonField("trend", &N::trend), JsonField("ruleset", &N::ruleset, kOmitEmpty),
                      JsonField("findings", &N::findings));
};

template <>
struct JsonSchema<panel::RuleDiagnosis> {
  using R = panel::RuleDiagnosis;
  static constexpr auto fields = std::make_tuple(
      JsonField("rule_id", &R::rule_id), JsonField("rule_name", &R::rule_name),
      JsonField("node_id", &R::node_id), JsonField("node_name", &R::node_name),
      JsonField("protocol", &R::protocol), JsonField("listen", &R::listen),
      JsonField("target", &R::target), JsonField("enabled", &R::enabled),
      JsonField("apply_state", &R::apply_state), JsonField("apply_message", &R::apply_message),
      JsonField("target_ip", &R::target_ip, kOmitEmpty), JsonField("counters", &R::counters),
      JsonField("counter_rates", &R::counter_rates), JsonField("probes", &R::probes),
      JsonField("target_history", &R::target_history), JsonField("likely_cause", &R::likely_cause),
      JsonField("findings", &R::findings), JsonField("blocked_by", &R::blocked_by, kOmitEmpty));
};

template <>
struct JsonSchema<panel::DiagnosisReport> {
  using D = panel::DiagnosisReport;
  static constexpr auto fields = std::make_tuple(
      JsonField("generated_at", &D::generated_at), JsonField("findings", &D::findings),
      JsonField("nodes", &D::nodes), JsonField("rules", &D::rules));
};

}  // namespace fm
