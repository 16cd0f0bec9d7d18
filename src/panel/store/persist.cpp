#include "panel/store/persist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "panel/store/sample_rows.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// Whether every field of record T is a string, a time or an unsigned
// integer (what sample rows hold).
template <class T>
constexpr bool FlatRecord() {
  if constexpr (IsRecord<T>::value) {
    return std::apply(
        [](const auto&... f) {
          return ((
              std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>,
                             std::string> ||
              std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>, Time> ||
              std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>,
                             uint64_t>)&&...);
        },
        JsonSchema<T>::fields);
  } else {
    return false;
  }
}

// Reads a row of a flat record exactly as RowValue writes it: compact, every
// field in declared order, strings of printable ASCII without escapes,
// integers of at most 19 digits. Such text decodes to the same record
// whichever reader reads it; for any other text this returns false and the
// row is decoded in full.
template <class T>
bool ReadCompactRow(std::string_view text, T& out) {
  size_t i = 0;
  auto lit = [&](std::string_view s) {
    if (text.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  };
  auto str = [&](std::string_view& v) {
    if (!lit("\"")) return false;
    const size_t from = i;
    while (i < text.size() && text[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++i;
    }
    if (i == text.size()) return false;
    v = text.substr(from, i - from);
    ++i;
    return true;
  };
  auto field = [&](std::string_view name, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!lit("\"") || !lit(name) || !lit("\":")) return false;
    if constexpr (std::is_same_v<M, uint64_t>) {
      const size_t from = i;
      uint64_t v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - from < 19) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
      }
      const size_t n = i - from;
      if (n == 0 || (n > 1 && text[from] == '0')) return false;
      if (i < text.size() && text[i] != ',' && text[i] != '}') return false;
      member = v;
      return true;
    } else {
      std::string_view v;
      if (!str(v)) return false;
      if constexpr (std::is_same_v<M, Time>) {
        auto t = Time::Parse(v);
        if (!t) return false;
        member = *t;
      } else {
        member.assign(v);
      }
      return true;
    }
  };
  if (!lit("{")) return false;
  bool ok = true;
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((ok = ok && (first || lit(",")) && field(f.key, out.*(f.member)), first = false), ...);
      },
      JsonSchema<T>::fields);
  return ok && lit("}") && i == text.size();
}

// Decodes one row's value as json::Decode does, with a parser kept by the
// thread: a new one would allocate its buffers again for every row.
template <class T>
Status DecodeRow(std::string_view table, std::string_view key, std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, NodeMetricSample> || std::is_same_v<T, RuleCounterSample> ||
                std::is_same_v<T, TargetIPSample>) {
    if (IsPackedSample(text)) {
      if (ReadPackedSample(key, text, out)) return {};
      return Fail("read " + std::string(table) + " row " + std::string(key) + ": malformed sample");
    }
  }
  if constexpr (FlatRecord<T>()) {
    if (ReadCompactRow(text, out)) return {};
    out = T{};
  }
  thread_local simdjson::dom::parser parser;
  auto fail = [&](const Error& e) {
    return Fail("read " + std::string(table) + " row " + std::string(key) + ": " + e.message());
  };
  auto el = json::ParseDocument(parser, text);
  if (!el) return fail(el.error());
  if (auto st = json::ReadValue(*el, out, ""); !st) return fail(st.error());
  return {};
}

std::string TableSql(std::string_view a, std::string_view table, std::string_view b) {
  return std::string(a) + std::string(table) + std::string(b);
}

