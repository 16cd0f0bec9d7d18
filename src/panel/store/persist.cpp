#include "panel/store/persist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "panel/store/schema.h"

namespace fm::panel {
namespace {

template <class T>
Status DecodeRow(std::string_view table, std::string_view key, std::string_view text, T& out) {
  if (auto st = json::Decode(text, out); !st) {
    return Fail("read " + std::string(table) + " row " + std::string(key) + ": " +
                st.error().message());
  }
  return {};
}

std::string TableSql(std::string_view a, std::string_view table, std::string_view b) {
  return std::string(a) + std::string(table) + std::string(b);
}

// Reads every keyed table, meta and the events into d; next_event_seq gets
// the sequence number after the newest event.
Status ReadMapsMetaEvents(RowStore& db, Data& d, int64_t& next_event_seq) {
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

// Drops the oldest samples of recent beyond cap and, with a window, those
// older than the window before the newest (keeping at least two).
template <class S>
void ShrinkRecent(Tail<S>& t, size_t cap, Duration window) {
  auto& r = t.recent;
  size_t drop = r.size() > cap ? r.size() - cap : 0;
  if (window > Duration::zero() && !r.empty()) {
    const Time horizon = SampleTime(r.back()).Add(-window);
    while (r.size() - drop > 2 && SampleTime(r[drop]) < horizon) ++drop;
  }
  if (drop > 0) {
    t.dropped_at = SampleTime(r[drop - 1]);
    r.erase(r.begin(), r.begin() + static_cast<long>(drop));
  }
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

// Loads the tails of one sample table. convert turns a stored sample of a
// key into what memory keeps.
template <class Stored, class Out, class Convert>
Status LoadTails(RowStore& db, std::string_view table, size_t cap, Duration window, Out& out,
                 Convert convert) {
  using Kept = std::decay_t<std::invoke_result_t<Convert, const std::string&, Stored&>>;
  auto keys = SampleKeys(db, table);
  if (!keys) return Fail(keys.error());
  const std::string stats =
      TableSql("SELECT count(*), min(seq), max(seq) FROM ", table, " WHERE k = ?1");
  const std::string newest =
      TableSql("SELECT v FROM ", table, " WHERE k = ?1 ORDER BY seq DESC LIMIT ?2");
  for (const std::string& key : *keys) {
    Tail<Kept> t;
    int64_t lo = 0, hi = 0;
    Status st = db.Query(stats, {key}, [&](const RowView& r) {
      t.count = r.Int(0);
      lo = r.Int(1);
      hi = r.Int(2);
    });
    if (!st) return st;
    t.next_seq = hi + 1;
    t.holes = t.count != hi - lo + 1;
    // Most tails are a few dozen samples; fetch more only when all fetched
    // ones are kept.
    int64_t limit = window > Duration::zero() ? 64 : t.count;
    for (;;) {
      std::vector<Kept> batch;
      Status row_st;
      st = db.Query(newest, {key, limit}, [&](const RowView& r) {
        if (!row_st) return;
        Stored s;
        row_st = DecodeRow(table, key, r.Text(0), s);
        batch.push_back(convert(key, s));
      });
      if (!st) return st;
      if (!row_st) return row_st;
      std::reverse(batch.begin(), batch.end());
      t.recent = std::move(batch);
      const size_t fetched = t.recent.size();
      ShrinkRecent(t, cap, window);
      if (t.recent.size() < fetched || static_cast<int64_t>(fetched) >= t.count) break;
      limit = t.count;
    }
    EmplaceTail(out, key, std::move(t));
  }
  return {};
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
    auto row = RowValue(s);
    if (!row) return Fail(row.error());
    out.AppendSample(table, key, seq++, std::move(*row));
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

}  // namespace

void AppendSchema(ChangeSet& out) {
  for (std::string_view s : schema::kSchemaStatements) out.Exec(std::string(s));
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
  doc.data = std::move(d);
  IndexDoc(doc);
  return doc;
}

Result<Doc> LoadDoc(RowStore& db) {
  Doc doc;
  if (auto st = ReadMapsMetaEvents(db, doc.data, doc.next_event_seq); !st) return Fail(st.error());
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
    int64_t version = 0;
    st = db.Query("SELECT v FROM meta WHERE k = 'schema_version'", {},
                  [&](const RowView& r) { version = std::atoll(std::string(r.Text(0)).c_str()); });
    if (!st) return Fail(st.error());
    if (version > schema::kVersion) {
      return Fail(db.path() + ": database schema version " + std::to_string(version) +
                  " is newer than this panel supports (" + std::to_string(schema::kVersion) + ")");
    }
    return FileLayout::kRows;
  }
  if (kv) return FileLayout::kOneRow;
  return any ? FileLayout::kForeign : FileLayout::kEmpty;
}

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
        return {};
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
