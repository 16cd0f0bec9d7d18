// ferrymesh-panel: reads its settings, opens the store, serves HTTP until
// SIGINT or SIGTERM, then stops gracefully.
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

// `export`: the whole document as one JSON text on standard output (the
// backup and interchange form). Reads through a read-only connection, so a
// running panel may keep going.
int runExport(const std::string& db_path) {
  auto text = fm::panel::ExportDocument(db_path);
  if (!text) {
    fm::Logf("export: %s", text.error().message().c_str());
    return 1;
  }
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
      std::fflush(stdout) != 0) {
    fm::Logf("export: write standard output failed");
    return 1;
  }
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

  std::string addr, data_dir, web_dir, admin_user, admin_password, trusted, metrics_token;
  bool version = false;
  bool metrics_rule_series = true;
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
  flags.Bool("version", &version, false, "print version");
  flags.SetUsage(flags.Usage() +
                 "Subcommands (flags may also follow them):\n"
                 "  export       write the whole document as JSON to standard output\n"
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

  std::string db_path = (std::filesystem::path(data_dir.empty() ? "." : data_dir) / "ferrymesh.db")
                            .lexically_normal()
                            .string();
  if (!positional.empty()) {
    const std::string& sub = positional[0];
    if (sub == "export" && positional.size() == 1) return runExport(db_path);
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
