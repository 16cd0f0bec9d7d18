// A store on a real SQLite file in a fresh temporary directory, driven by a
// fake clock, with helpers to seed nodes and rules through the store's own
// operations and to read back what reached the database file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "panel/store/data.h"
#include "panel/store/nodes.h"
#include "panel/store/persist.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel::testing {

class FleetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fm-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_path_ = dir_ + "/ferrymesh.db";
    auto opened = OpenStore(db_path_, "admin", "correct horse", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    admin_ = Snapshot(*store_).users.begin()->second;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registers a node through a fresh token; returns its id.
  std::string AddNode(const std::string& name = "edge") {
    auto tok = CreateNodeToken(*store_, name, 1);
    EXPECT_TRUE(tok) << tok.error().message();
    AgentRegisterRequest req;
    req.token = tok->plain_token;
    req.name = name;
    auto reg = RegisterNode(*store_, "198.51.100.7", req);
    EXPECT_TRUE(reg) << reg.error().message();
    return reg ? reg->node_id : "";
  }

  static ForwardRule MakeRule(const std::string& node_id, int64_t listen_port = 8080) {
    ForwardRule r;
    r.name = "web";
    r.node_id = node_id;
    r.protocol = "tcp";
    r.listen_port = listen_port;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    return r;
  }

  // Creates a rule through SaveRule; returns the saved rule.
  ForwardRule AddRule(const std::string& node_id, int64_t listen_port = 8080) {
    auto saved = SaveRule(*store_, admin_, MakeRule(node_id, listen_port), "203.0.113.1");
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : ForwardRule{};
  }

  // The document as stored in the database file, read back whole through a
  // separate read-only connection (the export path).
  std::optional<std::string> RowText() const {
    auto text = ExportDocument(db_path_);
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return std::nullopt;
    return *text;
  }

  Data StoredData() const {
    Data d;
    auto text = RowText();
    EXPECT_TRUE(text.has_value());
    if (text) {
      auto st = json::Decode(*text, d);
      EXPECT_TRUE(st) << st.error().message();
    }
    return d;
  }

  // Makes every later commit fail (the connection refuses writes).
  void BreakDatabase() { ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1")); }
  void MendDatabase() { ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=0")); }

  std::string dir_;
  std::string db_path_;
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  User admin_;
};

}  // namespace fm::panel::testing