// Reads every keyed table, meta and the events into d; next_event_seq gets
// the sequence number after the newest event, and slots (when given) each
// event's sequence number and class.
Status ReadMapsMetaEvents(RowStore& db, Data& d, int64_t& next_event_seq,
                          std::vector<EventSlot>* slots = nullptr) {
  Status st;
  ForEachKeyedMap(d, [&](std::string_view table, auto& map) {
    if (!st) return;
    using V = typename std::decay_t<decltype(map)>::mapped_type;
    Status row_st;
    st = db.Query(TableSql("SELECT k, v FROM ", table, " ORDER BY k"), {}, [&](const RowView& r) {
      if (!row_st) return;
      V v{};
      row_st = DecodeRow(table, r.Text(0), r.Text(1), v);
      map.emplace_hint(map.end(), std::string(r.Text(0)), std::move(v));
    });
    if (st) st = row_st;
  });
  if (!st) return st;

  bool events_present = false;
  Status meta_st;
  st = db.Query("SELECT k, v FROM meta", {}, [&](const RowView& r) {
    if (!meta_st) return;
    std::string_view k = r.Text(0);
    if (k == "rule_version") {
      meta_st = DecodeRow(schema::kMeta, k, r.Text(1), d.rule_version);
    } else if (k == "initialized_at") {
      meta_st = DecodeRow(schema::kMeta, k, r.Text(1), d.initialized_at);
    } else if (k == "events_present") {
      events_present = r.Text(1) == "true";
    }
  });
  if (st) st = meta_st;
  if (!st) return st;

  next_event_seq = 1;
  Status ev_st;
  st = db.Query("SELECT seq, v FROM events ORDER BY seq", {}, [&](const RowView& r) {
    if (!ev_st) return;
    Event e;
    ev_st = DecodeRow(schema::kEvents, std::to_string(r.Int(0)), r.Text(1), e);
    if (slots) slots->push_back({r.Int(0), IsRoutineEvent(e.action)});
    d.events.push_back(std::move(e));
    next_event_seq = r.Int(0) + 1;
  });
  if (st) st = ev_st;
  if (events_present) d.events.SetPresent(true);
  return st;
}

template <class S>
Status ReadHistory(RowStore& db, std::string_view table,
                   std::map<std::string, std::vector<S>>& out) {
  Status row_st;
  auto st =
      db.Query(TableSql("SELECT k, v FROM ", table, " ORDER BY k, seq"), {}, [&](const RowView& r) {
        if (!row_st) return;
        S s;
        row_st = DecodeRow(table, r.Text(0), r.Text(1), s);
        out[std::string(r.Text(0))].push_back(std::move(s));
      });
  return st ? row_st : st;
}

// The keys of a sample table, by seeking from one key to the next.
Result<std::vector<std::string>> SampleKeys(RowStore& db, std::string_view table) {
  std::vector<std::string> keys;
  Status st = db.Query(TableSql("SELECT min(k) FROM ", table, ""), {}, [&](const RowView& r) {
    if (!r.IsNull(0)) keys.emplace_back(r.Text(0));
  });
  if (!st) return Fail(st.error());
  const std::string next = TableSql("SELECT k FROM ", table, " WHERE k > ?1 ORDER BY k LIMIT 1");
  while (!keys.empty()) {
    bool found = false;
    st = db.Query(next, {keys.back()}, [&](const RowView& r) {
      keys.emplace_back(r.Text(0));
      found = true;
    });
    if (!st) return Fail(st.error());
    if (!found) break;
  }
  return keys;
}

// How many of the oldest of n samples (time(i): the time of the i-th,
// oldest first) memory drops: those beyond cap and, with a window, those
// older than the window before the newest (keeping at least two).
template <class TimeOf>
size_t DropCount(size_t n, size_t cap, Duration window, TimeOf time) {
  size_t drop = n > cap ? n - cap : 0;
  if (window > Duration::zero() && n > 0) {
    const Time horizon = time(n - 1).Add(-window);
    while (n - drop > 2 && time(drop) < horizon) ++drop;
  }
  return drop;
}

template <class S>
void ShrinkRecent(Tail<S>& t, size_t cap, Duration window) {
  auto& r = t.recent;
  const size_t drop = DropCount(r.size(), cap, window, [&](size_t i) { return SampleTime(r[i]); });
  if (drop > 0) {
    t.dropped_at = SampleTime(r[drop - 1]);
    r.erase(r.begin(), r.begin() + static_cast<long>(drop));
  }
}

// The time a sample row starts with ({"at":"..." or {"resolved_at":"...",
// as RowValue writes them), read without decoding the row; nullopt for a
// row of another shape, which is then decoded whole.
template <class S>
std::optional<Time> LeadingTime(std::string_view text) {
  if (IsPackedSample(text)) return PackedSampleTime(text);
  const std::string_view field = std::get<0>(JsonSchema<S>::fields).key;
  if (!text.starts_with("{\"")) return std::nullopt;
  text.remove_prefix(2);
  if (!text.starts_with(field)) return std::nullopt;
  text.remove_prefix(field.size());
  if (!text.starts_with("\":\"")) return std::nullopt;
  text.remove_prefix(3);
  const size_t end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return Time::Parse(text.substr(0, end));
}

// The keys of table's lists that a marks table (schema.h) names.
Status ReadMarks(RowStore& db, std::string_view marks, std::string_view table,
                 std::set<std::string, std::less<>>& out) {
  return db.Query(TableSql("SELECT k FROM ", marks, " WHERE tbl = ?1"), {std::string(table)},
                  [&](const RowView& r) { out.emplace(r.Text(0)); });
}

