#include "panel/diag/diagnostics.h"

#include "panel/diag/dashboard_cache.h"
#include "panel/diag/findings.h"
#include "panel/diag/node_analysis.h"
#include "panel/diag/trends.h"
#include "panel/store/heartbeat.h"
#include "panel/store/history.h"
#include "panel/store/listing.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/visibility.h"

namespace fm::panel {
namespace {

// Of each target history the findings (and the likely causes) read only the
// two newest samples.
constexpr size_t kFindingTargetSamples = 2;

// The target samples a report of that detail reads.
size_t targetSamplesFor(ReportDetail detail) {
  return detail == ReportDetail::Full ? SIZE_MAX : kFindingTargetSamples;
}

// A summary shows no ruleset preview: drop the copies before the analysis.
void dropRulesetsUnlessFull(DiagnosisInputs& in, ReportDetail detail) {
  if (detail == ReportDetail::Full) return;
  for (Node& n : in.nodes) std::string().swap(n.last_ruleset);
}

DiagnosisInputs readInputs(Store& store, Time now, size_t target_samples) {
  DiagnosisInputs in;
  in.nodes = ListNodes(store);
  in.rules = ListRules(store);
  in.counters = Counters(store);
  in.reports = RuleReports(store);
  in.histories = recentHistorySnapshots(store, now.Add(-kRecentWindow), nullptr, target_samples);
  return in;
}

// Reads nodes and rules, narrows them, then reads the records of what is
// left; fails when the scope names a node or rule the viewer cannot see.
// For one node or rule seen by a viewer who sees everything the store reads
// just its records, which gives the same lists.
std::expected<DiagnosisInputs, ScopeResult> readScopedInputs(Store& store, Time now,
                                                             const User& viewer,
                                                             const DiagnosisScope& scope,
                                                             size_t target_samples = SIZE_MAX) {
  DiagnosisInputs in;
  bool narrowed = false;
  if (isAdministrator(viewer) && !scope.whole()) {
    // One node or rule for a viewer who sees all: read only its records.
    RecordsInScope rec = ReadRecordsInScope(store, scope.node_id, scope.rule_id);
    if (!rec.node_found) return std::unexpected(ScopeResult::NodeNotFound);
    if (!rec.rule_found) return std::unexpected(ScopeResult::RuleNotFound);
    if (rec.exact) {
      in.nodes = std::move(rec.nodes);
      in.rules = std::move(rec.rules);
      in.counters = std::move(rec.counters);
      in.reports = std::move(rec.reports);
      narrowed = true;
    }
  }
  if (!narrowed && !isAdministrator(viewer)) {
    // An ordinary user sees their own rules and the nodes those run on:
    // read just those through the owner index, then narrow as for anyone.
    OwnedRecords own = ReadOwnedRecords(store, viewer.id);
    in.nodes = std::move(own.nodes);
    in.rules = std::move(own.rules);
    if (ScopeResult r = NarrowSubjects(in.nodes, in.rules, viewer, scope); r != ScopeResult::Ok) {
      return std::unexpected(r);
    }
    in.counters = std::move(own.counters);
    in.reports = std::move(own.reports);
    narrowed = true;
  }
  if (!narrowed) {
    in.nodes = ListNodes(store);
    in.rules = ListRules(store);
    if (ScopeResult r = NarrowSubjects(in.nodes, in.rules, viewer, scope); r != ScopeResult::Ok) {
      return std::unexpected(r);
    }
    in.counters = Counters(store);
    in.reports = RuleReports(store);
  }
  // Only the histories of what is left are copied.
  HistoryScope only;
  for (const Node& n : in.nodes) only.nodes.insert(n.id);
  for (const ForwardRule& r : in.rules) only.rules.insert(r.id);
  in.histories =
      recentHistorySnapshots(store, now.Add(-kRecentWindow), nullptr, target_samples, &only);
  KeepRecordsOf(in);
  return in;
}

}  // namespace

DiagnosisInputs readDiagnosisInputs(Store& store, Time now) {
  return readInputs(store, now, SIZE_MAX);
}

DiagnosisReport Diagnostics(Store& store) {
  Time now = store.clock().Now();
  return BuildDiagnosisReport(readDiagnosisInputs(store, now), now);
}

std::expected<DiagnosisReport, ScopeResult> Diagnostics(Store& store, const User& viewer,
                                                        const DiagnosisScope& scope,
                                                        ReportDetail detail) {
  Time now = store.clock().Now();
  std::expected<DiagnosisInputs, ScopeResult> in;
  if (isAdministrator(viewer) && scope.whole()) {
    in = readInputs(store, now, targetSamplesFor(detail));
  } else {
    in = readScopedInputs(store, now, viewer, scope, targetSamplesFor(detail));
  }
  if (!in) return std::unexpected(in.error());
  dropRulesetsUnlessFull(*in, detail);
  return BuildDiagnosisReport(std::move(*in), now, detail);
}

namespace {

// The ids and total of query's page chosen from the findings the dashboard
// cache keeps at now; nullopt when the cache cannot tell (hand-made data).
std::optional<ReportPageIds> keptPageIds(Store& store, Time now, const ReportPageQuery& q) {
  MutexLock lock(store.mu());
  DashboardCache& cache = dashboardCacheLocked(store);
  if (!cache.exact()) return std::nullopt;
  cache.RefreshLocked(now);
  const Doc& doc = store.docLocked();
  const Data& d = doc.data;
  const bool nodes_list = q.list == "nodes";
  std::vector<ReportNodeRow> nodes;
  std::vector<ReportRuleRow> rules;
  if (nodes_list) {
    nodes.reserve(d.nodes.size());
    for (const auto& [name, ids] : doc.nodes_by_name.groups()) {
      for (const std::string& id : ids) {
        const DashboardCache::NodeFacts* f = cache.NodeFactsOf(id);
        if (f == nullptr) return std::nullopt;
        nodes.push_back(ReportNodeRow{id, d.nodes.at(id).name,
                                      f->online ? kNodeOnline : std::string_view("offline"),
                                      f->health, f->worst});
      }
    }
    // An owner filter keeps the nodes of those rules: only they are read.
    if (q.rule_ids) {
      for (const std::string& id : *q.rule_ids) {
        if (auto it = d.rules.find(id); it != d.rules.end()) {
          ReportRuleRow row;
          row.rule_id = id;
          row.node_id = it->second.node_id;
          rules.push_back(row);
        }
      }
    }
  } else {
    rules.reserve(d.rules.size());
    const auto& groups = doc.rules_by_created.groups();
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      for (const std::string& id : g->second) {
        const ForwardRule& r = d.rules.at(id);
        ReportRuleRow row;
        row.rule_id = id;
        row.rule_name = r.name;
        row.node_id = r.node_id;
        row.target_host = r.target_host;
        row.target_port = r.target_port;
        row.listen = r.listen_port;
        row.enabled = r.enabled;
        row.apply_state = r.last_apply_state;
        row.worst = cache.RuleWorstOf(id);
        if (auto n = d.nodes.find(r.node_id); n != d.nodes.end()) {
          row.node_name = n->second.name;
          // A rule of a node that forwards nothing shows the node's finding.
          const DashboardCache::NodeFacts* f = cache.NodeFactsOf(r.node_id);
          if (f != nullptr && r.enabled) row.worst = std::max(row.worst, f->blocking);
        }
        rules.push_back(row);
      }
    }
  }
  return PageReportRows(std::move(nodes), std::move(rules), q);
}

// The counts over in's nodes and rules with the findings of in at now.
DashboardView dashboardOf(Store& store, DiagnosisInputs in, Time now) {
  DashboardView v = BuildDashboard(in.nodes, in.rules, DiagnosisReport{}, RuleVersion(store));
  v.findings = BuildDiagnosisFindings(std::move(in), now);
  v.findings.SetPresent(true);
  return v;
}

// Counts v's findings per severity and keeps only the first limit.
void keepFirstFindings(DashboardView& v, size_t limit) {
  int64_t by_rank[4] = {};
  for (const Finding& f : v.findings) ++by_rank[severityRank(f.severity)];
  v.finding_counts["critical"] = by_rank[3];
  v.finding_counts["warn"] = by_rank[2];
  v.finding_counts["info"] = by_rank[1];
  v.finding_counts["total"] = static_cast<int64_t>(v.findings.size());
  if (v.findings.size() > limit) v.findings.resize(limit);
}

}  // namespace

