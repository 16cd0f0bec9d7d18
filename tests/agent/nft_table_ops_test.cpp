#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agent/nft/process_runner.h"
#include "agent/nft/table_ops.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::Call;
using testing::Exit;
using testing::FakeRunner;
using testing::Ok;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fmnfttest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  size_t Count() const {
    return std::distance(std::filesystem::directory_iterator(path_),
                         std::filesystem::directory_iterator());
  }

 private:
  std::string path_;
};

TEST(PosixProcessRunner, CapturesTheChosenStreams) {
  PosixProcessRunner r;
  // Arguments reach the program verbatim: no shell sees them.
  auto out = r.Run("printf", {"%s|%s", "a;b $(id) `x`", "\"q\"\n"}, Capture::Stdout);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output, "a;b $(id) `x`|\"q\"\n");

  auto err = r.Run("ls", {"/nonexistent-fm-dir"}, Capture::Stderr);
  ASSERT_FALSE(err.status);
  EXPECT_EQ(err.status.error().message(), "exit status 2");
  EXPECT_NE(err.output.find("No such file or directory"), std::string::npos);

  auto none = r.Run("ls", {"/nonexistent-fm-dir"}, Capture::Stdout);
  EXPECT_EQ(none.output, "");

  auto both = r.Run("sh", {"-c", "echo out; echo err >&2; exit 3"}, Capture::Combined);
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_EQ(both.status.error().message(), "exit status 3");

  auto sig = r.Run("sh", {"-c", "kill -9 $$"}, Capture::None);
  EXPECT_EQ(sig.status.error().message(), "signal: killed");
}

TEST(PosixProcessRunner, MissingProgram) {
  PosixProcessRunner r;
  auto res = r.Run("fm-no-such-program", {}, Capture::Stderr);
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().message(),
            "exec: \"fm-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(r.LookPath("fm-no-such-program"));
  auto sh = r.LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
}

TEST(RunProgram, FailureFormat) {
  FakeRunner fake;
  fake.On("nft delete", Exit(1, "  Error: Could not process rule: No such file or directory\n"));
  FilterPrograms p(fake);
  EXPECT_TRUE(p.runProgram("nft", {"list", "tables"}));
  auto s = p.runProgram("nft", {"delete", "table", "ip", "x"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nft delete table ip x failed: exit status 1: Error: Could not process rule: No such "
            "file or directory");
  EXPECT_EQ(fake.Calls()[1].capture, Capture::Stderr);
}

TEST(RunNFTFile, ArgumentsAndCleanupOnEveryPath) {
  TempDir dir;
  FakeRunner fake;
  std::vector<std::string> modes;
  fake.On("nft", [&](const Call& c) {
    struct stat st {};
    EXPECT_EQ(stat(c.args.back().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto name = std::filesystem::path(c.args.back()).filename().string();
    EXPECT_TRUE(name.starts_with("ferrymesh-") && name.ends_with(".nft")) << name;
    EXPECT_EQ(std::filesystem::path(c.args.back()).parent_path().string(), dir.path());
    return c.args[0] == "-c" ? Ok() : Exit(1, "\nError: syntax error\n\n");
  });
  FilterPrograms p(fake, dir.path());

  EXPECT_TRUE(p.runNFTFile("-c", "table ip t {}\n"));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0], "-c");
  EXPECT_EQ(calls[0].args[1], "-f");
  EXPECT_EQ(calls[0].script, "table ip t {}\n");
  EXPECT_EQ(dir.Count(), 0u);

  auto s = p.runNFTFile("", "bad");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1: Error: syntax error");
  EXPECT_EQ(fake.Calls()[1].args.size(), 2u);  // no empty mode argument
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(RunNFTFile, UnwritableTempDir) {
  FakeRunner fake;
  FilterPrograms p(fake, "/nonexistent-fm-dir");
  auto s = p.runNFTFile("-c", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("/nonexistent-fm-dir/ferrymesh-*.nft"), std::string::npos);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(TableOps, EnsureTable) {
  FakeRunner fake;
  FilterPrograms p(fake);
  EXPECT_TRUE(p.ensureNFTTable("ip", "ferrymesh"));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list table ip ferrymesh"}));
  EXPECT_EQ(fake.Calls()[0].capture, Capture::None);

  fake.ClearCalls();
  fake.On("nft list table", Exit(1, "Error: No such file or directory"));
  fake.On("nft add table", Exit(1, "Error: Operation not permitted"));
  auto s = p.ensureNFTTable("ip", "ferrymesh");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1");  // the add's error, no output
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list table ip ferrymesh",
                                                    "nft add table ip ferrymesh"}));
}

TEST(TableOps, Snapshot) {
  FakeRunner fake;
  FilterPrograms p(fake);
  fake.On("nft list table inet present", Ok("table inet present {\n}\n"));
  fake.On("nft list table inet missing",
          Exit(1,
               "Error: Could not process rule: No such file or directory\nlist table inet "
               "missing\n"));
  fake.On("nft list table inet broken", Exit(1, " Error: Operation not permitted \n"));

  auto present = p.snapshotNFTTable("inet", "present");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->exists);
  EXPECT_EQ(present->ruleset, "table inet present {\n}\n");
  EXPECT_EQ(fake.Calls()[0].capture, Capture::Combined);

  auto missing = p.snapshotNFTTable("inet", "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->ruleset, "");

  auto broken = p.snapshotNFTTable("inet", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "nft list table inet broken failed: exit status 1: Error: Operation not permitted");
}

TEST(TableOps, DeleteIfExists) {
  FakeRunner fake;
  FilterPrograms p(fake);
  fake.On("nft delete table inet missing", Exit(1, "Error: No such file or directory"));
  fake.On("nft delete table inet busy", Exit(1, "Error: Device or resource busy"));
  EXPECT_TRUE(p.deleteNFTTableIfExists("inet", "present"));
  EXPECT_TRUE(p.deleteNFTTableIfExists("inet", "missing"));
  auto s = p.deleteNFTTableIfExists("inet", "busy");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nft delete table inet busy failed: exit status 1: Error: Device or resource busy");
}

TEST(IsMissingNFTTableOutput, Cases) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Error: No such file or directory", true},
      {"TABLE DOES NOT EXIST", true},
      {"chain does not exist", true},
      {"Error: Operation not permitted", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMissingNFTTableOutput(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fm::nft