TargetTail ToTargetTail(const std::string& key, Tail<TargetIPSample>&& t) {
  TargetTail out;
  out.next_seq = t.next_seq;
  out.count = t.count;
  out.holes = t.holes;
  out.dropped_at = t.dropped_at;
  out.recent.reserve(t.recent.size());
  for (const TargetIPSample& s : t.recent) out.Push(key, s);
  return out;
}

template <class Kept>
void EmplaceTail(std::map<std::string, Tail<Kept>>& out, const std::string& key, Tail<Kept>&& t) {
  out.emplace_hint(out.end(), key, std::move(t));
}
void EmplaceTail(std::map<std::string, TargetTail>& out, const std::string& key,
                 Tail<TargetIPSample>&& t) {
  out.emplace_hint(out.end(), key, ToTargetTail(key, std::move(t)));
}

// How many of a windowed list's newest samples the first read fetches; 64
// more, then all of them, only while every fetched sample is kept. In a list
// whose times never fall, the samples before a dropped one are older than
// the window too, so any read that drops one gives the tail the 64 newest
// give: such lists start smaller (one more sample than the window holds at
// one heartbeat per 30 s).
constexpr int64_t kFirstBatch = 64;
constexpr int64_t kFirstBatchInOrder = 16;

// Loads the tails of one sample table. convert turns a stored sample of a
// key into what memory keeps.
//
// A list not marked in sample_gaps holds every sequence number from its
// oldest to its newest, so two index seeks give all its numbers: one past
// the previous key finds the key and its oldest number, one for its newest
// samples finds the newest number. Only a list marked in sample_gaps is
// counted; only one marked in sample_disorder is read 64 samples first.
template <class Stored, class Out, class Convert>
Status LoadTails(RowStore& db, std::string_view table, size_t cap, Duration window, Out& out,
                 Convert convert) {
  using Kept = std::decay_t<std::invoke_result_t<Convert, const std::string&, Stored&>>;
  std::set<std::string, std::less<>> with_gaps, in_disorder;
  Status st = ReadMarks(db, schema::kSampleGaps, table, with_gaps);
  if (st) st = ReadMarks(db, schema::kSampleDisorder, table, in_disorder);
  if (!st) return st;
  const std::string first = TableSql("SELECT k, seq FROM ", table, " ORDER BY k, seq LIMIT 1");
  const std::string next =
      TableSql("SELECT k, seq FROM ", table, " WHERE k > ?1 ORDER BY k, seq LIMIT 1");
  const std::string stats =
      TableSql("SELECT count(*), min(seq), max(seq) FROM ", table, " WHERE k = ?1");
  const std::string newest =
      TableSql("SELECT seq, v FROM ", table, " WHERE k = ?1 ORDER BY seq DESC LIMIT ?2");
  // One fetched row: its time, and its sample once decoded (else its text
  // in text).
  struct Fetched {
    Time at;
    std::optional<Kept> kept;
    size_t begin = 0, size = 0;
  };
  std::vector<Fetched> rows;
  std::string text;
  std::string key;
  int64_t lo = 0;
  bool found = false;
  auto seek = [&](const std::string& sql, std::vector<SqlArg> args) {
    found = false;
    return db.Query(sql, args, [&](const RowView& r) {
      key = r.Text(0);
      lo = r.Int(1);
      found = true;
    });
  };
  for (st = seek(first, {}); st && found; st = seek(next, {key})) {
    Tail<Kept> t;
    int64_t hi = 0;
    const bool gaps = with_gaps.contains(key);
    if (gaps) {
      st = db.Query(stats, {key}, [&](const RowView& r) {
        t.count = r.Int(0);
        lo = r.Int(1);
        hi = r.Int(2);
      });
      if (!st) return st;
    }
    // A list held whole is read whole; a windowed one newest first, more
    // only when all fetched samples are kept. Of a windowed list only the
    // rows memory keeps are decoded; the others give just their times.
    int64_t limit = window == Duration::zero()  ? -1
                    : in_disorder.contains(key) ? kFirstBatch
                                                : kFirstBatchInOrder;
    for (;;) {
      rows.clear();
      text.clear();
      Status row_st;
      st = db.Query(newest, {key, limit}, [&](const RowView& r) {
        if (!row_st) return;
        if (rows.empty() && !gaps) hi = r.Int(0);
        const std::string_view v = r.Text(1);
        Fetched f;
        if (auto at = window > Duration::zero() ? LeadingTime<Stored>(v) : std::nullopt) {
          f.at = *at;
          f.begin = text.size();
          f.size = v.size();
          text.append(v);
        } else {
          Stored s;
          row_st = DecodeRow(table, key, v, s);
          f.kept.emplace(convert(key, s));
          f.at = SampleTime(*f.kept);
        }
        rows.push_back(std::move(f));
      });
      if (!st) return st;
      if (!row_st) return row_st;
      if (!gaps) t.count = hi - lo + 1;
      std::reverse(rows.begin(), rows.end());
      const size_t fetched = rows.size();
      const size_t drop = DropCount(fetched, cap, window, [&](size_t i) { return rows[i].at; });
      if (drop > 0 || static_cast<int64_t>(fetched) >= t.count) {
        t.recent.reserve(fetched - drop);
        for (size_t i = drop; i < fetched; ++i) {
          Fetched& f = rows[i];
          if (!f.kept) {
            Stored s;
            if (auto ds = DecodeRow(table, key, std::string_view(text).substr(f.begin, f.size), s);
                !ds) {
              return ds;
            }
            f.kept.emplace(convert(key, s));
          }
          t.recent.push_back(std::move(*f.kept));
        }
        if (drop > 0) t.dropped_at = rows[drop - 1].at;
        break;
      }
      limit = limit < kFirstBatch ? kFirstBatch : t.count;
    }
    t.next_seq = hi + 1;
    t.holes = t.count != hi - lo + 1;
    EmplaceTail(out, key, std::move(t));
  }
  return st;
}