std::expected<std::pair<DiagnosisReport, size_t>, ScopeResult> DiagnosisPage(
    Store& store, const User& viewer, const DiagnosisScope& scope, ReportDetail detail,
    const ReportPageQuery& query) {
  const Time now = store.clock().Now();
  std::optional<ReportPageIds> page;
  if (isAdministrator(viewer) && scope.whole()) page = keptPageIds(store, now, query);
  if (!page) {
    auto report = Diagnostics(store, viewer, scope, detail);
    if (!report) return std::unexpected(report.error());
    const size_t total = PageReport(*report, query);
    return std::pair{std::move(*report), total};
  }
  // Only the page's subjects (and the nodes its rules run on) are read and
  // analysed, then paged again in the same order.
  const bool nodes_list = query.list == "nodes";
  OwnedRecords rec = ReadRecordsOf(store, nodes_list ? page->ids : std::vector<std::string>(),
                                   nodes_list ? std::vector<std::string>() : page->ids);
  DiagnosisInputs in;
  in.nodes = std::move(rec.nodes);
  in.rules = std::move(rec.rules);
  in.counters = std::move(rec.counters);
  in.reports = std::move(rec.reports);
  HistoryScope only;
  for (const Node& n : in.nodes) only.nodes.insert(n.id);
  for (const ForwardRule& r : in.rules) only.rules.insert(r.id);
  in.histories = recentHistorySnapshots(store, now.Add(-kRecentWindow), nullptr,
                                        targetSamplesFor(detail), &only);
  dropRulesetsUnlessFull(in, detail);
  DiagnosisReport report = BuildDiagnosisReport(std::move(in), now, detail);
  ReportPageQuery again = query;
  again.rule_ids.reset();
  again.ids.emplace(page->ids.begin(), page->ids.end());
  again.window = ListWindow{0, page->ids.size()};
  PageReport(report, again);
  return std::pair{std::move(report), page->total};
}

