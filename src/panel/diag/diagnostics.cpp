#include "panel/diag/diagnostics.h"

#include "panel/diag/trends.h"
#include "panel/diag/visibility.h"

namespace fm::panel {
namespace {

// Reads nodes and rules, narrows them, then reads the records of what is
// left; fails when the scope names a node or rule the viewer cannot see.
std::expected<DiagnosisInputs, ScopeResult> readScopedInputs(Store& store, Time now,
                                                             const User& viewer,
                                                             const DiagnosisScope& scope) {
  DiagnosisInputs in;
  in.nodes = store.ListNodes();
  in.rules = store.ListRules();
  if (ScopeResult r = NarrowSubjects(in.nodes, in.rules, viewer, scope); r != ScopeResult::Ok) {
    return std::unexpected(r);
  }
  in.counters = store.Counters();
  in.reports = store.RuleReports();
  in.histories = store.recentHistorySnapshots(now.Add(-kRecentWindow));
  KeepRecordsOf(in);
  return in;
}

}  // namespace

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

std::expected<DiagnosisReport, ScopeResult> Diagnostics(Store& store, const User& viewer,
                                                        const DiagnosisScope& scope) {
  if (SeesEverything(viewer) && scope.whole()) return Diagnostics(store);
  Time now = store.clock().Now();
  auto in = readScopedInputs(store, now, viewer, scope);
  if (!in) return std::unexpected(in.error());
  return BuildDiagnosisReport(std::move(*in), now);
}

DashboardView Dashboard(Store& store) {
  std::vector<Node> nodes = store.ListNodes();
  std::vector<ForwardRule> rules = store.ListRules();
  DiagnosisReport report = Diagnostics(store);
  int64_t version = store.RuleVersion();
  return BuildDashboard(nodes, rules, std::move(report), version);
}

DashboardView Dashboard(Store& store, const User& viewer) {
  if (SeesEverything(viewer)) return Dashboard(store);
  Time now = store.clock().Now();
  // An unfiltered scope never fails.
  DiagnosisInputs in = *readScopedInputs(store, now, viewer, DiagnosisScope{});
  std::vector<Node> nodes = in.nodes;
  std::vector<ForwardRule> rules = in.rules;
  DiagnosisReport report = BuildDiagnosisReport(std::move(in), now);
  int64_t version = store.RuleVersion();
  return BuildDashboard(nodes, rules, std::move(report), version);
}

}  // namespace fm::panel
