/*
 * Tests the process runner that starts external programs without a shell, and the nft table
 * helpers built on it. The real PosixProcessRunner runs printf, ls and sh to check several things:
 * which streams are captured, how exit statuses and signals are worded, that the time limit kills
 * the whole process group, and how a missing program is reported. FilterPrograms is then driven
 * through FakeRunner, which records each call's arguments, capture mode and script and answers
 * from canned results. This lets the tests pin the exact error texts, the temporary script file's
 * name, mode, directory and removal, and how "missing table" output is told apart from a real
 * failure.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/nft/process_runner.h"
#include "agent/nft/table_ops.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::Call;
using testing::Exit;
using testing::FakeRunner;
using testing::Ok;
using testing::ReadFile;

// Waits (up to 5 s) until pid no longer exists (killed and reaped by its
// parent, or reparented to init and reaped there).
bool WaitUntilGone(pid_t pid) {
  // 500 tries spaced 10 ms apart give the 5 s bound; the function returns false only after all of
  // them.
  for (int i = 0; i < 500; ++i) {
    // Signal 0 delivers nothing, so kill fails only once the pid can no longer be signalled, for
    // example because it has been reaped.
    if (::kill(pid, 0) != 0) return true;
    // A zombie still answers kill(0); its state letter says it is dead.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')' or spaces, so
    // the last ')' is used; the state letter follows it after one space, hence close + 2.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs writable storage, which data() of
    // a non-const string gives.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fmnfttest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes the directory with everything left in it, so a test's files never outlive
  // it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Counts only the entries directly inside the directory, which lets tests check that temporary
  // script files were removed.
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

  // With only stderr captured, the failing ls yields both its exit status as the error and its
  // complaint as the output.
  auto err = r.Run("ls", {"/nonexistent-fm-dir"}, Capture::Stderr);
  ASSERT_FALSE(err.status);
  EXPECT_EQ(err.status.error().message(), "exit status 2");
  EXPECT_NE(err.output.find("No such file or directory"), std::string::npos);

  // The same failure with stdout captured collects nothing, since ls wrote its complaint to
  // stderr.
  auto none = r.Run("ls", {"/nonexistent-fm-dir"}, Capture::Stdout);
  EXPECT_EQ(none.output, "");

  // Combined merges both streams into one output, here in the order they were written, and the
  // nonzero exit still fails the run.
  auto both = r.Run("sh", {"-c", "echo out; echo err >&2; exit 3"}, Capture::Combined);
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_EQ(both.status.error().message(), "exit status 3");

  // The shell sends itself SIGKILL, which is reported as a signal rather than as an exit status.
  auto sig = r.Run("sh", {"-c", "kill -9 $$"}, Capture::None);
  EXPECT_EQ(sig.status.error().message(), "signal: killed");
}

// A hung tool, and anything it started, is killed at the time limit: the run
// fails naming the program and the limit, whatever the tool does with its
// output and signals.
TEST(PosixProcessRunner, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const std::string pidfile = dir.path() + "/grandchild";
  // Each case outlives the limit in its own way: doing nothing, ignoring SIGTERM while its
  // background child keeps output open, or exiting at once while the child inherits the pipe. The
  // last two write the child's pid to pidfile.
  struct Case {
    const char* name;
    std::string script;
    Capture capture;
  } cases[] = {
      {"silent sleeper", "sleep 30", Capture::None},
      {"ignores TERM, keeps output open",
       "trap '' TERM; echo partial; sleep 30 & echo $! > " + pidfile + "; wait", Capture::Stderr},
      {"exits, child keeps the pipe", "sleep 30 & echo $! > " + pidfile + "; echo out; exit 0",
       Capture::Stdout},
  };
  for (const auto& c : cases) {
    // Removing the pidfile first keeps a previous case's pid from being checked again.
    std::filesystem::remove(pidfile);
    PosixProcessRunner r(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto out = r.Run("sh", {"-c", c.script}, c.capture);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_EQ(out.status.error().message(), "sh did not finish within 300ms; killed") << c.name;
    // Far below the 30 s sleep: the run returned near the limit instead of waiting for the sleep
    // or for the pipe to close.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    // The silent-sleeper case writes no pidfile, so only the cases with a background child check
    // that it died.
    if (std::filesystem::exists(pidfile)) {
      pid_t grandchild = std::stoi(ReadFile(pidfile));
      EXPECT_TRUE(WaitUntilGone(grandchild)) << c.name << ": the group was killed";
    }
  }
  // Whole seconds carry no fraction, while 1500 ms becomes 1.5s.
  EXPECT_EQ(formatTimeLimit(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(formatTimeLimit(std::chrono::milliseconds(1500)), "1.5s");

  // A quick program is untouched by the limit.
  PosixProcessRunner r(std::chrono::seconds(5));
  auto ok = r.Run("sh", {"-c", "echo fine"}, Capture::Stdout);
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "fine\n");
}

// The limit reaches the table operations' error texts.
TEST(PosixProcessRunner, TimeLimitInRunnerTexts) {
  // A fake nft that only sleeps is put first on PATH, so every nft call from FilterPrograms hits
  // the 200 ms limit.
  TempDir bin;
  const std::string fake = bin.path() + "/nft";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  ::chmod(fake.c_str(), 0755);
  // PATH is saved and restored after both calls so later tests see the original lookup; an unset
  // PATH comes back as an empty one.
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  PosixProcessRunner r(std::chrono::milliseconds(200));
  FilterPrograms p(r);
  Status s = p.runProgram("nft", {"list", "tables"});
  Status f = p.runNFTFile("-c", "table ip x {}\n");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(s);
  // runProgram's message is the command line, "failed: ", the runner's error, then ": " and the
  // captured output, which is empty here.
  EXPECT_EQ(s.error().message(),
            "nft list tables failed: nft did not finish within 200ms; killed: ");
  ASSERT_FALSE(f);
  // runNFTFile's message starts directly with the runner's error, without the command line.
  EXPECT_EQ(f.error().message(), "nft did not finish within 200ms; killed: ");
}

TEST(PosixProcessRunner, MissingProgram) {
  PosixProcessRunner r;
  // A program not on PATH fails before anything runs; LookPath also returns nothing for it but an
  // absolute path for sh.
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
  // Only calls matching "nft delete" fail; the list call below gets the fake's default success.
  fake.On("nft delete", Exit(1, "  Error: Could not process rule: No such file or directory\n"));
  FilterPrograms p(fake);
  EXPECT_TRUE(p.runProgram("nft", {"list", "tables"}));
  auto s = p.runProgram("nft", {"delete", "table", "ip", "x"});
  ASSERT_FALSE(s);
  // Leading spaces and the trailing newline of the tool's output are trimmed before it is
  // appended.
  EXPECT_EQ(s.error().message(),
            "nft delete table ip x failed: exit status 1: Error: Could not process rule: No such "
            "file or directory");
  // runProgram collects only stderr.
  EXPECT_EQ(fake.Calls()[1].capture, Capture::Stderr);
}

TEST(RunNFTFile, ArgumentsAndCleanupOnEveryPath) {
  TempDir dir;
  FakeRunner fake;
  std::vector<std::string> modes;
  // While nft "runs", the handler checks the script file: it exists with mode 0600, is named
  // ferrymesh-*.nft and lies in the directory given to FilterPrograms. It passes -c runs and fails
  // every other run with a syntax error.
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
  // Three arguments: the mode, -f and the script file's path.
  EXPECT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0], "-c");
  EXPECT_EQ(calls[0].args[1], "-f");
  EXPECT_EQ(calls[0].script, "table ip t {}\n");
  // The script file is gone after a successful run.
  EXPECT_EQ(dir.Count(), 0u);

  // An empty mode is left out of the arguments, and the failure message is the exit status plus
  // the output trimmed of its blank lines.
  auto s = p.runNFTFile("", "bad");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1: Error: syntax error");
  EXPECT_EQ(fake.Calls()[1].args.size(), 2u);  // no empty mode argument
  // The script file is also removed after a failed run.
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(RunNFTFile, UnwritableTempDir) {
  FakeRunner fake;
  // The directory does not exist, so no script file can be made; the error names the pattern it
  // tried, and nft is never run.
  FilterPrograms p(fake, "/nonexistent-fm-dir");
  auto s = p.runNFTFile("-c", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("/nonexistent-fm-dir/ferrymesh-*.nft"), std::string::npos);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(TableOps, EnsureTable) {
  FakeRunner fake;
  FilterPrograms p(fake);
  // The fake succeeds by default, so the list finds the table and no add follows; the existence
  // check captures no output.
  EXPECT_TRUE(p.ensureNFTTable("ip", "ferrymesh"));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list table ip ferrymesh"}));
  EXPECT_EQ(fake.Calls()[0].capture, Capture::None);

  fake.ClearCalls();
  // A failing list leads to an add; when the add fails too, only its bare exit status is returned,
  // with no output and no command prefix.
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

  // The snapshot captures combined output: a present table yields its ruleset, "No such file or
  // directory" output yields exists false with an empty ruleset, and any other failure is an error
  // in runProgram's format.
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
  // A delete succeeds when nft succeeds or when its output says the table is missing; any other
  // failure is returned.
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
  // As these cases show, either phrase matches regardless of letter case or object kind, and empty
  // output never counts as missing.
  for (const auto& c : cases) EXPECT_EQ(isMissingNFTTableOutput(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fm::nft
