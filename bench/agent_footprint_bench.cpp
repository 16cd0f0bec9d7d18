// Footprint of the real ferrymesh-agent program while registered and idle:
// peak and current RSS, which mappings hold it, and the CPU time of one
// heartbeat cycle with no rules to apply. The agent runs against a scripted
// panel on loopback that always answers "nothing new", with a short hidden
// heartbeat interval so that many cycles fit into a few seconds.
//
// References measured in the same run: the RSS of `ferrymesh-agent -version`
// (the program with its libraries loaded, before any work) and of /bin/true.
//
// Usage: agent_footprint_bench [cycles] [dry-run]   (default 200 cycles; with
// "dry-run" the managed mode, which loads the nftables table, is left out)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/agent/loopback_http_server.h"
#include "../tests/child_process.h"
#include "agent/runtime/config.h"
#include "common/records.h"

namespace {

using fm::test::ChildProcess;
using fm::testing::HttpRequest;
using fm::testing::HttpResponse;
using fm::testing::LoopbackHttpServer;

std::string programDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Peak RSS in KiB of a program run to completion.
long maxRSSOf(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  return ru.ru_maxrss;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long statusKiB(pid_t pid, const std::string& key) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct CPUTicks {
  long self = 0;      // utime + stime of the agent (all its threads)
  long children = 0;  // cutime + cstime: programs it ran and waited for (nft)
};

CPUTicks cpuTicks(pid_t pid) {
  std::string s = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  // Fields after the command: state is index 0, utime index 11 (field 14).
  return {std::stol(f[11]) + std::stol(f[12]), std::stol(f[13]) + std::stol(f[14])};
}

// A field of /proc/PID/smaps_rollup in KiB (Pss, Private_Dirty, ...).
long rollupKiB(pid_t pid, const std::string& key) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// RSS in KiB per mapping (library, [heap], [stack], anonymous), largest first.
std::vector<std::pair<std::string, long>> rssByMapping(pid_t pid) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, long> sums;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream h(line);
      std::string range, perms, off, dev, inode, path;
      h >> range >> perms >> off >> dev >> inode;
      std::getline(h, path);
      path.erase(0, path.find_first_not_of(' '));
      current = path.empty() ? "[anonymous]" : std::filesystem::path(path).filename().string();
      if (path.starts_with("[")) current = path;
    } else if (line.starts_with("Rss:")) {
      sums[current] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

// Version 2 with n rules for an agent still at version 1, "nothing new"
// once it has them.
LoopbackHttpServer::Handler serving(int n) {
  fm::AgentHeartbeatResponse full;
  full.server_time = fm::Time::FromUnix(1700000000);
  full.rule_version = 2;
  std::vector<fm::ForwardRule> rules;
  for (int i = 0; i < n; ++i) {
    fm::ForwardRule r;
    r.id = "rul_" + std::to_string(100000000000 + i);
    r.name = "bench-" + std::to_string(i);
    r.protocol = i % 3 == 0 ? "both" : "tcp";
    r.listen_port = 20000 + i;
    r.target_host = "10.203." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    r.target_port = 80;
    r.enabled = true;
    rules.push_back(std::move(r));
  }
  full.rules = fm::List<fm::ForwardRule>(std::move(rules));
  fm::AgentHeartbeatResponse same;
  same.server_time = full.server_time;
  same.rule_version = 2;
  auto full_body = std::make_shared<std::string>(fm::json::Encode(full).value());
  auto same_body = std::make_shared<std::string>(fm::json::Encode(same).value());
  return [full_body, same_body](const HttpRequest& req) {
    HttpResponse r;
    r.body = req.body.find("\"rule_version\":2") == std::string::npos ? *full_body : *same_body;
    return r;
  };
}

// The agent_rss figure of the agent's latest heartbeat, in KiB.
long reportedRSSKiB(const std::vector<HttpRequest>& requests) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    size_t at = it->body.find("\"agent_rss\":");
    if (at != std::string::npos) return std::stol(it->body.substr(at + 12)) / 1024;
  }
  return -1;
}

HttpResponse nothingNew() {
  fm::AgentHeartbeatResponse resp;
  resp.server_time = fm::Time::FromUnix(1700000000);
  resp.rule_version = 1;
  HttpResponse r;
  r.body = fm::json::Encode(resp).value();
  return r;
}

