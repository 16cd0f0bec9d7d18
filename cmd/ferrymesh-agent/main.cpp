// ferrymesh-agent: registers the node with the panel, sends heartbeats and
// applies the forwarding rules it receives. "ferrymesh-agent rescue" removes
// everything the agent put into the packet filter.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/rescue.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/config.h"
#include "agent/runtime/startup.h"
#include "common/flags.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/records.h"

namespace {

using namespace fm;
using namespace fm::agent;

int runRescue(const std::vector<std::string>& args) {
  FlagSet fs("rescue");
  fs.SetUsage(std::string(kRescueUsage));
  std::string data;
  fs.String("data", &data, defaultDataDir(),
            "agent data directory whose pending firewall rollback record is removed "
            "(found as the agent finds it)");
  fs.Parse(args);
  if (!fs.Args().empty()) {
    Logf("unexpected rescue argument: %s", fs.Args().front().c_str());
    return 1;
  }
  Status st = nft::RescueFerryMeshTable(&std::cout, data);
  std::cout.flush();
  if (!st) {
    Logf("rescue failed: %s", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// The first SIGINT or SIGTERM wakes the stop task through a pipe; the handler
// stays installed, so later signals are swallowed instead of killing the
// process while it shuts down.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};

extern "C" void onStopSignal(int) {
  if (g_signalled.exchange(true)) return;
  int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], "s", 1);
  errno = saved;
}

bool installStopSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = CommandLineArgs(argc, argv);
  if (!args.empty() && args.front() == "rescue") {
    return runRescue(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  FlagSet fs(argc > 0 ? argv[0] : "ferrymesh-agent");
  AgentFlags flags;
  defineAgentFlags(fs, &flags);
  fs.Parse(args);
  if (flags.version) {
    std::printf("%s agent %s\n", std::string(kProductName).c_str(), std::string(kVersion).c_str());
    return 0;
  }

  // A missing or broken agent.json is the empty configuration.
  Config saved = LoadConfig(flags.data).value_or(Config{});
  Config cfg = mergeConfig(saved, flags);

  AgentOptions options;
  // Test runs shorten the heartbeat interval; not part of the documented
  // command line.
  int64_t interval_ms = envInt("FERRYMESH_HEARTBEAT_INTERVAL_MS", 30000);
  if (interval_ms > 0) options.heartbeat_interval = std::chrono::milliseconds(interval_ms);
  // Likewise the time limit of each nft and iptables run.
  int64_t program_ms = envInt("FERRYMESH_PROGRAM_TIMEOUT_MS", 30000);
  if (program_ms > 0) options.program_time_limit = std::chrono::milliseconds(program_ms);

  std::unique_ptr<Agent> agent = Agent::New(std::move(cfg), options);

  if (!installStopSignals()) {
    Logf("cannot watch for stop signals: %s", std::strerror(errno));
    return 1;
  }
  std::thread stopper([&agent] {
    char c;
    [[maybe_unused]] ssize_t n = ReadRetry(g_signal_pipe[0], &c, 1);
    agent->Stop();
  });

  Status st = agent->Run();
  // Wake the stop task if no signal came.
  if (!g_signalled.exchange(true)) {
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], "x", 1);
  }
  stopper.join();
  if (!st) {
    Logf("agent stopped with error: %s", st.error().message().c_str());
    return 1;
  }
  return 0;
}