template <class S, class Kept, class Convert>
std::map<std::string, Tail<Kept>> TailsFromLists(const std::map<std::string, std::vector<S>>& in,
                                                 size_t cap, Duration window, Convert convert) {
  std::map<std::string, Tail<Kept>> out;
  for (const auto& [key, list] : in) {
    if (list.empty()) continue;  // a list without samples has no rows
    Tail<Kept> t;
    t.count = static_cast<int64_t>(list.size());
    t.next_seq = t.count + 1;
    t.recent.reserve(list.size());
    for (const S& s : list) t.recent.push_back(convert(key, s));
    ShrinkRecent(t, cap == 0 ? list.size() : std::max(cap, list.size()), window);
    out.emplace_hint(out.end(), key, std::move(t));
  }
  return out;
}

bool ForeignCounterSample(std::string_view key, const RuleCounterSample& s) {
  return !(key.size() > s.rule_id.size() && key.starts_with(s.rule_id) &&
           key[s.rule_id.size()] == '|');
}

template <class S>
Status AppendList(std::string_view table, const std::string& key, const std::vector<S>& list,
                  ChangeSet& out) {
  int64_t seq = 1;
  for (const S& s : list) {
    auto row = SampleRow(key, s);
    if (!row) return Fail(row.error());
    out.AppendSample(table, key, seq++, std::move(*row));
  }
  for (size_t i = 1; i < list.size(); ++i) {
    if (SampleTime(list[i]) < SampleTime(list[i - 1])) {
      out.MarkSampleDisorder(table, key);
      break;
    }
  }
  return {};
}

void AppendForeign(const std::string& key, const std::vector<RuleCounterSample>& list,
                   ChangeSet& out) {
  std::set<std::string> rules;
  for (const auto& s : list) {
    if (ForeignCounterSample(key, s)) rules.insert(s.rule_id);
  }
  for (const auto& r : rules) {
    out.Exec("INSERT OR IGNORE INTO counter_foreign(k, rule_id) VALUES (?1, ?2)", {key, r});
  }
}

Status AppendMeta(const Data& d, ChangeSet& out) {
  out.Put(schema::kMeta, "schema_version", std::to_string(schema::kVersion));
  out.Put(schema::kMeta, "rule_version", std::to_string(d.rule_version));
  auto t = json::Encode(d.initialized_at);
  if (!t) return Fail(t.error());
  out.Put(schema::kMeta, "initialized_at", std::move(*t));
  if (d.events.IsNull()) {
    out.Delete(schema::kMeta, "events_present");
  } else {
    out.Put(schema::kMeta, "events_present", "true");
  }
  return {};
}

Status AppendEvents(const Data& d, ChangeSet& out) {
  int64_t seq = 1;
  for (const Event& e : d.events) {
    auto row = RowValue(e);
    if (!row) return Fail(row.error());
    out.AppendEvent(seq++, std::move(*row));
  }
  return {};
}

