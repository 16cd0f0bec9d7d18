// The diagnosis report and the dashboard of a store. Each store read takes
// and releases the store lock on its own; the analysis runs on the copies
// without it, so a heartbeat may land between two reads.
#pragma once

#include <expected>

#include "panel/diag/dashboard.h"
#include "panel/diag/report.h"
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

// Node and rule counts, the report's findings and the global rule version.
DashboardView Dashboard(Store& store);

// The same over what viewer may see: an ordinary user's nodes and rules
// only (NarrowSubjects).
DashboardView Dashboard(Store& store, const User& viewer);

}  // namespace fm::panel
