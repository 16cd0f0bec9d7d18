// A real ferrymesh-panel and ferrymesh-agent in the lab's node namespace:
// rules are seeded into the panel's database while it is stopped, and the
// tests read back the stored document and the diagnosis built from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_dir.h"
#include "child_process.h"
#include "common/json.h"
#include "common/records.h"
#include "netns/nft_lab.h"
#include "panel/diag/report.h"
#include "panel/store/data.h"
#include "panel/store/persist.h"

namespace fm::test {

using namespace std::chrono_literals;
using fm::nft::lab::Lab;

// Directory of the built programs; seed, startPanel and startAgent all launch binaries from it.
inline const std::string kBin = FM_BINARY_DIR;

// Polls pred every 100 ms until it holds or the limit (60 s by default) passes, then checks once
// more, so a condition that turns true right at the deadline still counts.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Strips only trailing newlines and spaces, e.g. "abc \n" becomes "abc"; leading whitespace stays.
inline std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PanelAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before the lab exists, so TearDown then finds no child processes to stop.
    FM_SKIP_WITHOUT_LAB();
    lab_ = std::make_unique<Lab>();
    std::filesystem::create_directories(dir_.path() + "/web");
    std::filesystem::create_directories(dir_.path() + "/panel");
  }
  void TearDown() override {
    // The agent is stopped before the panel it reports to; exit codes are not checked here, unlike
    // in stopPanel.
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait();
    }
    if (panel_) {
      panel_->Signal(SIGTERM);
      panel_->Wait();
    }
  }

  // Lies inside the directory passed to the panel as -data, so seed writes the same database the
  // panel opens.
  std::string dbPath() const { return dir_.path() + "/panel/ferrymesh.db"; }

  std::string seed(std::vector<std::string> args) {
    // The seeding tool takes the database path first, then args; its exit code must be 0, and its
    // trimmed stdout (a token or a rule id) is returned.
    args.insert(args.begin(), {kBin + "/fm_store_seed", dbPath()});
    ChildProcess p(args);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    return TrimLineEnd(p.Stdout());
  }
  void startPanel() {
    // Port 10028 is fixed because startAgent points the agent at that address; the call waits
    // until stderr shows the listening line.
    panel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-panel",
                                 "-addr", "127.0.0.1:10028", "-data", dir_.path() + "/panel",
                                 "-web", dir_.path() + "/web"},
        std::map<std::string, std::string>{{"FERRYMESH_HEARTBEAT_BURST", "100000"}});
    ASSERT_TRUE(panel_->WaitForStderr("panel listening on")) << panel_->Stderr();
  }
  void stopPanel() {
    panel_->Signal(SIGTERM);
    // Expects a clean exit; resetting panel_ keeps TearDown from signalling it again.
    EXPECT_EQ(panel_->Wait(), 0) << panel_->Stderr();
    panel_.reset();
  }
  // Registers an agent in the node namespace with fast heartbeats and
  // returns its node id.
  std::string startAgent() {
    // The token is seeded before the panel starts, so the panel reads it from its database.
    const std::string token = seed({"token"});
    startPanel();
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-agent",
                                 "-panel", "http://127.0.0.1:10028", "-data",
                                 dir_.path() + "/agent", "-token", token},
        std::map<std::string, std::string>{{"FERRYMESH_HEARTBEAT_INTERVAL_MS", "300"}});
    EXPECT_TRUE(agent_->WaitForStderr("agent started")) << agent_->Stderr();
    const std::string err = agent_->Stderr();
    const std::string mark = "node registered: ";
    // The node id is the text after the mark up to the end of that stderr line.
    size_t at = err.find(mark) + mark.size();
    return err.substr(at, err.find('\n', at) - at);
  }

  panel::Data document() {
    panel::Data data;
    // Exports the stored database as JSON text and decodes it; on failure the test is marked
    // failed and the returned Data may be empty.
    auto text = panel::ExportDocument(dbPath());
    EXPECT_TRUE(text) << text.error().message();
    if (text) EXPECT_TRUE(json::Decode(*text, data));
    return data;
  }
  // The panel's diagnosis of the stored document, as its API builds it
  // (every node online: the agent is beating).
  panel::DiagnosisReport diagnosis() {
    panel::Data doc = document();
    panel::DiagnosisInputs in;
    for (auto& [id, n] : doc.nodes) {
      n.status = "online";
      in.nodes.push_back(n);
    }
    for (auto& [id, r] : doc.rules) in.rules.push_back(r);
    for (auto& [id, c] : doc.counters) in.counters.push_back(c);
    for (auto& [id, r] : doc.rule_reports) in.reports.push_back(r);
    // The report is built as of the current wall-clock time.
    return panel::BuildDiagnosisReport(std::move(in), Time::FromUnix(std::time(nullptr)));
  }
  // The node's agent findings with the code (rule_id "" for node-wide).
  std::vector<Finding> agentFindings(const std::string& node_id, const std::string& code) {
    std::vector<Finding> out;
    auto doc = document();
    auto it = doc.nodes.find(node_id);
    // An unknown node yields an empty list.
    if (it == doc.nodes.end()) return out;
    for (const auto& f : it->second.last_diagnostics) {
      if (f.code == code) out.push_back(f);
    }
    return out;
  }
  // The pointer refers into rep and is valid only while rep lives; nullptr when no rule has that
  // id.
  const panel::RuleDiagnosis* ruleIn(const panel::DiagnosisReport& rep, const std::string& id) {
    for (const auto& r : rep.rules) {
      if (r.rule_id == id) return &r;
    }
    return nullptr;
  }

  // Holds the web, panel and agent data directories for one test.
  TestDir dir_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<ChildProcess> panel_;
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace fm::test
