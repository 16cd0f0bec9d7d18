/*
 * Builds the diagnosis report in one pass over owned copies of the store's contents. It first
 * indexes by node and rule id, then adds one entry per node and one per rule, and finally
 * stable-sorts the collected findings. Findings-only mode runs the same analyses in the same
 * order, so its list equals the full report's findings. All string_view keys and pointers point
 * into in, which lives for the whole call and whose vectors are never resized.
 */
#include "panel/diag/report.h"

#include <unordered_map>

#include "panel/diag/findings.h"
#include "panel/diag/likely_cause.h"
#include "panel/diag/node_analysis.h"
#include "panel/diag/rule_analysis.h"

namespace fm::panel {
namespace {

template <class T>
List<T> nullWhenEmpty(std::vector<T> v) {
  // The default List is what the entries document as null, as opposed to List::Empty().
  if (v.empty()) return List<T>();
  return List<T>(std::move(v));
}

// The report, or with findings_only its findings alone: the same analysis
// in the same order, without the per-node and per-rule entries and the
// likely causes (which only those entries show).
DiagnosisReport build(DiagnosisInputs in, Time now, bool findings_only, ReportDetail detail) {
  const bool full = detail == ReportDetail::Full;
  static const std::vector<NodeMetricSample> kNoMetrics;
  static const RuleApplyReport kNoReport;

  // A node's index in in.nodes is also its index in report.nodes, because the node loop pushes
  // exactly one entry per node in the same order.
  std::unordered_map<std::string_view, size_t> node_index;
  for (size_t i = 0; i < in.nodes.size(); ++i) node_index.emplace(in.nodes[i].id, i);
  std::unordered_map<std::string_view, std::vector<RuleCounter>> counters_by_rule;
  for (auto& c : in.counters) counters_by_rule[c.rule_id].push_back(c);
  std::unordered_map<std::string_view, const RuleApplyReport*> report_by_rule;
  // emplace keeps the first report seen for a rule id, so a later report for the same rule is
  // ignored.
  for (const auto& r : in.reports) report_by_rule.emplace(r.rule_id, &r);
  // What an agent's checks found about one of its node's rules, by rule.
  std::unordered_map<std::string_view, std::vector<std::pair<const Node*, const Finding*>>>
      agent_rule_findings;
  // These pointers stay valid because the node loop below only moves last_ruleset out of a node,
  // never last_diagnostics or the vector itself.
  for (const Node& n : in.nodes) {
    for (const Finding& f : n.last_diagnostics) {
      if (!f.rule_id.empty()) agent_rule_findings[f.rule_id].emplace_back(&n, &f);
    }
  }

  DiagnosisReport report;
  report.generated_at = now;
  if (!findings_only) report.nodes.reserve(in.nodes.size());

  for (size_t i = 0; i < in.nodes.size(); ++i) {
    Node& node = in.nodes[i];
    auto hist = in.histories.metrics.find(node.id);
    NodeTrend trend =
        buildNodeTrend(hist == in.histories.metrics.end() ? kNoMetrics : hist->second, now);
    std::vector<Finding> findings = analyzeNode(node, now);
    std::vector<Finding> trend_findings = analyzeNodeTrend(trend, node, now);
    findings.insert(findings.end(), trend_findings.begin(), trend_findings.end());
    // Node findings enter report.findings here, before any rule's, and the final stable sort keeps
    // that order within each severity.
    if (findings_only) {
      report.findings.insert(report.findings.end(), findings.begin(), findings.end());
      continue;
    }

    NodeDiagnosis nd;
    nd.node_id = node.id;
    nd.node_name = node.name;
    nd.status = node.status;
    nd.health = nodeHealth(node.status, findings);
    nd.summary = nodeSummary(node.status, static_cast<int>(nd.health), findings);
    nd.metrics = node.last_metrics;
    nd.trend = std::move(trend);
    // Only the full report moves the ruleset out. Summary entries leave it empty, and the JSON
    // then omits it.
    if (full) nd.ruleset = std::move(node.last_ruleset);
    report.findings.insert(report.findings.end(), findings.begin(), findings.end());
    nd.findings = List<Finding>(std::move(findings));
    report.nodes.push_back(std::move(nd));
  }

  if (!findings_only) report.rules.reserve(in.rules.size());
  for (const ForwardRule& rule : in.rules) {
    const Node* node = nullptr;
    const List<Finding>* nfind = nullptr;
    if (auto it = node_index.find(rule.node_id); it != node_index.end()) {
      node = &in.nodes[it->second];
      // nfind is set only in full mode, so findings-only mode chooses no cause and attaches no
      // blocking finding.
      if (!findings_only) nfind = &report.nodes[it->second].findings;  // for the cause selection
    }
    const RuleApplyReport* rep = &kNoReport;
    if (auto it = report_by_rule.find(rule.id); it != report_by_rule.end()) rep = it->second;
    std::vector<RuleCounter> counters;
    if (auto it = counters_by_rule.find(rule.id); it != counters_by_rule.end()) {
      counters = std::move(it->second);
    }
    List<RuleCounterRate> rates = buildRuleCounterRates(rule.id, in.histories.counters, now);
    std::vector<TargetIPSample> history;
    if (auto it = in.histories.targets.find(rule.id); it != in.histories.targets.end()) {
      history = std::move(it->second);
    }

    std::vector<Finding> findings = analyzeRule(counters, rule, node, *rep, now);
    std::vector<Finding> trend_findings = analyzeRuleTrend(rates, history, rule, now);
    findings.insert(findings.end(), trend_findings.begin(), trend_findings.end());
    // Agent findings about the rule are added only when the rule's node exists and the rule is
    // enabled.
    if (auto it = agent_rule_findings.find(rule.id);
        it != agent_rule_findings.end() && node != nullptr && rule.enabled) {
      for (const auto& [from, f] : it->second) {
        // Only the rule's own node speaks for it.
        if (from == node) findings.push_back(*f);
      }
    }
    if (findings_only) {
      report.findings.insert(report.findings.end(), findings.begin(), findings.end());
      continue;
    }

    std::string cause;
    // The cause sees the rule's findings followed by its node's, so node codes such as
    // forwarding_off can select their sentences. When the node has no findings, the rule's list is
    // used without a copy.
    if (nfind != nullptr && !nfind->empty()) {
      std::vector<Finding> with_node = findings;
      with_node.insert(with_node.end(), nfind->begin(), nfind->end());
      cause = likelyRuleCause(counters, rates, history, rule, node, *rep, with_node, now);
    } else {
      cause = likelyRuleCause(counters, rates, history, rule, node, *rep, findings, now);
    }

    RuleDiagnosis rd;
    rd.rule_id = rule.id;
    rd.rule_name = rule.name;
    rd.node_id = rule.node_id;
    rd.node_name = node != nullptr ? node->name : "";
    rd.protocol = rule.protocol;
    rd.listen = rule.listen_port;
    rd.target = rule.target_host + ":" + std::to_string(rule.target_port);
    rd.enabled = rule.enabled;
    rd.apply_state = rule.last_apply_state;
    rd.apply_message = rep->message;
    rd.target_ip = rep->target_ip;
    rd.counters = nullWhenEmpty(std::move(counters));
    rd.counter_rates = std::move(rates);
    rd.probes = nullWhenEmpty<RuleProbeResult>(rep->probes);
    if (full) rd.target_history = nullWhenEmpty(std::move(history));
    rd.likely_cause = std::move(cause);
    // report.findings takes the rule's findings before the blocking copy is appended below, which
    // keeps report.findings equal to the findings-only list.
    report.findings.insert(report.findings.end(), findings.begin(), findings.end());
    // A rule of a node that forwards nothing is not healthy: it shows the
    // node's finding (with its fix) as its own, once in the whole report.
    if (const Finding* blocking =
            nfind != nullptr && rule.enabled ? blockingFinding(*nfind) : nullptr) {
      rd.blocked_by = blocking->code;
      findings.push_back(*blocking);
    }
    rd.findings = List<Finding>(std::move(findings));
    report.rules.push_back(std::move(rd));
  }

  sortFindingsBySeverity(report.findings);
  return report;
}

}  // namespace

DiagnosisReport BuildDiagnosisReport(DiagnosisInputs in, Time now, ReportDetail detail) {
  return build(std::move(in), now, false, detail);
}

List<Finding> BuildDiagnosisFindings(DiagnosisInputs in, Time now) {
  // The Summary detail only fills the parameter, because findings-only mode stops before storing
  // anything that detail controls.
  return std::move(build(std::move(in), now, true, ReportDetail::Summary).findings);
}

}  // namespace fm::panel
