/*
 * Checks the agent's startup helpers: parsing the SSH port list and the firewall mode, signing the
 * firewall settings, merging a saved config with command-line flags, finding the default data
 * directory and taking flag defaults from the environment. The merge cases show that a change in
 * the normalised firewall settings resets rule_version to -1 so the rules are applied again.
 * EnvGuard lets each case set variables and have them restored when it ends.
 */
#include "agent/runtime/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/test_dir.h"

namespace fm::agent {
namespace {

// Values outside 1 to 65535, non-numbers and repeats are dropped, keeping first occurrences in
// order; spaces and a leading plus are accepted, and an empty result falls back to {22}, as does
// "22;23", which is not split on semicolons.
TEST(StartupTest, ParsePortList) {
  struct Case {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {" 2222,22,2222,0,70000,x", {2222, 22}},
      {"", {22}},
      {"0,-1,65536", {22}},
      {"65535 , 1", {65535, 1}},
      {"+80,,443", {80, 443}},
      {"22;23", {22}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortList(c.text), c.want) << c.text;
}

// Whitespace is trimmed and case ignored; only "strict" yields strict, and any other text,
// including an empty one, yields managed.
TEST(StartupTest, NormalizeFirewallMode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" Strict\t", "strict"}, {"STRICT", "strict"}, {"strict", "strict"},
      {"managed", "managed"},  {"", "managed"},      {"stricter", "managed"},
      {"off", "managed"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFirewallMode(c.in), c.want) << c.in;
}

// The signature joins the stored mode, rollback seconds and ports with "|" verbatim, keeping
// "Strict" uppercase; a default Config signs as empty, and without ports the port part is left
// off.
TEST(StartupTest, FirewallConfigSignatureUsesStoredValues) {
  Config c;
  EXPECT_EQ(firewallConfigSignature(c), "");
  c.firewall_mode = "managed";
  c.rollback_seconds = 60;
  c.ssh_ports = std::vector<int>{22};
  EXPECT_EQ(firewallConfigSignature(c), "managed|60|22");
  c.firewall_mode = "Strict";
  c.rollback_seconds = 5;
  c.ssh_ports = std::vector<int>{2222, 22};
  EXPECT_EQ(firewallConfigSignature(c), "Strict|5|2222|22");
  c.ssh_ports.Reset();
  EXPECT_EQ(firewallConfigSignature(c), "Strict|5");
}

// Flags whose firewall settings sign the same as savedManaged, so merging the two leaves the
// settings unchanged.
AgentFlags defaults() {
  AgentFlags f;
  f.data = "./agent-data";
  f.firewall = "managed";
  f.ssh_ports = "22";
  f.rollback_seconds = 60;
  return f;
}

Config savedManaged() {
  Config s;
  s.panel_url = "https://saved";
  s.token = "saved-token";
  s.node_id = "nod_saved";
  s.node_secret = "secret";
  s.name = "saved-name";
  s.dry_run = true;
  s.rule_version = 12;
  s.firewall_mode = "managed";
  s.ssh_ports = std::vector<int>{22};
  s.rollback_seconds = 60;
  return s;
}

// Identity and rule_version come from the saved config; data dir, name and dry-run come from the
// flags.
TEST(StartupTest, MergeKeepsIdentityAndTakesFirewallSettingsFromFlags) {
  AgentFlags f = defaults();
  f.data = "/var/lib/fm";
  f.name = "new-name";
  Config c = mergeConfig(savedManaged(), f);
  EXPECT_EQ(c.data_dir, "/var/lib/fm");
  EXPECT_EQ(c.panel_url, "https://saved");
  EXPECT_EQ(c.token, "saved-token");
  EXPECT_EQ(c.name, "new-name");
  EXPECT_EQ(c.node_id, "nod_saved");
  EXPECT_EQ(c.node_secret, "secret");
  EXPECT_FALSE(c.dry_run) << "dry-run always comes from the flags";
  EXPECT_EQ(c.rule_version, 12);
  EXPECT_EQ(firewallConfigSignature(c), "managed|60|22");
}

// The flags' settings are normalised before comparing, so " MANAGED " and " 22 " match; any real
// change sets rule_version to -1, but with no saved mode only a switch to strict does.
TEST(StartupTest, MergeForcesReapplyWhenFirewallSettingsChange) {
  struct Case {
    const char* name;
    bool saved_has_mode;
    const char* firewall;
    const char* ssh_ports;
    int64_t rollback;
    int64_t want_version;
  } cases[] = {
      {"unchanged defaults", true, "managed", "22", 60, 12},
      {"blank and case only", true, " MANAGED ", " 22 ", 60, 12},
      {"rollback 90", true, "managed", "22", 90, -1},
      {"extra ssh port", true, "managed", "22,2222", 60, -1},
      {"strict", true, "strict", "22", 60, -1},
      {"no saved mode, changed ports", false, "managed", "2222", 90, 12},
      {"no saved mode, strict", false, "Strict", "22", 60, -1},
  };
  for (const auto& c : cases) {
    Config saved = savedManaged();
    if (!c.saved_has_mode) saved.firewall_mode.clear();
    AgentFlags f = defaults();
    f.firewall = c.firewall;
    f.ssh_ports = c.ssh_ports;
    f.rollback_seconds = c.rollback;
    EXPECT_EQ(mergeConfig(saved, f).rule_version, c.want_version) << c.name;
  }
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Each Set records the value before it; restoring in reverse order means a variable set twice
  // ends with its oldest value.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fails the current test if parsing fails; later arguments such as "positional" and "-ignored" are
// expected not to make it fail.
AgentFlags parse(const std::vector<std::string>& args) {
  FlagSet fs("ferrymesh-agent");
  AgentFlags f;
  defineAgentFlags(fs, &f);
  EXPECT_TRUE(fs.TryParse(args).ok());
  return f;
}

// Without -data every subcommand finds the packaged service's directory: the
// variable, else the service's settings file, else the packaged directory
// when it exists, else ./agent-data.
TEST(StartupTest, DefaultDataDirFindsThePackagedLayout) {
  TestDir dir;
  const std::string packaged = dir.path() + "/var-lib-ferrymesh-agent";
  const std::string settings = dir.path() + "/default-ferrymesh-agent";
  const std::string absent = dir.path() + "/absent";
  std::filesystem::create_directory(packaged);
  auto writeSettings = [&](const std::string& text) { std::ofstream(settings) << text; };
  struct Case {
    const char* name;
    const char* env;       // FERRYMESH_AGENT_DATA; nullptr: unset
    const char* settings;  // the settings file; nullptr: no file
    bool packaged_exists;
    std::string want;
  } cases[] = {
      {"variable wins", "/env/data", "FERRYMESH_AGENT_DATA=/file/data\n", true, "/env/data"},
      {"empty variable is unset", "", "FERRYMESH_AGENT_DATA=/file/data\n", true, "/file/data"},
      {"settings file, quoted, last one wins", nullptr,
       "# FERRYMESH_AGENT_DATA=/commented\nFERRYMESH_AGENT_DATA=/first\n"
       "  FERRYMESH_AGENT_DATA = \"/srv/agent\"  \n",
       true, "/srv/agent"},
      {"shipped settings (all commented)", nullptr,
       "#FERRYMESH_AGENT_DATA=/var/lib/ferrymesh-agent\nFERRYMESH_PANEL=https://p\n", true,
       packaged},
      {"no settings file", nullptr, nullptr, true, packaged},
      {"no package", nullptr, nullptr, false, "./agent-data"},
      {"empty value in settings", nullptr, "FERRYMESH_AGENT_DATA=\n", false, "./agent-data"},
  };
  for (const Case& c : cases) {
    // To make the variable unset, it is first recorded through Set so the guard restores it
    // afterwards.
    EnvGuard env;
    if (c.env) {
      env.Set("FERRYMESH_AGENT_DATA", c.env);
    } else {
      env.Set("FERRYMESH_AGENT_DATA", "");
      ::unsetenv("FERRYMESH_AGENT_DATA");
    }
    // Removed each case so no earlier case's settings file leaks in.
    std::filesystem::remove(settings);
    if (c.settings) writeSettings(c.settings);
    EXPECT_EQ(defaultDataDir(settings, c.packaged_exists ? packaged : absent), c.want) << c.name;
  }
}

TEST(StartupTest, FlagDefaultsComeFromTheEnvironment) {
  EnvGuard env;
  env.Set("FERRYMESH_PANEL", "https://env-panel");
  env.Set("FERRYMESH_TOKEN", "");
  env.Set("FERRYMESH_AGENT_DATA", "/env/data");
  env.Set("FERRYMESH_FIREWALL_MODE", "strict");
  env.Set("FERRYMESH_SSH_PORTS", "2200");
  // Surrounding blanks are trimmed, so this gives 120.
  env.Set("FERRYMESH_FIREWALL_ROLLBACK_SECONDS", " 120 ");
  env.Set("FERRYMESH_DRY_RUN", "1");
  AgentFlags f = parse({});
  EXPECT_EQ(f.panel, "https://env-panel");
  // An empty variable counts as unset.
  EXPECT_EQ(f.token, "") << "an empty variable leaves the fixed default";
  EXPECT_EQ(f.data, "/env/data");
  EXPECT_EQ(f.firewall, "strict");
  EXPECT_EQ(f.ssh_ports, "2200");
  EXPECT_EQ(f.rollback_seconds, 120);
  EXPECT_TRUE(f.dry_run);

  // Both single and double dashes, and a value given with "=" or as the next argument, are
  // accepted.
  AgentFlags g = parse({"-dry-run=false", "-panel", "https://flag", "--rollback-seconds=7",
                        "-data=/flag/data", "positional", "-ignored"});
  EXPECT_FALSE(g.dry_run) << "the command line overrides the environment";
  EXPECT_EQ(g.panel, "https://flag");
  EXPECT_EQ(g.rollback_seconds, 7);
  EXPECT_EQ(g.data, "/flag/data");
}

// Dry-run is on only for the exact text "1"; a rollback that is empty, not a number or out of
// range falls back to 60, while "-5" is kept and "+30" accepted.
TEST(StartupTest, DryRunAndRollbackEnvironmentEdgeCases) {
  struct Case {
    const char* dry;
    const char* rollback;
    bool want_dry;
    int64_t want_rollback;
  } cases[] = {
      {"true", "abc", false, 60},
      {"1", "-5", true, -5},
      {"01", "", false, 60},
      {" 1", "+30", false, 30},
      {"0", "9999999999999999999", false, 60},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("FERRYMESH_DRY_RUN", c.dry);
    env.Set("FERRYMESH_FIREWALL_ROLLBACK_SECONDS", c.rollback);
    AgentFlags f = parse({});
    EXPECT_EQ(f.dry_run, c.want_dry) << c.dry;
    EXPECT_EQ(f.rollback_seconds, c.want_rollback) << c.rollback;
  }
}

// Surrounding whitespace is trimmed, but "4 2" is not a number and gives the fallback, as an unset
// variable does.
TEST(StartupTest, EnvIntTrimsAndFallsBack) {
  EnvGuard env;
  env.Set("FM_TEST_ENV_INT", "\t42\n");
  EXPECT_EQ(envInt("FM_TEST_ENV_INT", 1), 42);
  env.Set("FM_TEST_ENV_INT", "4 2");
  EXPECT_EQ(envInt("FM_TEST_ENV_INT", 1), 1);
  EXPECT_EQ(envInt("FM_TEST_ENV_INT_UNSET_XYZ", 9), 9);
}

}  // namespace
}  // namespace fm::agent
