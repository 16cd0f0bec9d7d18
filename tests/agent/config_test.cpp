/*
 * Tests for SaveConfig and LoadConfig, run against a fresh TestDir each. They pin the exact JSON
 * text written to agent.json and check that it loads back. They also check that the token is
 * omitted when empty, and that unknown members and any data_dir in the file are ignored. Further
 * tests cover errors on missing or malformed files, owner-only permissions on created directories
 * and the file, and that no temporary files are left behind whether a save succeeds or fails.
 */
#include "agent/runtime/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/test_dir.h"

namespace fm::agent {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so the comparison with the expected JSON is byte-exact,
// including the absence of a trailing newline.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masking with 07777 drops the file-type bits so the result compares directly with 0700 or 0600;
// if stat fails the zeroed struct yields 0 and the test has already been marked failed.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Config sample(const std::string& dir) {
  Config c;
  c.panel_url = "https://panel.example.com";
  c.node_id = "nod_abcdefghijkl";
  c.node_secret = "s3cr3t<&>";
  c.name = "edge-1";
  c.data_dir = dir;
  c.dry_run = true;
  c.rule_version = -1;
  c.firewall_mode = "strict";
  c.ssh_ports = std::vector<int>{2222, 22};
  c.rollback_seconds = 90;
  return c;
}

TEST(ConfigTest, SavedFileHasTheExactFormAndLoadsBack) {
  TestDir dir;
  Config c = sample(dir.path());
  ASSERT_TRUE(SaveConfig(c));
  // Expected layout: two-space indent, arrays one element per line, no trailing newline, and
  // neither data_dir nor the empty token written.
  EXPECT_EQ(readFile(dir.path() + "/agent.json"),
            "{\n"
            "  \"panel_url\": \"https://panel.example.com\",\n"
            "  \"node_id\": \"nod_abcdefghijkl\",\n"
            "  \"node_secret\": \"s3cr3t\\u003c\\u0026\\u003e\",\n"
            "  \"name\": \"edge-1\",\n"
            "  \"dry_run\": true,\n"
            "  \"rule_version\": -1,\n"
            "  \"firewall_mode\": \"strict\",\n"
            "  \"ssh_ports\": [\n"
            "    2222,\n"
            "    22\n"
            "  ],\n"
            "  \"rollback_seconds\": 90\n"
            "}");
  auto loaded = LoadConfig(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->token, "");
  EXPECT_EQ(loaded->data_dir, dir.path());
  // Comparing the encoded forms checks every serialized field at once instead of field by field.
  EXPECT_EQ(json::Encode(*loaded).value(), json::Encode(c).value());
}

TEST(ConfigTest, TokenIsWrittenOnlyWhileSet) {
  TestDir dir;
  Config c = sample(dir.path());
  c.token = "tok123";
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_NE(readFile(dir.path() + "/agent.json").find("\"token\": \"tok123\""), std::string::npos);
  c.token.clear();
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_EQ(readFile(dir.path() + "/agent.json").find("token"), std::string::npos);
}

TEST(ConfigTest, LoadIgnoresUnknownMembersAndNeverReadsDataDir) {
  TestDir dir;
  // The key RULE_VERSION still fills rule_version (5 below), so member names match regardless of
  // case.
  std::ofstream(dir.path() + "/agent.json")
      << R"({"panel_url":"http://p","data_dir":"/elsewhere","extra":{"x":[1]},"RULE_VERSION":5})";
  auto loaded = LoadConfig(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->panel_url, "http://p");
  EXPECT_EQ(loaded->data_dir, dir.path());
  EXPECT_EQ(loaded->rule_version, 5);
  // An ssh_ports member absent from the file leaves the field null rather than an empty list.
  EXPECT_TRUE(loaded->ssh_ports.IsNull());
}

TEST(ConfigTest, MissingOrMalformedFileIsAnError) {
  TestDir dir;
  EXPECT_FALSE(LoadConfig(dir.path()));
  // Empty text, a truncated object, a wrong member type, trailing content after a value, a
  // top-level array and control bytes must each be rejected.
  for (const char* text : {"", "{", "{\"panel_url\": 5}", "{} {}", "[]", "\x01\x02", "null x"}) {
    std::ofstream(dir.path() + "/agent.json", std::ios::trunc) << text;
    EXPECT_FALSE(LoadConfig(dir.path())) << text;
  }
}

TEST(ConfigTest, SaveCreatesOwnerOnlyDirectoriesAndFile) {
  TestDir dir;
  const std::string nested = dir.path() + "/a/b/agent-data";
  ASSERT_TRUE(SaveConfig(sample(nested)));
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(nested + "/agent.json"), 0600u);
}

TEST(ConfigTest, SaveTightensAnExistingFileAndLeavesNoTemporaryFiles) {
  TestDir dir;
  const std::string file = dir.path() + "/agent.json";
  std::ofstream(file) << "{}";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(SaveConfig(sample(dir.path())));
  EXPECT_EQ(modeOf(file), 0600u);
  int entries = 0;
  // Only agent.json may remain in the directory after the save.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigTest, FailedSaveLeavesNoTemporaryFile) {
  TestDir dir;
  // agent.json is a non-empty directory: the final rename must fail.
  fs::create_directories(dir.path() + "/agent.json/x");
  auto st = SaveConfig(sample(dir.path()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("agent.json"), std::string::npos) << st.error().message();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigTest, DataDirThatIsAFileFailsToSave) {
  TestDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  // A data directory that is a regular file, and one nested under a regular file, both fail.
  EXPECT_FALSE(SaveConfig(sample(dir.path() + "/file")));
  EXPECT_FALSE(SaveConfig(sample(dir.path() + "/file/sub")));
}

}  // namespace
}  // namespace fm::agent
