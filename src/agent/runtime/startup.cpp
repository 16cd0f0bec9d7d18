/*
 * Builds the agent's starting configuration. defineAgentFlags registers each flag with a default
 * read from FERRYMESH_* environment variables, and defaultDataDir resolves the data directory from
 * the environment, then the service settings file, then the packaged directory, then a local
 * fallback. After parsing, mergeConfig lays the flags over the saved Config. It compares
 * firewallConfigSignature of the saved and merged settings to decide whether rule_version becomes
 * -1. parsePortList and normalizeFirewallMode turn raw flag text into the canonical values the
 * signature is built from, so the flags must be defined and parsed before mergeConfig runs.
 */
#include "agent/runtime/startup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/strings.h"

namespace fm::agent {

namespace {

// The value of name in a systemd environment file (NAME=value lines, "#"
// comments, optional double or single quotes around the value); "" when the
// file cannot be read or does not set it. The last assignment wins, as
// systemd reads them.
std::string settingsValue(std::string_view file, std::string_view name) {
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the empty
  // value is returned.
  std::ifstream in{std::string(file)};
  std::string line, value;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    // Lines starting with ';' are skipped as comments as well as those starting with '#'.
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    size_t eq = l.find('=');
    // Only the key part is trimmed before comparing, so " NAME = x" matches. Lines without '=' are
    // ignored.
    if (eq == std::string_view::npos || TrimSpace(l.substr(0, eq)) != name) continue;
    std::string_view v = TrimSpace(l.substr(eq + 1));
    // Quotes are stripped only when both ends carry the same quote character: "a" gives a, while
    // "a' stays as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // Overwritten on each matching line, so NAME=a followed by NAME=b yields b.
    value = v;
  }
  return value;
}

}  // namespace

std::string defaultDataDir(std::string_view settings_file, std::string_view packaged_dir) {
  // An empty environment value counts as unset and falls through to the settings file.
  if (const char* env = std::getenv("FERRYMESH_AGENT_DATA"); env != nullptr && *env != '\0') {
    return env;
  }
  // A blank value in the file also falls through, so the file cannot select an empty directory.
  if (std::string v = settingsValue(settings_file, "FERRYMESH_AGENT_DATA"); !v.empty()) return v;
  // The error_code overload keeps a permission error or a missing path from throwing. Either one
  // reads as "not a directory", and the local default is used.
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::path(packaged_dir), ec)) {
    return std::string(packaged_dir);
  }
  return std::string(kLocalDataDir);
}

void defineAgentFlags(FlagSet& fs, AgentFlags* f) {
  // Dry run is on only when the variable is exactly "1"; values such as "true" leave it off.
  const char* dry = std::getenv("FERRYMESH_DRY_RUN");
  fs.String("panel", &f->panel, EnvOr("FERRYMESH_PANEL", ""), "panel URL");
  fs.String("token", &f->token, EnvOr("FERRYMESH_TOKEN", ""), "one-time node token");
  // The default is resolved once, when the flags are defined. Later changes to the environment or
  // the settings file do not affect it.
  fs.String("data", &f->data, defaultDataDir(),
            "agent data directory (FERRYMESH_AGENT_DATA, else as set in " +
                std::string(kServiceSettingsFile) + ", else " + std::string(kPackagedDataDir) +
                " when it exists, else " + std::string(kLocalDataDir) + ")");
  fs.String("name", &f->name, EnvOr("FERRYMESH_NODE_NAME", ""), "node name");
  fs.Bool("dry-run", &f->dry_run, dry != nullptr && std::string_view(dry) == "1",
          "generate nftables rules without applying them");
  // The raw text is stored here; mergeConfig normalizes it, so any value other than strict ends up
  // as managed.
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
  // Taken before cfg is modified, because the comparison below needs the saved firewall settings.
  const std::string saved_signature = firewallConfigSignature(saved);
  Config cfg = saved;
  // data_dir always comes from the flag, whose default already holds the resolved directory, so
  // the saved value is never kept.
  cfg.data_dir = f.data;
  // Empty flag values keep the saved panel, token and name, so a restart without flags reuses what
  // was stored.
  if (!f.panel.empty()) cfg.panel_url = f.panel;
  if (!f.token.empty()) cfg.token = f.token;
  if (!f.name.empty()) cfg.name = f.name;
  cfg.dry_run = f.dry_run;
  cfg.firewall_mode = normalizeFirewallMode(f.firewall);
  // Unlike the fields above, the firewall settings always come from the flags or their environment
  // defaults, so the saved ones are replaced even when no flag was given.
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
  // Returning empty lets mergeConfig tell a configuration saved without firewall settings from one
  // whose settings changed.
  if (cfg.firewall_mode.empty()) return "";
  std::string sig = cfg.firewall_mode + "|" + std::to_string(cfg.rollback_seconds);
  // Ports are taken in list order, so the same ports in a different order give a different
  // signature and force a re-apply.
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
    // Example: " 22, x, 0, 2222, 22" yields {22, 2222}. x fails to parse, 0 is out of range and
    // the second 22 is a duplicate.
    if (!v || *v < 1 || *v > 65535) continue;
    int port = static_cast<int>(*v);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    ports.push_back(port);
  }
  // The result is never empty, so the signature and every caller see at least one port.
  if (ports.empty()) ports.push_back(22);
  return ports;
}

std::string normalizeFirewallMode(std::string_view mode) {
  // Example: " STRICT " gives strict, while "strct" or an empty string gives managed, so a
  // misspelling falls back to managed.
  return ToLower(TrimSpace(mode)) == "strict" ? "strict" : "managed";
}

int64_t envInt(const char* name, int64_t def) { return EnvIntOr(name, def); }

}  // namespace fm::agent