template <class S>
Status DiffHistory(std::string_view table, const std::map<std::string, std::vector<S>>& before,
                   const std::map<std::string, std::vector<S>>& after, ChangeSet& out,
                   std::set<std::string>& changed) {
  for (const auto& [key, list] : before) {
    if (!after.contains(key)) {
      out.DropSamples(table, key);
      changed.insert(key);
    }
  }
  for (const auto& [key, list] : after) {
    auto it = before.find(key);
    if (it != before.end()) {
      auto a = json::Encode(it->second);
      auto b = json::Encode(list);
      if (!b) return Fail(b.error());
      if (a && *a == *b) continue;
    }
    out.DropSamples(table, key);
    if (auto st = AppendList(table, key, list, out); !st) return st;
    changed.insert(key);
  }
  return {};
}

Result<int64_t> ReadSchemaVersion(RowStore& db) {
  int64_t version = 0;
  Status st = db.Query("SELECT v FROM meta WHERE k = 'schema_version'", {}, [&](const RowView& r) {
    version = std::atoll(std::string(r.Text(0)).c_str());
  });
  if (!st) return Fail(st.error());
  return version;
}

// Marks the lists of a sample table that have gaps or whose times fall
// somewhere, reading every row. A row whose time cannot be read marks its
// list as out of order (loading then reads it as it always did).
template <class S>
Status MarkLists(RowStore& db, std::string_view table, ChangeSet& out) {
  auto keys = SampleKeys(db, table);
  if (!keys) return Fail(keys.error());
  const std::string rows = TableSql("SELECT seq, v FROM ", table, " WHERE k = ?1 ORDER BY seq");
  for (const std::string& key : *keys) {
    int64_t n = 0, lo = 0, hi = 0;
    bool disorder = false;
    Time last;
    Status st = db.Query(rows, {key}, [&](const RowView& r) {
      if (n++ == 0) lo = r.Int(0);
      hi = r.Int(0);
      if (disorder) return;
      std::optional<Time> at = LeadingTime<S>(r.Text(1));
      if (!at) {
        S s;
        if (DecodeRow(table, key, r.Text(1), s)) at = SampleTime(s);
      }
      disorder = !at || (n > 1 && *at < last);
      if (at) last = *at;
    });
    if (!st) return st;
    if (n != hi - lo + 1) out.MarkSampleGaps(table, key);
    if (disorder) out.MarkSampleDisorder(table, key);
  }
  return {};
}

}  // namespace

void AppendSchema(ChangeSet& out) {
  for (std::string_view s : schema::kSchemaStatements) out.Exec(std::string(s));
}

Status AppendSchemaUpgrade(RowStore& db, ChangeSet& out) {
  auto version = ReadSchemaVersion(db);
  if (!version) return Fail(version.error());
  if (*version >= schema::kVersion) return {};
  if (*version < 2) {
    // Files before version 2 mark no list: read every list whole once.
    Status st = MarkLists<NodeMetricSample>(db, schema::kMetricSamples, out);
    if (st) st = MarkLists<RuleCounterSample>(db, schema::kCounterSamples, out);
    if (st) st = MarkLists<TargetIPSample>(db, schema::kTargetSamples, out);
    if (!st) return st;
  }
  if (*version < 4) {
    // Files before version 4 hold samples as JSON (before version 3) or as
    // packed text: pack them in the binary form, each table in one
    // statement (fm_repack_sample, sqlite_db.cpp), so that the rows stream
    // through SQLite instead of through memory. Binary rows start with a
    // byte below the space and are left alone.
    for (std::string_view table :
         {schema::kMetricSamples, schema::kCounterSamples, schema::kTargetSamples}) {
      std::string sql = "UPDATE ";
      sql += table;
      sql += " SET v = coalesce(fm_repack_sample('";
      sql += table;
      sql += "', k, v), v) WHERE v >= ' '";
      out.Exec(std::move(sql));
    }
  }
  out.Put(schema::kMeta, "schema_version", std::to_string(schema::kVersion));
  return {};
}

Status AppendDocumentRows(const Data& d, ChangeSet& out) {
  Status st;
  ForEachKeyedMap(d, [&](std::string_view table, const auto& map) {
    for (const auto& [k, v] : map) {
      if (!st) return;
      auto row = RowValue(v);
      if (!row) {
        st = Fail(row.error());
        return;
      }
      out.Put(table, k, std::move(*row));
    }
  });
  if (!st) return st;
  if (auto s = AppendMeta(d, out); !s) return s;
  if (auto s = AppendEvents(d, out); !s) return s;
  for (const auto& [k, list] : d.metric_history) {
    if (auto s = AppendList(schema::kMetricSamples, k, list, out); !s) return s;
  }
  for (const auto& [k, list] : d.counter_history) {
    if (auto s = AppendList(schema::kCounterSamples, k, list, out); !s) return s;
    AppendForeign(k, list, out);
  }
  for (const auto& [k, list] : d.target_history) {
    if (auto s = AppendList(schema::kTargetSamples, k, list, out); !s) return s;
  }
  return {};
}