void measure(const std::string& agent, const std::string& mode, int cycles, int rules = 0) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fm-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  LoopbackHttpServer server(rules > 0 ? serving(rules)
                                      : [](const HttpRequest&) { return nothingNew(); });
  fm::agent::Config c;
  c.panel_url = server.url();
  c.node_id = "nod_bench";
  c.node_secret = "bench-secret-bench-secret-bench-secret-bench-sec";
  c.data_dir = dir;
  c.rule_version = 1;
  c.firewall_mode = "managed";
  c.ssh_ports = std::vector<int>{22};
  c.rollback_seconds = 60;
  if (!fm::agent::SaveConfig(c)) {
    std::printf("cannot write agent.json in %s\n", dir.c_str());
    return;
  }
  std::vector<std::string> argv{agent, "-data", dir};
  if (mode == "dry-run") argv.push_back("-dry-run");
  ChildProcess p(argv, {{"FERRYMESH_HEARTBEAT_INTERVAL_MS", "50"}});

  const size_t warmup = 5;
  server.WaitForRequests(warmup);
  CPUTicks t0 = cpuTicks(p.pid());
  size_t h0 = server.requests().size();
  server.WaitForRequests(h0 + static_cast<size_t>(cycles));
  CPUTicks t1 = cpuTicks(p.pid());
  size_t h1 = server.requests().size();
  long reported = reportedRSSKiB(server.requests());
  long hwm = statusKiB(p.pid(), "VmHWM");
  long rss = statusKiB(p.pid(), "VmRSS");
  long pss = rollupKiB(p.pid(), "Pss");
  long private_kib = rollupKiB(p.pid(), "Private_Clean") + rollupKiB(p.pid(), "Private_Dirty");
  auto mappings = rssByMapping(p.pid());
  int libraries = 0;
  long library_kib = 0;
  for (const auto& [name, kib] : mappings) {
    if (name.find(".so") != std::string::npos) {
      ++libraries;
      library_kib += kib;
    }
  }
  p.Signal(SIGTERM);
  p.Wait();

  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double n = static_cast<double>(h1 - h0);
  std::printf("\n== mode %s, %d rules: %zu heartbeat cycles measured\n", mode.c_str(), rules,
              h1 - h0);
  std::printf("peak RSS (VmHWM)            %8.2f MB\n", hwm / 1024.0);
  std::printf("RSS while idle (VmRSS)      %8.2f MB\n", rss / 1024.0);
  std::printf("RSS the agent reports       %8.2f MB (agent_rss of its last heartbeat)\n",
              reported / 1024.0);
  std::printf("PSS (shared pages divided)   %8.2f MB\n", pss / 1024.0);
  std::printf("private to the process      %8.2f MB\n", private_kib / 1024.0);
  std::printf("shared libraries            %8.2f MB in %d files\n", library_kib / 1024.0,
              libraries);
  std::printf("agent CPU per cycle         %8.3f ms\n", (t1.self - t0.self) * tick_ms / n);
  std::printf("child programs CPU / cycle  %8.3f ms (nft listing the counters)\n",
              (t1.children - t0.children) * tick_ms / n);
  std::printf("largest RSS holders:\n");
  for (size_t i = 0; i < mappings.size() && i < 8; ++i) {
    std::printf("  %-40s %7ld KiB\n", mappings[i].first.c_str(), mappings[i].second);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string agent = programDir() + "/ferrymesh-agent";
  if (!std::filesystem::exists(agent)) {
    std::printf("ferrymesh-agent not found next to this program (%s)\n", agent.c_str());
    return 1;
  }
  std::printf("reference: /bin/true peak RSS                 %6.2f MB\n",
              maxRSSOf({"/bin/true"}) / 1024.0);
  std::printf("reference: ferrymesh-agent -version peak RSS  %6.2f MB\n",
              maxRSSOf({agent, "-version"}) / 1024.0);
  std::printf("reference: ferrymesh-agent program file          %6.2f MB\n",
              static_cast<double>(std::filesystem::file_size(agent)) / (1024 * 1024));
  std::printf("goal: under 8 MB RSS after start and with 1,000 rules\n");
  measure(agent, "dry-run", cycles);
  measure(agent, "dry-run", cycles, 1000);
  if (argc > 2 && std::string(argv[2]) == "dry-run") return 0;
  measure(agent, "managed", cycles);
  return 0;
}
