// The database layout, written once. Every map of the document is a table of
// (k, v) rows: the map's key and the entry's own JSON (compact). Events are
// rows in arrival order; the three histories are sample rows (k, seq, v)
// trimmed to their caps; the scalars and the schema version live in meta.
//
// To add a table: append its CREATE statement to kSchemaStatements (with
// IF NOT EXISTS, so that an older file of the same version gains it on open)
// and write its rows through ChangeSet::Exec in the operation's transaction.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace fm::panel::schema {

// Raised when a change to existing tables needs a migration step. Version 2
// keeps the sample_gaps and sample_disorder marks: a file of version 1 has
// its lists read whole once on open (persist.h, AppendSchemaUpgrade).
// Version 3 packs sample rows as text, version 4 in a binary form
// (sample_rows.h): the JSON and packed text rows of older files are packed
// in the transaction that upgrades them.
inline constexpr int kVersion = 4;

// Keyed tables, one per map of the document.
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kNodeTokens = "node_tokens";
inline constexpr std::string_view kRules = "rules";
inline constexpr std::string_view kCounters = "counters";
inline constexpr std::string_view kRuleReports = "rule_reports";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kSeenNonces = "seen_nonces";
inline constexpr std::string_view kTotpReplay = "totp_replay";
inline constexpr std::string_view kApiTokens = "api_tokens";
// Scalars: schema_version, rule_version, initialized_at, events_present.
inline constexpr std::string_view kMeta = "meta";

// Sample tables of the three histories.
inline constexpr std::string_view kMetricSamples = "metric_samples";    // k = node id
inline constexpr std::string_view kCounterSamples = "counter_samples";  // k = "rule_id|protocol"
inline constexpr std::string_view kTargetSamples = "target_samples";    // k = rule id
// Counter samples filed under a key whose rule is another one (only data
// written by hand or imported holds them): (k, rule_id) pairs, so that
// deleting a rule finds them without scanning every sample.
inline constexpr std::string_view kCounterForeign = "counter_foreign";

// Sample lists whose sequence numbers may have gaps (samples deleted from
// amid the list): (tbl, k) with tbl the sample table. Every other list holds
// exactly the sequence numbers from its oldest to its newest, so loading it
// needs its two ends only; a marked one is counted.
inline constexpr std::string_view kSampleGaps = "sample_gaps";
// Sample lists in which a sample is older than one before it (the clock
// stepped back): (tbl, k). In every other list times never fall, so a load
// can stop reading at the first sample older than the memory window.
inline constexpr std::string_view kSampleDisorder = "sample_disorder";

inline constexpr std::string_view kEvents = "events";

inline constexpr auto kKeyedTables = std::to_array<std::string_view>(
    {kUsers, kSessions, kNodes, kNodeTokens, kRules, kCounters, kRuleReports, kSettings,
     kSeenNonces, kTotpReplay, kApiTokens});

// Connection settings, run on every open (also read-only ones). The page
// cache (64 MiB) holds the upper levels of every table's tree, so a
// heartbeat's writes read few pages from the file however large the fleet.
inline constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536;";

// The statements that create every table; run in the transaction that
// creates or migrates the file, and on each open of a current file. The
// list lives in schema.cpp and sizes itself.
extern const std::span<const std::string_view> kSchemaStatements;

}  // namespace fm::panel::schema
