// ferrymesh-panel: reads its settings, opens the store, serves HTTP until
// SIGINT or SIGTERM, then stops gracefully.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/flags.h"
#include "common/log.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/alerts/service.h"
#include "panel/http/server.h"
#include "panel/http/trusted_proxies.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace fm;
  using namespace fm::panel;

  std::string addr, data_dir, web_dir, admin_user, admin_password, trusted, metrics_token;
  bool version = false;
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
  flags.Bool("version", &version, false, "print version");
  flags.Parse(CommandLineArgs(argc, argv));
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

  raiseOpenFileLimit();

  std::string db_path = (std::filesystem::path(data_dir.empty() ? "." : data_dir) / "ferrymesh.db")
                            .lexically_normal()
                            .string();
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

  alerts::AlertService alerting(*store, SystemClock::Instance());
  alerting.Start();

  ServerOptions options;
  options.alerts = &alerting;
  options.addr = addr;
  options.web_dir = web_dir;
  options.trusted_proxies = std::move(*proxies);
  options.metrics_token = metrics_token;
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
