#include "panel/diag/diagnostics.h"

#include "panel/diag/trends.h"

namespace fm::panel {

DiagnosisInputs readDiagnosisInputs(Store& store, Time now) {
  DiagnosisInputs in;
  in.nodes = store.ListNodes();
  in.rules = store.ListRules();
  in.counters = store.Counters();
  in.reports = store.RuleReports();
  in.histories = store.recentHistorySnapshots(now.Add(-kRecentWindow));
  return in;
}

DiagnosisReport Diagnostics(Store& store) {
  Time now = store.clock().Now();
  return BuildDiagnosisReport(readDiagnosisInputs(store, now), now);
}

DashboardView Dashboard(Store& store) {
  std::vector<Node> nodes = store.ListNodes();
  std::vector<ForwardRule> rules = store.ListRules();
  DiagnosisReport report = Diagnostics(store);
  int64_t version = store.RuleVersion();
  return BuildDashboard(nodes, rules, std::move(report), version);
}

}  // namespace fm::panel
