// ferrymesh-panel: reads its settings, opens the store, serves HTTP until
// SIGINT or SIGTERM, then stops gracefully.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/alerts/service.h"
#include "panel/http/server.h"
#include "panel/http/trusted_proxies.h"
#include "panel/store/persist.h"
#include "panel/store/store.h"

namespace {

// Each idle keep-alive connection holds one descriptor; allow as many as the
// hard limit permits.
void raiseOpenFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// `export [FILE]`: the whole document as one JSON text (the backup and
// interchange form). Reads through a read-only connection, so a running
// panel may keep going. The document holds node secrets, second-factor
// secrets and alert secrets: FILE is created readable by its owner alone
// and never over an existing file. Without FILE (or with "-") it goes to
// standard output, with a warning when that is a terminal or a pipe, where
// others may see it or the reader may store it as the umask allows.
int runExport(const std::string& db_path, const std::string& file) {
  const bool to_stdout = file.empty() || file == "-";
  if (to_stdout) {
    struct stat st;
    const bool pipe = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    if (::isatty(STDOUT_FILENO) || pipe) {
      fm::Logf(
          "export: warning: the export holds node, second-factor and alert secrets and goes to "
          "%s; `ferrymesh-panel export FILE` writes it to a new file only you can read",
          pipe ? "a pipe" : "a terminal");
    }
  }
  auto text = fm::panel::ExportDocument(db_path);
  if (!text) {
    fm::Logf("export: %s", text.error().message().c_str());
    return 1;
  }
  if (to_stdout) {
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
        std::fflush(stdout) != 0) {
      fm::Logf("export: write standard output failed");
      return 1;
    }
    return 0;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      fm::Logf("export: %s already exists; the export never overwrites a file: name a new one",
               file.c_str());
    } else {
      fm::Logf("export: create %s: %s", file.c_str(), std::strerror(errno));
    }
    return 1;
  }
  // The umask may have taken bits from 0600 but never adds any; make it
  // exactly owner read and write.
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* p = text->data();
  size_t left = ok ? text->size() : 0;
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (!ok) {
    fm::Logf("export: write %s: %s", file.c_str(), std::strerror(saved));
    ::unlink(file.c_str());
    return 1;
  }
  fm::Logf("exported %s to %s (mode 0600)", db_path.c_str(), file.c_str());
  return 0;
}

// After an import run as root into a data directory that another user owns
// (the service's, /var/lib/ferrymesh), the new database files go to that
// user and group: the service could not open a root-owned database. Returns
// false, having said which command fixes it, when that fails.
bool giveToDirectoryOwner(const std::string& db_path) {
  if (::geteuid() != 0) return true;
  std::string dir = std::filesystem::path(db_path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat ds;
  if (::stat(dir.c_str(), &ds) != 0 || ds.st_uid == 0) return true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db_path + suffix;
    if (::lchown(path.c_str(), ds.st_uid, ds.st_gid) != 0 && errno != ENOENT) {
      const passwd* pw = ::getpwuid(ds.st_uid);
      const std::string owner = pw ? pw->pw_name : std::to_string(ds.st_uid);
      fm::Logf("import: chown %s: %s; the panel's user cannot open it until you run: chown %s: %s*",
               path.c_str(), std::strerror(errno), owner.c_str(), db_path.c_str());
      return false;
    }
  }
  return true;
}

// `import FILE`: loads an exported document ("-" reads standard input) into
// a data directory that holds no database yet.
int runImport(const std::string& db_path, const std::string& file) {
  std::string text;
  if (file == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      fm::Logf("import: open %s: %s", file.c_str(), std::strerror(errno));
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  const std::string dir = std::filesystem::path(db_path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = fm::MakeDirs(dir, 0700); !st) {
      fm::Logf("import: %s", st.error().message().c_str());
      return 1;
    }
  }
  if (auto st = fm::panel::ImportDocument(db_path, text); !st) {
    fm::Logf("import: %s", st.error().message().c_str());
    return 1;
  }
  if (!giveToDirectoryOwner(db_path)) return 1;
  fm::Logf("imported %s into %s", file.c_str(), db_path.c_str());
  return 0;
}

