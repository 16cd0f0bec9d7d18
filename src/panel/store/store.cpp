#include "panel/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/strings.h"
#include "panel/metrics/panel_metrics.h"

namespace fm::panel {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + cur.string() + ": " + std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

// Reads a whole file. nullopt with no error: the file does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": input/output error");
  return std::optional<std::string>(ss.str());
}

}  // namespace

Store::Store(std::string path, std::string legacy_json, SqliteDB db, const Clock& clock)
    : path_(std::move(path)),
      legacy_json_(std::move(legacy_json)),
      db_(std::move(db)),
      clock_(clock) {}

Store::~Store() = default;

Result<OpenStoreResult> OpenStore(const std::string& path, const std::string& admin_user,
                                  const std::string& admin_password, const Clock& clock) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = MakeDirs(dir); !st) return Fail(st.error());

  std::string db_path = path;
  std::string legacy;
  if (EndsWith(path, ".json")) {
    db_path = path.substr(0, path.size() - 5) + ".db";
    legacy = path;
  } else if (EndsWith(path, ".db")) {
    legacy = path.substr(0, path.size() - 3) + ".json";
  }

  auto db = SqliteDB::Open(db_path);
  if (!db) return Fail(db.error());
  ::chmod(db_path.c_str(), 0600);  // best effort

  std::unique_ptr<Store> store(new Store(db_path, legacy, std::move(*db), clock));
  if (auto st = store->load(); !st) {
    (void)store->db_.Close();
    return Fail(st.error());
  }

  OpenStoreResult out;
  std::lock_guard lock(store->mu_);
  if (!store->data_.users.empty()) {
    out.store = std::move(store);
    return out;
  }

  std::string password = admin_password;
  bool generated = false;
  if (password.empty()) {
    auto tok = RandomToken(18);
    if (!tok) return Fail(tok.error());
    password = *tok;
    generated = true;
  }
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  Time now = clock.Now();
  User u;
  u.id = RandomID("usr");
  u.username = std::string(TrimSpace(admin_user));
  if (u.username.empty()) u.username = "admin";
  u.password_hash = *hash;
  u.role = std::string(kRoleSuperAdmin);
  u.must_change = generated;
  u.created_at = now;
  u.updated_at = now;
  store->data_.users[u.id] = u;
  store->addEventLocked(u.id, "system.bootstrap", "user:" + u.id, "127.0.0.1",
                        "created initial administrator");
  if (auto st = store->saveLocked(); !st) return Fail(st.error());
  out.generated_password = generated ? password : "";
  out.store = std::move(store);
  return out;
}

Status Store::load() {
  std::lock_guard lock(mu_);
  data_ = Data();
  auto row = db_.GetKV("data");
  if (!row) return Fail(row.error());
  if (row->has_value() && !(*row)->empty()) {
    if (auto st = json::Decode(**row, data_); !st) {
      return Fail("read data store: " + st.error().message());
    }
  } else if (!legacy_json_.empty()) {
    auto text = ReadFileIfExists(legacy_json_);
    if (!text) return Fail(text.error());
    if (text->has_value() && !(*text)->empty()) {
      if (auto st = json::Decode(**text, data_); !st) {
        return Fail("import legacy json store: " + st.error().message());
      }
    }
  }
  ensureDataLocked();
  return saveLocked();
}

void Store::ensureDataLocked() {
  // Maps are never absent in memory; only the start time may be missing.
  if (data_.initialized_at.IsZero()) data_.initialized_at = clock_.Now();
}

Status Store::saveLocked() {
  metrics::StoreCommitTimer commit_timer;
  // The document is rewritten whole on every change; keeping the buffer's
  // capacity between saves spares a 10+ MB grow-and-copy each time.
  json::Writer w(true, std::move(save_buf_));
  if (w.str().capacity() < 64 * 1024) w.Reserve(64 * 1024);
  json::WriteValue(w, data_);
  Status st;
  if (w.failed()) {
    st = Fail(w.error());
  } else {
    st = db_.PutKV("data", w.str());
  }
  save_buf_ = w.Take();
  // Do not pin an outsized buffer after the document shrank a lot.
  if (save_buf_.capacity() > 4 * save_buf_.size() + (1 << 20)) save_buf_ = std::string();
  return st;
}

void Store::addEventLocked(const std::string& actor_id, const std::string& action,
                           const std::string& target, const std::string& ip,
                           const std::string& detail) {
  Event e;
  e.id = RandomID("evt");
  e.actor_id = actor_id;
  e.action = action;
  e.target = target;
  e.ip = ip;
  e.detail = detail;
  e.created_at = clock_.Now();
  data_.events.push_back(std::move(e));
  data_.events.SetPresent(true);
  if (data_.events.size() > kMaxEvents) {
    data_.events.erase(data_.events.begin(),
                       data_.events.begin() + static_cast<long>(data_.events.size() - kMaxEvents));
  }
}

std::vector<Event> Store::Events(int limit) {
  if (limit < 1 || limit > 500) limit = 100;
  std::vector<Event> out;
  {
    std::lock_guard lock(mu_);
    size_t n = std::min(static_cast<size_t>(limit), data_.events.size());
    out.assign(data_.events.end() - static_cast<long>(n), data_.events.end());
  }
  std::reverse(out.begin(), out.end());  // appended in time order: newest first
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return b.created_at < a.created_at; });
  return out;
}

Data Store::Snapshot() {
  std::lock_guard lock(mu_);
  return data_;
}

Status Store::Mutate(const std::function<void(Data&)>& fn) {
  std::lock_guard lock(mu_);
  fn(data_);
  return saveLocked();
}

Status Store::ExecForTest(const std::string& sql) {
  std::lock_guard lock(mu_);
  return db_.ExecRaw(sql);
}

}  // namespace fm::panel
