// The diagnosis report and the dashboard of a store. Each store read takes
// and releases the store lock on its own; the analysis runs on the copies
// without it, so a heartbeat may land between two reads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "panel/diag/dashboard.h"
#include "panel/diag/report.h"
#include "panel/diag/report_page.h"
#include "panel/diag/scope.h"
#include "panel/store/store.h"

namespace fm::panel {

// The copies one diagnosis run at now analyses: nodes, rules, counters,
// reports and the part of the histories that trends and rates at now read.
DiagnosisInputs readDiagnosisInputs(Store& store, Time now);

// The full report at the store clock's now. Never fails.
DiagnosisReport Diagnostics(Store& store);

// The report of what viewer may see, narrowed by scope (NarrowSubjects):
// each node and rule entry reads as in the full report, less what a summary
// leaves out (ReportDetail). Fails only with NodeNotFound / RuleNotFound.
std::expected<DiagnosisReport, ScopeResult> Diagnostics(Store& store, const User& viewer,
                                                        const DiagnosisScope& scope,
                                                        ReportDetail detail = ReportDetail::Full);

// One page of that report (PageReport) and how many entries matched. For
// an administrator's page of the whole fleet the entries are chosen from
// the findings the dashboard cache keeps (dashboard_cache.h) and only the
// page's nodes and rules are analysed; what it gives is what PageReport
// gives over the whole report.
std::expected<std::pair<DiagnosisReport, size_t>, ScopeResult> DiagnosisPage(
    Store& store, const User& viewer, const DiagnosisScope& scope, ReportDetail detail,
    const ReportPageQuery& query);

// Node and rule counts, the report's findings and the global rule version,
// read from the dashboard the store keeps up to date (dashboard_cache.h).
// With limit, only the first limit findings and the count of each severity
// (finding_counts).
DashboardView Dashboard(Store& store, std::optional<size_t> limit = std::nullopt);

// The same over what viewer may see: an ordinary user's nodes and rules
// only (NarrowSubjects), computed afresh on every call.
DashboardView Dashboard(Store& store, const User& viewer,
                        std::optional<size_t> limit = std::nullopt);

// The whole dashboard computed afresh from a diagnosis of the whole fleet:
// what Dashboard gives, and how it was computed before it was kept up to
// date (tests and benchmarks compare the two).
DashboardView DashboardAfresh(Store& store);

}  // namespace fm::panel