Result<DocumentDiff> AppendDocumentDiff(const Data& before, const Data& after, ChangeSet& out) {
  DocumentDiff diff;
  Status st;
  ForEachKeyedMap(after, [&](std::string_view table, const auto& map) {
    if (!st) return;
    using M = std::decay_t<decltype(map)>;
    const M* old = nullptr;
    ForEachKeyedMap(before, [&](std::string_view t, const auto& m) {
      if constexpr (std::is_same_v<std::decay_t<decltype(m)>, M>) {
        if (t == table) old = &m;
      }
    });
    for (const auto& [k, v] : *old) {
      if (!map.contains(k)) out.Delete(table, k);
    }
    for (const auto& [k, v] : map) {
      auto row = RowValue(v);
      if (!row) {
        st = Fail(row.error());
        return;
      }
      auto it = old->find(k);
      if (it != old->end()) {
        auto prev = RowValue(it->second);
        if (prev && *prev == *row) continue;
      }
      out.Put(table, k, std::move(*row));
    }
  });
  if (!st) return Fail(st.error());
  if (auto s = AppendMeta(after, out); !s) return Fail(s.error());
  auto ev_a = json::Encode(before.events);
  auto ev_b = json::Encode(after.events);
  if (!ev_b) return Fail(ev_b.error());
  if (!ev_a || *ev_a != *ev_b) {
    out.Exec("DELETE FROM events");
    if (auto s = AppendEvents(after, out); !s) return Fail(s.error());
    diff.events_rewritten = true;
  }
  if (auto s = DiffHistory(schema::kMetricSamples, before.metric_history, after.metric_history, out,
                           diff.metrics);
      !s) {
    return Fail(s.error());
  }
  if (auto s = DiffHistory(schema::kCounterSamples, before.counter_history, after.counter_history,
                           out, diff.counters);
      !s) {
    return Fail(s.error());
  }
  for (const auto& k : diff.counters) {
    out.Exec("DELETE FROM counter_foreign WHERE k = ?1", {k});
    if (auto it = after.counter_history.find(k); it != after.counter_history.end()) {
      AppendForeign(k, it->second, out);
    }
  }
  if (auto s = DiffHistory(schema::kTargetSamples, before.target_history, after.target_history, out,
                           diff.targets);
      !s) {
    return Fail(s.error());
  }
  return diff;
}

Doc DocFromData(Data d) {
  Doc doc;
  doc.metric_tails = TailsFromLists<NodeMetricSample, NodeMetricSample>(
      d.metric_history, kMetricHistoryCap, kMemoryTailWindow,
      [](const std::string&, const NodeMetricSample& s) { return s; });
  doc.counter_tails = TailsFromLists<RuleCounterSample, CounterPoint>(
      d.counter_history, kCounterHistoryCap, kMemoryTailWindow,
      [](const std::string& k, const RuleCounterSample& s) { return CounterPoint::From(k, s); });
  for (auto& [k, t] : TailsFromLists<TargetIPSample, TargetIPSample>(
           d.target_history, 0, Duration::zero(),
           [](const std::string&, const TargetIPSample& s) { return s; })) {
    EmplaceTail(doc.target_tails, k, std::move(t));
  }
  for (const auto& [k, list] : d.counter_history) {
    for (const auto& s : list) {
      if (ForeignCounterSample(k, s)) doc.counter_foreign[s.rule_id].insert(k);
    }
  }
  d.metric_history.clear();
  d.counter_history.clear();
  d.target_history.clear();
  doc.next_event_seq = static_cast<int64_t>(d.events.size()) + 1;
  doc.event_slots = SlotsFor(d.events);
  doc.data = std::move(d);
  CountRoutineEvents(doc);
  IndexDoc(doc);
  return doc;
}