DashboardView DashboardAfresh(Store& store) {
  Time now = store.clock().Now();
  return dashboardOf(store, readInputs(store, now, kFindingTargetSamples), now);
}

DashboardView Dashboard(Store& store, std::optional<size_t> limit) {
  std::optional<DashboardCache::Snapshot> kept;
  {
    MutexLock lock(store.mu());
    DashboardCache& cache = dashboardCacheLocked(store);
    if (cache.exact()) {
      kept = cache.SnapshotLocked(store.clock().Now(), limit.value_or(SIZE_MAX), limit.has_value(),
                                  store.dataLocked().rule_version);
    }
  }
  // The findings are copied after the lock is let go.
  if (kept) return DashboardCache::Materialize(std::move(*kept));
  DashboardView v = DashboardAfresh(store);
  if (limit) keepFirstFindings(v, *limit);
  return v;
}

DashboardView Dashboard(Store& store, const User& viewer, std::optional<size_t> limit) {
  if (isAdministrator(viewer)) return Dashboard(store, limit);
  Time now = store.clock().Now();
  // An unfiltered scope never fails.
  DashboardView v = dashboardOf(
      store, *readScopedInputs(store, now, viewer, DiagnosisScope{}, kFindingTargetSamples), now);
  if (limit) keepFirstFindings(v, *limit);
  return v;
}

}  // namespace fm::panel
