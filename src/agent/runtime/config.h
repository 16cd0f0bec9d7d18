// The agent's persistent state: agent.json in its data directory.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace fm::agent {

inline constexpr std::string_view kConfigFileName = "agent.json";

struct Config {
  std::string panel_url;    // base URL of the panel
  std::string token;        // one-time node token, needed until registration
  std::string node_id;      // issued at registration
  std::string node_secret;  // issued at registration; the signing key
  std::string name;         // node name to register with; empty means the host name
  std::string data_dir;     // where agent.json lives; never written to the file
  bool dry_run = false;
  int64_t rule_version = 0;  // last applied panel rule version; -1 forces a re-apply
  std::string firewall_mode;
  List<int> ssh_ports;
  int64_t rollback_seconds = 0;  // as configured, unclamped
};

// <dir>/agent.json.
std::string ConfigPath(const std::string& dir);

// Reads and decodes <dir>/agent.json (unknown members ignored) and sets
// data_dir to dir. A missing, unreadable or malformed file is an error; the
// caller then starts from an empty Config.
Result<Config> LoadConfig(const std::string& dir);

// Writes cfg to <cfg.data_dir>/agent.json, indented by two spaces with no
// final newline. Creates the directory (and missing parents) with mode 0700.
// The file is replaced atomically: written to a temporary file in the same
// directory, synced and renamed over agent.json, so a crash leaves either the
// old or the new content; the file is always mode 0600. Returns the first
// failure.
Status SaveConfig(const Config& cfg);

}  // namespace fm::agent

namespace fm {
template <>
struct JsonSchema<agent::Config> {
  using C = agent::Config;
  static constexpr auto fields = std::make_tuple(
      JsonField("panel_url", &C::panel_url), JsonField("token", &C::token, kOmitEmpty),
      JsonField("node_id", &C::node_id), JsonField("node_secret", &C::node_secret),
      JsonField("name", &C::name), JsonField("dry_run", &C::dry_run),
      JsonField("rule_version", &C::rule_version), JsonField("firewall_mode", &C::firewall_mode),
      JsonField("ssh_ports", &C::ssh_ports), JsonField("rollback_seconds", &C::rollback_seconds));
};
}  // namespace fm