Result<Doc> LoadDoc(RowStore& db) {
  Doc doc;
  if (auto st = ReadMapsMetaEvents(db, doc.data, doc.next_event_seq, &doc.event_slots); !st)
    return Fail(st.error());
  CountRoutineEvents(doc);
  if (auto st = LoadTails<NodeMetricSample>(
          db, schema::kMetricSamples, kMetricHistoryCap, kMemoryTailWindow, doc.metric_tails,
          [](const std::string&, NodeMetricSample& s) { return std::move(s); });
      !st) {
    return Fail(st.error());
  }
  if (auto st = LoadTails<RuleCounterSample>(
          db, schema::kCounterSamples, kCounterHistoryCap, kMemoryTailWindow, doc.counter_tails,
          [](const std::string& k, RuleCounterSample& s) { return CounterPoint::From(k, s); });
      !st) {
    return Fail(st.error());
  }
  if (auto st = LoadTails<TargetIPSample>(
          db, schema::kTargetSamples, SIZE_MAX, Duration::zero(), doc.target_tails,
          [](const std::string&, TargetIPSample& s) { return std::move(s); });
      !st) {
    return Fail(st.error());
  }
  Status st = db.Query("SELECT k, rule_id FROM counter_foreign", {}, [&](const RowView& r) {
    doc.counter_foreign[std::string(r.Text(1))].insert(std::string(r.Text(0)));
  });
  if (!st) return Fail(st.error());
  IndexDoc(doc);
  return doc;
}

Status ReadHistories(RowStore& db, Data& d) {
  if (auto st = ReadHistory(db, schema::kMetricSamples, d.metric_history); !st) return st;
  if (auto st = ReadHistory(db, schema::kCounterSamples, d.counter_history); !st) return st;
  return ReadHistory(db, schema::kTargetSamples, d.target_history);
}

Result<Data> ReadDocument(RowStore& db) {
  Data d;
  int64_t next_seq = 1;
  if (auto st = ReadMapsMetaEvents(db, d, next_seq); !st) return Fail(st.error());
  if (auto st = ReadHistories(db, d); !st) return Fail(st.error());
  return d;
}

Result<FileLayout> DetectLayout(SqliteDB& db) {
  bool meta = false, kv = false, any = false;
  Status st =
      db.Query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const RowView& r) {
        any = true;
        if (r.Text(0) == "meta") meta = true;
        if (r.Text(0) == "kv") kv = true;
      });
  if (!st) return Fail(st.error());
  if (meta) {
    auto version = ReadSchemaVersion(db);
    if (!version) return Fail(version.error());
    if (*version > schema::kVersion) {
      return Fail(db.path() + ": database schema version " + std::to_string(*version) +
                  " is newer than this panel supports (" + std::to_string(schema::kVersion) + ")");
    }
    return FileLayout::kRows;
  }
  if (kv) return FileLayout::kOneRow;
  return any ? FileLayout::kForeign : FileLayout::kEmpty;
}

