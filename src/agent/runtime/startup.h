// Start-up of ferrymesh-agent: flags with environment defaults, the merge
// with the saved configuration and the decision to force a re-apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/config.h"
#include "common/flags.h"

namespace fm::agent {

// Where the packaged service keeps its state, and the settings file its
// unit reads (EnvironmentFile).
inline constexpr std::string_view kPackagedDataDir = "/var/lib/ferrymesh-agent";
inline constexpr std::string_view kServiceSettingsFile = "/etc/default/ferrymesh-agent";
// The data directory of an agent run by hand outside the package's layout.
inline constexpr std::string_view kLocalDataDir = "./agent-data";

// The data directory of every subcommand when -data is not given:
// FERRYMESH_AGENT_DATA from the environment; else its value in the service's
// settings file (when readable and set there); else the packaged directory
// when it exists; else ./agent-data. So a command typed on a node with the
// package installed finds the service's state.
std::string defaultDataDir(std::string_view settings_file = kServiceSettingsFile,
                           std::string_view packaged_dir = kPackagedDataDir);

// Values of the command line after parsing.
struct AgentFlags {
  std::string panel;
  std::string token;
  std::string data;
  std::string name;
  bool dry_run = false;
  std::string firewall;
  std::string ssh_ports;
  int64_t rollback_seconds = 60;
  bool version = false;
};

// Defines the agent's flags on fs, their defaults taken from the FERRYMESH_*
// environment variables when set and not empty.
void defineAgentFlags(FlagSet& fs, AgentFlags* flags);

// The configuration to run with: saved (as loaded, possibly empty) merged
// with the flags, and RuleVersion forced to -1 in strict mode or when the
// firewall settings differ from the saved ones.
Config mergeConfig(const Config& saved, const AgentFlags& flags);

// "" without a firewall mode, else mode|seconds|port|port... as stored.
std::string firewallConfigSignature(const Config& cfg);
// Ports 1..65535 from a comma-separated list, first occurrences in order;
// {22} when none is valid.
std::vector<int> parsePortList(std::string_view text);
// "strict" (any case, blanks around) stays "strict"; everything else is
// "managed".
std::string normalizeFirewallMode(std::string_view mode);
// The variable trimmed and parsed as a base-10 integer; def when unset,
// empty or unparsable.
int64_t envInt(const char* name, int64_t def);

// The usage text of the rescue subcommand.
inline constexpr std::string_view kRescueUsage =
    "Usage: ferrymesh-agent rescue [-data DIR]\n\n"
    "Print and remove nftables tables managed by FerryMesh: inet ferrymesh (and ip "
    "ferrymesh of earlier versions) and inet ferrymesh_guard, and a pending firewall rollback "
    "record in the data directory.\n";

}  // namespace fm::agent