// A boolean setting from the environment: "0", "false", "no" or "off" (any
// case) is false, any other value true, unset or empty def.
bool envBoolOr(const char* name, bool def) {
  std::string v = fm::ToLower(fm::TrimSpace(fm::EnvOr(name, "")));
  if (v.empty()) return def;
  return v != "0" && v != "false" && v != "no" && v != "off";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fm;
  using namespace fm::panel;

  std::string addr, data_dir, web_dir, admin_user, admin_password, trusted, metrics_token,
      public_origin;
  bool version = false;
  bool metrics_rule_series = true;
  int64_t audit_retention_days = kDefaultAuditRetentionDays;
  int64_t max_client_connections = kDefaultMaxConnectionsPerClient;
  FlagSet flags(argc > 0 ? argv[0] : "ferrymesh-panel");
  flags.String("addr", &addr, EnvOr("FERRYMESH_ADDR", "127.0.0.1:10028"), "panel listen address");
  flags.String("data", &data_dir, EnvOr("FERRYMESH_DATA", "./data"), "data directory");
  flags.String("web", &web_dir, EnvOr("FERRYMESH_WEB", "./web"), "web asset directory");
  flags.String("admin-user", &admin_user, EnvOr("ADMIN_USER", "admin"), "initial admin username");
  // The environment's password is applied after parsing so that it never
  // shows up as a default in the usage text.
  flags.String("admin-password", &admin_password, "", "initial admin password");
  flags.String("trusted-proxies", &trusted,
               EnvOr("FERRYMESH_TRUSTED_PROXIES", std::string(kDefaultTrustedProxies)),
               "comma-separated CIDRs of reverse proxies whose X-Real-IP, X-Forwarded-For and "
               "X-Forwarded-Proto headers are believed");
  // Like the password, the token never shows up as a default in the usage text.
  flags.String("metrics-token", &metrics_token, "",
               "bearer token that enables GET /metrics (Prometheus); empty: disabled");
  flags.Bool("metrics-rule-series", &metrics_rule_series,
             envBoolOr("FERRYMESH_METRICS_RULE_SERIES", true),
             "per-rule series (traffic counters, ferrymesh_rule_info) in GET /metrics; "
             "-metrics-rule-series=false leaves them out");
  flags.Int("max-client-connections", &max_client_connections,
            EnvIntOr("FERRYMESH_MAX_CLIENT_CONNECTIONS", kDefaultMaxConnectionsPerClient),
            "open connections allowed per client address (IPv6: per /64); addresses in "
            "-trusted-proxies are not limited; 0: no limit");
  flags.String("public-origin", &public_origin, EnvOr("FERRYMESH_PUBLIC_ORIGIN", ""),
               "the panel's address as browsers reach it (https://panel.example.com); when set, "
               "signed-in changes must name it in Host and Origin");
  flags.Int("audit-retention-days", &audit_retention_days,
            EnvIntOr("FERRYMESH_AUDIT_RETENTION_DAYS", kDefaultAuditRetentionDays),
            "days the audit log keeps events about users, passwords, second factors, tokens, "
            "nodes, rules and settings (" +
                std::to_string(kMinAuditRetentionDays) + " to " +
                std::to_string(kMaxAuditRetentionDays) + "); sign-ins are capped by count");
  flags.Bool("version", &version, false, "print version");
  flags.SetUsage(flags.Usage() +
                 "Subcommands (flags may also follow them):\n"
                 "  export FILE  write the whole document as JSON to FILE, created new and\n"
                 "               readable by its owner alone (without FILE, or \"-\":\n"
                 "               standard output)\n"
                 "  import FILE  load such a document (\"-\": standard input) into a data\n"
                 "               directory that holds no database yet\n");
  // Flags may come before and after the subcommand and its file.
  std::vector<std::string> positional;
  std::vector<std::string> rest = CommandLineArgs(argc, argv);
  for (;;) {
    flags.Parse(rest);
    const auto& left = flags.Args();
    if (left.empty()) break;
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  if (!flags.IsSet("admin-password")) admin_password = EnvOr("ADMIN_PASSWORD", "");
  if (!flags.IsSet("metrics-token")) metrics_token = EnvOr("FERRYMESH_METRICS_TOKEN", "");

  if (version) {
    std::printf("%s %s\n", std::string(kProductName).c_str(), std::string(kVersion).c_str());
    return 0;
  }

  auto proxies = TrustedProxies::Parse(trusted);
  if (!proxies) {
    std::string text = "invalid value " + GoQuote(trusted) +
                       " for flag -trusted-proxies: " + proxies.error().message() + "\n" +
                       flags.Usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  if (audit_retention_days < kMinAuditRetentionDays ||
      audit_retention_days > kMaxAuditRetentionDays) {
    std::string text = "invalid value " + std::to_string(audit_retention_days) +
                       " for flag -audit-retention-days: must be " +
                       std::to_string(kMinAuditRetentionDays) + " to " +
                       std::to_string(kMaxAuditRetentionDays) + "\n" + flags.Usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  if (max_client_connections < 0 || max_client_connections > 1000000) {
    std::string text = "invalid value " + std::to_string(max_client_connections) +
                       " for flag -max-client-connections: must be 0 to 1000000\n" + flags.Usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  std::string origin;
  if (!TrimSpace(public_origin).empty()) {
    auto parsed = ParsePublicOrigin(public_origin);
    if (!parsed) {
      std::string text = "invalid value " + GoQuote(public_origin) +
                         " for flag -public-origin: " + parsed.error().message() + "\n" +
                         flags.Usage();
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
    origin = std::move(*parsed);
  }

  std::string db_path = (std::filesystem::path(data_dir.empty() ? "." : data_dir) / "ferrymesh.db")
                            .lexically_normal()
                            .string();
  if (!positional.empty()) {
    const std::string& sub = positional[0];
    if (sub == "export" && positional.size() <= 2) {
      return runExport(db_path, positional.size() == 2 ? positional[1] : "");
    }
    if (sub == "import" && positional.size() == 2) return runImport(db_path, positional[1]);
    std::string text = "unexpected arguments\n" + flags.Usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  raiseOpenFileLimit();
  auto opened = OpenStore(db_path, admin_user, admin_password);
  if (!opened) {
    Logf("open store: %s", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(opened->store);
  (void)store->SetAuditRetention(static_cast<int>(audit_retention_days));

  if (!opened->generated_password.empty()) {
    std::string name(TrimSpace(admin_user));
    if (name.empty()) name = "admin";
    const std::string rule(60, '=');
    const std::string product(kProductName);
    LogLine(rule);
    Logf("%s initial admin username: %s", product.c_str(), name.c_str());
    Logf("%s initial admin password: %s", product.c_str(), opened->generated_password.c_str());
    LogLine("Change this password after first login.");
    LogLine(rule);
  }

  // SIGINT and SIGTERM are taken from the default action before any server
  // thread exists, so they are delivered only to the signal task below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Hidden setting for tests whose alert receivers listen on loopback:
  // otherwise loopback and link-local destinations are refused.
  alerts::ServiceOptions alert_options;
  alert_options.dispatcher.allow_local_destinations =
      envBoolOr("FERRYMESH_ALERTS_ALLOW_LOCAL", false);
  alerts::AlertService alerting(*store, SystemClock::Instance(), alert_options);
  alerting.Start();

  ServerOptions options;
  options.alerts = &alerting;
  options.addr = addr;
  options.web_dir = web_dir;
  options.trusted_proxies = std::move(*proxies);
  options.metrics_token = metrics_token;
  options.metrics_rule_series = metrics_rule_series;
  options.public_origin = origin;
  options.http.max_connections_per_client = static_cast<uint32_t>(max_client_connections);
  // Hidden setting for tests whose agents beat every few hundred
  // milliseconds: heartbeats allowed per node and 30 s window.
  if (int64_t burst = EnvIntOr("FERRYMESH_HEARTBEAT_BURST", 0); burst > 0) {
    options.heartbeat_limit.burst = static_cast<int>(std::min<int64_t>(burst, 1000000));
  }
  Server server(store.get(), std::move(options));

  std::atomic<bool> done{false};
  std::thread signal_task([&] {
    // The first signal stops the server; later ones are swallowed.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) server.Stop();
    }
  });

  Status st = server.ListenAndServe();
  done = true;
  signal_task.join();
  alerting.Stop();
  if (!st) {
    Logf("panel stopped with error: %s", st.error().message().c_str());
    return 1;
  }
  return 0;
}
