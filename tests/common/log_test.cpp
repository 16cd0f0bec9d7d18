/*
 * Tests the logging functions by installing a capturing sink through SetLogSink and checking each
 * emitted line. Each line is a local "YYYY/MM/DD HH:MM:SS" stamp, a space, then the message with
 * one trailing newline. The tests cover printf-style formatting, messages that already end in a
 * newline, long and non-ASCII text, whole lines under concurrent writers, and the fallback to
 * standard error when no sink is set.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/time.h"

namespace fm {
namespace {

// Collects lines while alive; restores standard error afterwards.
class CapturedLog {
 public:
  CapturedLog() {
    // The lambda captures this, so the object must outlive every logging call made while it is
    // installed; the mutex covers sinks invoked from several threads.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Resetting to nullptr sends later lines back to standard error, as the last test relies on.
  ~CapturedLog() { SetLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(Log, LineFormat) {
  CapturedLog cap;
  std::string before = LocalStamp(Now());
  Logf("open store: %s (%d)", "disk full", 28);
  std::string after = LocalStamp(Now());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "open store: disk full (28)");
  std::string stamp = lines[0].substr(0, 19);
  // The stamp is fixed-width, so plain string comparison orders the times; it must fall between
  // the stamps taken before and after the call.
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

TEST(Log, MessagesAsGiven) {
  CapturedLog cap;
  std::string long_text(3000, 'x');
  LogLine("plain");
  LogLine("already ended\n");
  LogLine("");
  Logf("%s", long_text.c_str());
  Logf("%s", "初始管理员");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"plain\n", "already ended\n", "\n", nullptr, "初始管理员\n"};
  for (size_t i = 0; i < 5; ++i) {
    // The stamp takes 19 characters and index 19 is the separating space, so the message starts at
    // 20.
    std::string msg = lines[i].substr(20);
    if (want[i] == nullptr) {
      EXPECT_EQ(msg, long_text + "\n");
    } else {
      EXPECT_EQ(msg, want[i]) << i;
    }
    EXPECT_EQ(lines[i][19], ' ');
  }
}

TEST(Log, ConcurrentLinesStayWhole) {
  CapturedLog cap;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

TEST(Log, WritesToStandardErrorWithoutSink) {
  char path[] = "/tmp/fm_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushing first keeps stderr output already buffered from landing in the temporary file.
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  SetLogSink(nullptr);
  Logf("to stderr %d", 1);
  LogLine("second");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  std::string text = ss.str();
  std::regex two(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} to stderr 1\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n)");
  EXPECT_TRUE(std::regex_match(text, two)) << text;
}

}  // namespace
}  // namespace fm
