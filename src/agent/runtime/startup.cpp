#include "agent/runtime/startup.h"

#include <algorithm>
#include <cstdlib>

#include "common/strings.h"

namespace fm::agent {

void defineAgentFlags(FlagSet& fs, AgentFlags* f) {
  const char* dry = std::getenv("FERRYMESH_DRY_RUN");
  fs.String("panel", &f->panel, EnvOr("FERRYMESH_PANEL", ""), "panel URL");
  fs.String("token", &f->token, EnvOr("FERRYMESH_TOKEN", ""), "one-time node token");
  fs.String("data", &f->data, EnvOr("FERRYMESH_AGENT_DATA", "./agent-data"),
            "agent data directory");
  fs.String("name", &f->name, EnvOr("FERRYMESH_NODE_NAME", ""), "node name");
  fs.Bool("dry-run", &f->dry_run, dry != nullptr && std::string_view(dry) == "1",
          "generate nftables rules without applying them");
  fs.String("firewall", &f->firewall, EnvOr("FERRYMESH_FIREWALL_MODE", "managed"),
            "firewall mode: managed or strict");
  fs.String("ssh-ports", &f->ssh_ports, EnvOr("FERRYMESH_SSH_PORTS", "22"),
            "comma-separated SSH ports preserved in strict firewall mode");
  fs.Int("rollback-seconds", &f->rollback_seconds,
         envInt("FERRYMESH_FIREWALL_ROLLBACK_SECONDS", 60),
         "strict firewall rollback timer in seconds");
  fs.Bool("version", &f->version, false, "print version");
}

Config mergeConfig(const Config& saved, const AgentFlags& f) {
  const std::string saved_signature = firewallConfigSignature(saved);
  Config cfg = saved;
  cfg.data_dir = f.data;
  if (!f.panel.empty()) cfg.panel_url = f.panel;
  if (!f.token.empty()) cfg.token = f.token;
  if (!f.name.empty()) cfg.name = f.name;
  cfg.dry_run = f.dry_run;
  cfg.firewall_mode = normalizeFirewallMode(f.firewall);
  cfg.ssh_ports = parsePortList(f.ssh_ports);
  cfg.rollback_seconds = f.rollback_seconds;
  // The panel's version is never negative, so -1 makes the first heartbeat
  // bring the rules back and apply them with the new firewall options.
  if (cfg.firewall_mode == "strict") {
    cfg.rule_version = -1;
  } else if (!saved_signature.empty() && saved_signature != firewallConfigSignature(cfg)) {
    cfg.rule_version = -1;
  }
  return cfg;
}

std::string firewallConfigSignature(const Config& cfg) {
  if (cfg.firewall_mode.empty()) return "";
  std::string sig = cfg.firewall_mode + "|" + std::to_string(cfg.rollback_seconds);
  for (int port : cfg.ssh_ports) {
    // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict, falsely) about
    // "|" + std::to_string(port).
    sig += '|';
    sig += std::to_string(port);
  }
  return sig;
}

std::vector<int> parsePortList(std::string_view text) {
  std::vector<int> ports;
  for (const std::string& piece : Split(text, ",")) {
    auto v = ParseInt64(TrimSpace(piece));
    if (!v || *v < 1 || *v > 65535) continue;
    int port = static_cast<int>(*v);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    ports.push_back(port);
  }
  if (ports.empty()) ports.push_back(22);
  return ports;
}

std::string normalizeFirewallMode(std::string_view mode) {
  return ToLower(TrimSpace(mode)) == "strict" ? "strict" : "managed";
}

int64_t envInt(const char* name, int64_t def) { return EnvIntOr(name, def); }

}  // namespace fm::agent