namespace {

// The chart bucket tables (traffic_history_db.h) as export carries them:
// each row an array of its columns, the first a text (the rule or node id),
// the others whole numbers.
struct BucketTable {
  std::string_view name;
  int columns;
};
constexpr BucketTable kBucketTables[] = {{"node_metric_buckets", 20}, {"rule_traffic_buckets", 9}};
constexpr std::string_view kChartBucketsKey = "chart_buckets";

// Appends the bucket rows to an exported document (text ending in "}"), as
// a last member "chart_buckets" of one line per row; nothing when there is
// no bucket.
Status AppendBucketExport(SqliteDB& db, std::string& doc) {
  std::string members;
  for (const BucketTable& t : kBucketTables) {
    std::string rows;
    std::string sql = "SELECT * FROM ";
    sql += t.name;
    sql += " ORDER BY 1, 2, 3";
    Status st = db.Query(sql, {}, [&](const RowView& r) {
      rows += rows.empty() ? "\n      [" : ",\n      [";
      json::AppendQuoted(rows, r.Text(0));
      for (int c = 1; c < t.columns; ++c) {
        rows.push_back(',');
        rows += std::to_string(r.Int(c));
      }
      rows.push_back(']');
    });
    if (!st) return st;
    if (rows.empty()) continue;
    members += members.empty() ? "\n    " : ",\n    ";
    json::AppendQuoted(members, t.name);
    members += ": [";
    members += rows;
    members += "\n    ]";
  }
  if (members.empty()) return {};
  if (doc.empty() || doc.back() != '}') return Fail("export: unexpected document text");
  doc.pop_back();
  while (!doc.empty() && (doc.back() == '\n' || doc.back() == ' ')) doc.pop_back();
  doc += ",\n  ";
  json::AppendQuoted(doc, kChartBucketsKey);
  doc += ": {";
  doc += members;
  doc += "\n  }\n}";
  return {};
}

// The rows that store the "chart_buckets" member of an exported document
// (none when it has none).
Status AppendBucketImport(std::string_view json_text, ChangeSet& out) {
  simdjson::dom::parser parser;
  auto doc = json::ParseDocument(parser, json_text);
  if (!doc) return Fail("read document: " + doc.error().message());
  simdjson::dom::object top;
  if (doc->get_object().get(top)) return Fail("read document: not an object");
  simdjson::dom::element buckets;
  if (top.at_key(kChartBucketsKey).get(buckets)) return {};
  simdjson::dom::object tables;
  if (buckets.get_object().get(tables)) return Fail("read chart_buckets: not an object");
  for (auto [name, rows] : tables) {
    const BucketTable* table = nullptr;
    for (const BucketTable& t : kBucketTables) {
      if (t.name == name) table = &t;
    }
    if (table == nullptr) {
      return Fail("read chart_buckets: unknown table " + std::string(name));
    }
    simdjson::dom::array list;
    if (rows.get_array().get(list)) return Fail("read chart_buckets: rows are not a list");
    std::string sql = "INSERT INTO ";
    sql += table->name;
    sql += " VALUES (?1";
    for (int c = 2; c <= table->columns; ++c) {
      sql += ", ?";
      sql += std::to_string(c);
    }
    sql += ")";
    for (simdjson::dom::element row : list) {
      simdjson::dom::array cols;
      if (row.get_array().get(cols) || static_cast<int>(cols.size()) != table->columns) {
        return Fail("read chart_buckets: a row of " + std::string(name) + " is malformed");
      }
      std::vector<SqlArg> args;
      args.reserve(static_cast<size_t>(table->columns));
      for (simdjson::dom::element col : cols) {
        if (args.empty()) {
          std::string_view id;
          if (col.get_string().get(id)) return Fail("read chart_buckets: an id is not a text");
          args.emplace_back(std::string(id));
        } else {
          int64_t v = 0;
          if (col.get_int64().get(v)) {
            return Fail("read chart_buckets: a column is not a whole number");
          }
          args.emplace_back(v);
        }
      }
      out.Exec(sql, std::move(args));
    }
  }
  return {};
}

}  // namespace

Result<std::string> ExportDocument(const std::string& db_path) {
  struct stat st_buf;
  if (::stat(db_path.c_str(), &st_buf) != 0) {
    return Fail("open " + db_path + ": " + std::strerror(errno));
  }
  auto db = SqliteDB::Open(db_path, /*read_only=*/true, /*create=*/false);
  if (!db) return Fail(db.error());
  std::string out;
  Status st = db->Read([&]() -> Status {
    auto layout = DetectLayout(*db);
    if (!layout) return Fail(layout.error());
    switch (*layout) {
      case FileLayout::kRows: {
        auto d = ReadDocument(*db);
        if (!d) return Fail(d.error());
        auto text = json::Encode(*d, /*indent=*/true);
        if (!text) return Fail(text.error());
        out = std::move(*text);
        return AppendBucketExport(*db, out);
      }
      case FileLayout::kOneRow: {
        auto row = db->GetKV("data");
        if (!row) return Fail(row.error());
        if (!row->has_value()) return Fail(db_path + ": the database holds no document");
        out = std::move(**row);
        return {};
      }
      case FileLayout::kEmpty:
        return Fail(db_path + ": the database holds no document");
      case FileLayout::kForeign:
        return Fail(db_path + ": not a FerryMesh database");
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Status ImportDocument(const std::string& db_path, std::string_view json_text) {
  struct stat st_buf;
  if (::stat(db_path.c_str(), &st_buf) == 0) {
    return Fail(db_path + " already exists: import needs a data directory without a database");
  }
  Data d;
  if (auto st = json::Decode(json_text, d); !st)
    return Fail("read document: " + st.error().message());
  ChangeSet rows;
  AppendSchema(rows);
  if (auto st = AppendDocumentRows(d, rows); !st) return st;
  if (auto st = AppendBucketImport(json_text, rows); !st) return st;
  auto db = SqliteDB::Open(db_path);
  if (!db) return Fail(db.error());
  ::chmod(db_path.c_str(), 0600);
  Status st = db->EnableWAL();
  if (st) st = db->Commit({&rows});
  if (!st) {
    (void)db->Close();
    ::unlink(db_path.c_str());
    ::unlink((db_path + "-wal").c_str());
    ::unlink((db_path + "-shm").c_str());
    return st;
  }
  return db->Close();
}

}  // namespace fm::panel
