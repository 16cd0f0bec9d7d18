// The ferrymesh-agent program as a user runs it: command line, environment,
// exit statuses, signals, against a scripted panel on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/loopback_http_server.h"
#include "agent/runtime/config.h"
#include "agent/test_dir.h"
#include "child_process.h"
#include "common/records.h"

namespace fm {
namespace {

using fm::test::ChildProcess;
using fm::testing::HttpRequest;
using fm::testing::HttpResponse;
using fm::testing::LoopbackHttpServer;

// Path of the built agent program under the build directory; every test runs this binary as a
// child process.
const std::string kAgent = std::string(FM_BINARY_DIR) + "/ferrymesh-agent";
// The exact text the rescue subcommand prints for its usage; the help case expects it alone and
// the unknown-flag case expects it after the flag error.
const std::string kRescueUsage =
    "Usage: ferrymesh-agent rescue [-data DIR]\n\nPrint and remove nftables tables managed by "
    "FerryMesh: inet ferrymesh (and ip ferrymesh of earlier versions) and inet ferrymesh_guard, "
    "and a pending firewall rollback record in the data directory.\n";

// Reads a whole file into a string; a file that cannot be opened gives an empty string, so the
// find() checks below then fail instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A reply from the scripted panel with the given body and status, 200 unless told otherwise.
HttpResponse jsonReply(std::string body, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Encoded heartbeat reply with a fixed server time and the given rule version; with_rules adds an
// empty rule list, which the strict and reapply tests use so the dry-run agent has a rule set to
// apply and save.
std::string heartbeatReply(int64_t version, bool with_rules) {
  AgentHeartbeatResponse resp;
  resp.server_time = Time::FromUnix(1700000000);
  resp.rule_version = version;
  if (with_rules) resp.rules = List<ForwardRule>::Empty();
  return json::Encode(resp).value();
}

// A registered node's agent.json in dir.
void saveRegistered(const std::string& dir, const std::string& panel, int64_t version) {
  // A fatal ASSERT here returns only from this helper, and the calling test then goes on with no
  // saved config.
  agent::Config c;
  c.panel_url = panel;
  c.node_id = "nod_program";
  c.node_secret = "program-secret";
  c.data_dir = dir;
  c.rule_version = version;
  c.firewall_mode = "managed";
  c.ssh_ports = std::vector<int>{22};
  c.rollback_seconds = 60;
  ASSERT_TRUE(agent::SaveConfig(c));
}

// -data and -panel are given but -version must answer first: exit 0 and the version line on
// stdout, without touching the data path.
TEST(AgentProgramTest, VersionIsPrintedBeforeAnyFileIsRead) {
  TestDir dir;
  const std::string data = dir.path() + "/not/there";
  ChildProcess p({kAgent, "-data", data, "-panel", "http://127.0.0.1:9", "-version"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "FerryMesh agent 0.1.0-dev\n");
  // Checks the first missing component too, so no part of the data path was created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/not"));
}

// Each case gives the arguments, the expected exit status, a piece of text that must appear
// somewhere in stderr, and the exact stdout, which is empty in every case here.
TEST(AgentProgramTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
    std::string stdout_is;
  } cases[] = {
      {{"-h"}, 0, "comma-separated SSH ports preserved in strict firewall mode", ""},
      {{"-help"}, 0, "strict firewall rollback timer in seconds", ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus", ""},
      {{"-rollback-seconds", "soon"}, 2, "generate nftables rules without applying them", ""},
      {{"-data"}, 2, "flag needs an argument", ""},
      {{"rescue", "extra"}, 1, "unexpected rescue argument: extra\n", ""},
      {{"rescue", "-x"}, 2, "flag provided but not defined: -x\n" + kRescueUsage, ""},
      {{"rescue", "-h"}, 0, kRescueUsage, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    // Only containment is checked: the bad -rollback-seconds value, for example, is matched by a
    // line of the flag help that is printed along with the error.
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << c.args[0] << ": " << p.Stderr();
    EXPECT_EQ(p.Stdout(), c.stdout_is) << c.args[0];
  }
}

TEST(AgentProgramTest, FatalStartErrorsExitWithStatusOne) {
  TestDir dir;
  // A regular file named "file", so that a data directory under it cannot be created.
  std::ofstream(dir.path() + "/file") << "x";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"no panel", {"-data", dir.path() + "/a"}, {}, "missing panel URL"},
      {"no token",
       {"-data", dir.path() + "/b"},
       {{"FERRYMESH_PANEL", "http://127.0.0.1:9"}},
       "missing node token"},
      {"broken agent.json is empty",
       {"-data", dir.path() + "/c", "-panel", "http://127.0.0.1:9"},
       {},
       "missing node token"},
  };
  std::filesystem::create_directories(dir.path() + "/c");
  // Truncated JSON: the expected message is the same "missing node token" as with no agent.json at
  // all, not a parse error.
  std::ofstream(dir.path() + "/c/agent.json") << "{\"node_id\":\"nod_x\",\"node_secret\":";
  for (const auto& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, c.env);
    EXPECT_EQ(p.Wait(), 1) << c.name;
    // ends_with makes the error line the last thing the agent wrote.
    EXPECT_TRUE(p.Stderr().ends_with("agent stopped with error: " + c.message + "\n"))
        << c.name << ": " << p.Stderr();
  }

  // A data directory that cannot be created stops the agent before it
  // registers: the installation id cannot be kept, and the token is not spent.
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(R"({"node_id":"nod_y","node_secret":"s"})"); });
  // The data path runs through a regular file, so opening installation-id fails with ENOTDIR.
  ChildProcess p(
      {kAgent, "-data", dir.path() + "/file/sub", "-panel", server.url(), "-token", "t"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("agent stopped with error: open " + dir.path() +
                            "/file/sub/installation-id: Not a directory"),
            std::string::npos)
      << p.Stderr();
  // No request reached the panel: the agent stopped before registering, so the token was not used.
  EXPECT_TRUE(server.requests().empty());
}

TEST(AgentProgramTest, EnvironmentRegistersAndFirstSignalStopsPromptly) {
  TestDir dir;
  // Registration gets a node id and secret; every other path gets a version-0 heartbeat reply with
  // no rules.
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/api/agent/register") {
      return jsonReply(R"({"node_id":"nod_env","node_secret":"env-secret"})");
    }
    return jsonReply(heartbeatReply(0, false));
  });
  // One run per signal, each in its own data directory named by the signal number.
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string data = dir.path() + "/data" + std::to_string(sig);
    // The panel URL has a trailing slash; the startup line checked below names it without one.
    ChildProcess p({kAgent}, {{"FERRYMESH_PANEL", server.url() + "/"},
                              {"FERRYMESH_TOKEN", "env-token"},
                              {"FERRYMESH_AGENT_DATA", data},
                              {"FERRYMESH_NODE_NAME", "edge-env"},
                              {"FERRYMESH_DRY_RUN", "1"}});
    ASSERT_TRUE(p.started());
    // The default 30-second interval: after the first heartbeat the agent
    // waits, and the signal has to end that wait.
    ASSERT_TRUE(p.WaitForStderr("agent started"));
    // Sending the signal only after a heartbeat arrived means it lands during the interval wait.
    server.WaitFor([](const HttpRequest& r) { return r.path == "/api/agent/heartbeat"; });
    p.Signal(sig);
    p.Signal(sig);  // a second signal must not kill it either
    // Exit status 0 even after two signals.
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("FerryMesh agent started, node=nod_env panel=" + server.url() +
                              " dry_run=true\n"),
              std::string::npos)
        << p.Stderr();
    EXPECT_TRUE(p.Stderr().ends_with("agent shutting down\n")) << p.Stderr();
    std::string saved = readFile(data + "/agent.json");
    EXPECT_NE(saved.find("\"node_id\": \"nod_env\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"name\": \"edge-env\""), std::string::npos) << saved;
    // The saved config must not contain the word "token" at all, so the registration token is
    // never written to disk.
    EXPECT_EQ(saved.find("token"), std::string::npos) << saved;
  }
  // Request 0 is the first run's registration; its name and token must come from the environment.
  AgentRegisterRequest reg;
  ASSERT_TRUE(json::Decode(server.requests().at(0).body, reg));
  EXPECT_EQ(reg.name, "edge-env");
  EXPECT_EQ(reg.token, "env-token");
}

TEST(AgentProgramTest, StrictModeForcesAReapplySavedBeforeTheFirstHeartbeat) {
  TestDir dir;
  std::string saved_at_first_heartbeat;
  // Atomic because the handler runs on the server's thread while the test thread reads it.
  std::atomic<int> beats{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    // Snapshot of agent.json as it stood when the first heartbeat arrived.
    if (beats++ == 0) saved_at_first_heartbeat = readFile(dir.path() + "/agent.json");
    return jsonReply(heartbeatReply(7, true));
  });
  saveRegistered(dir.path(), server.url(), 7);
  // " Strict " with spaces and a capital is saved as "strict"; the one-hour interval keeps the
  // count of requests at exactly the two expected ones.
  ChildProcess p({kAgent, "-data", dir.path(), "-firewall", " Strict ", "-dry-run"},
                 {{"FERRYMESH_HEARTBEAT_INTERVAL_MS", "3600000"}});
  // The first heartbeat brings version 7 back; the dry-run apply then saves
  // it and confirms with a follow-up.
  server.WaitForRequests(2);
  ASSERT_TRUE(p.WaitForStderr("agent started"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();

  // The mode changed from managed to strict, so the saved rule version was reset to -1 before the
  // first heartbeat, forcing the panel to send the rules again.
  EXPECT_NE(saved_at_first_heartbeat.find("\"rule_version\": -1"), std::string::npos)
      << saved_at_first_heartbeat;
  EXPECT_NE(saved_at_first_heartbeat.find("\"firewall_mode\": \"strict\""), std::string::npos);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  AgentHeartbeatRequest first, follow;
  ASSERT_TRUE(json::Decode(reqs[0].body, first));
  ASSERT_TRUE(json::Decode(reqs[1].body, follow));
  EXPECT_EQ(first.rule_version, -1);
  // The follow-up reports version 7 once the dry-run apply finished.
  EXPECT_EQ(follow.rule_version, 7);
  EXPECT_EQ(follow.firewall_mode, "strict");
  EXPECT_NE(readFile(dir.path() + "/agent.json").find("\"rule_version\": 7"), std::string::npos);
}

// first_version is what the first heartbeat reports: 7 when the flags match the saved config
// (rollback 60, SSH port 22), -1 when a firewall setting differs.
TEST(AgentProgramTest, ChangedFirewallSettingsForceAReapplyOnlyWhenTheyDiffer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t first_version;
  } cases[] = {
      {"same settings", {}, 7},
      {"rollback 90", {"-rollback-seconds", "90"}, -1},
      {"ssh ports", {"-ssh-ports", "22,2222"}, -1},
  };
  for (const auto& c : cases) {
    TestDir dir;
    LoopbackHttpServer server(
        [&](const HttpRequest&) { return jsonReply(heartbeatReply(7, true)); });
    saveRegistered(dir.path(), server.url(), 7);
    std::vector<std::string> argv{kAgent, "-data", dir.path(), "-dry-run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    // Only the first heartbeat matters here.
    server.WaitForRequests(1);
    ASSERT_TRUE(p.WaitForStderr("agent started"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << c.name;
    AgentHeartbeatRequest first;
    ASSERT_TRUE(json::Decode(server.requests().at(0).body, first));
    EXPECT_EQ(first.rule_version, c.first_version) << c.name;
  }
}

}  // namespace
}  // namespace fm
