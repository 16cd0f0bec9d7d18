/*
 * Tests the file helpers. WriteFileAtomic writes to a dot-prefixed temporary file beside the
 * target and renames it into place, MakeDirs creates missing parents, ReadFile reads up to a size
 * bound and ScopedFd owns a descriptor. Each FsTest works in its own fresh temporary directory,
 * which is removed afterwards. Failures are checked by their exact messages, which name the
 * operation and path followed by the system's error text.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fm {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "fm-fs-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and the completed name
    // is what becomes dir_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Permission bits only (07777). It returns 0 when stat fails, which none of the expected modes
  // equals.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Sorted file names in dir_, used to show that no temporary file is left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// umask 077 would strip the group and other bits from 0644 and 0640, so matching modes show that
// the requested mode is applied whatever the umask. The old file starts at 0666, so a mode kept
// from it would show as well.
TEST_F(FsTest, AtomicWriteReplacesContentWithExactModeAndNoTemporaryFile) {
  const std::string file = path("agent.json");
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0666);
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
    ASSERT_TRUE(WriteFileAtomic(file, "new " + std::to_string(mode), mode)) << mode;
    EXPECT_EQ(slurp(file), "new " + std::to_string(mode));
    EXPECT_EQ(modeOf(file), mode) << "umask must not change the mode";
  }
  ::umask(old_umask);
  EXPECT_EQ(entries(), std::vector<std::string>{"agent.json"});
}

// A bare file name has no directory part, so the temporary file must go in the working directory.
// The old working directory is restored before asserting, so a failure does not leave the process
// elsewhere.
TEST_F(FsTest, AtomicWriteOfAFileInTheWorkingDirectory) {
  const std::string cwd = stdfs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto st = WriteFileAtomic("plain.txt", "x", 0600);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(path("plain.txt")), "x");
}

// A write that fails half-way (the file size limit stands in for a full
// disk) keeps the old content and removes the temporary file.
TEST_F(FsTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryFile) {
  const std::string file = path("state.json");
  std::ofstream(file) << "old content";
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going over the size limit makes write fail with EFBIG instead of ending
  // the process. Both the limit and the handler are restored before any assertion.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB against a 4096-byte limit: the write fails part-way, after the temporary file already
  // exists.
  auto st = WriteFileAtomic(file, std::string(64 * 1024, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  // The message names the temporary file, which sits beside the target as a dot-prefixed name with
  // a suffix.
  EXPECT_EQ(text.rfind("write " + dir_ + "/.state.json.tmp-", 0), 0u) << text;
  EXPECT_NE(text.find(": File too large"), std::string::npos) << text;
  EXPECT_EQ(slurp(file), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FsTest, FailedRenameRemovesTheTemporaryFile) {
  // The target is a non-empty directory: the rename must fail.
  stdfs::create_directories(path("agent.json/x"));
  auto st = WriteFileAtomic(path("agent.json"), "data", 0600);
  ASSERT_FALSE(st);
  // A failed rename is reported against the target path, and the temporary file has been removed.
  EXPECT_EQ(st.error().message().rfind("rename " + path("agent.json") + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"agent.json"});
}

TEST_F(FsTest, AtomicWriteIntoAMissingDirectoryIsNotFound) {
  auto st = WriteFileAtomic(path("missing/file"), "data", 0600);
  ASSERT_FALSE(st);
  // The error keeps its NotFound kind and names the directory in which the temporary file was to
  // be made.
  EXPECT_TRUE(st.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(st.error().message(),
            "create temporary file in " + path("missing") + ": No such file or directory");
}

// Every level that is created, intermediate ones included, gets the requested 0700, while an
// existing directory is left as it is. An empty path fails as mkdir does, with "No such file or
// directory".
TEST_F(FsTest, MakeDirs) {
  std::ofstream(path("file")) << "x";
  ASSERT_EQ(::mkdir(path("exists").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string dir;
    std::string error;  // "" when it succeeds
  } cases[] = {
      {"nested", path("a/b/c"), ""},
      {"trailing slash and doubled slash", path("d//e/"), ""},
      {"already there", path("exists"), ""},
      {"a file in the way", path("file"), "mkdir " + path("file") + ": Not a directory"},
      {"under a file", path("file/sub"), "mkdir " + path("file/sub") + ": Not a directory"},
      {"empty", "", "mkdir : No such file or directory"},
  };
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    auto st = MakeDirs(c.dir, 0700);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_TRUE(stdfs::is_directory(c.dir)) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  ::umask(old_umask);
  for (const char* made : {"a", "a/b", "a/b/c", "d", "d/e"}) {
    EXPECT_EQ(modeOf(path(made)), 0700u) << made;
  }
  EXPECT_EQ(modeOf(path("exists")), 0755u) << "an existing directory keeps its mode";
}

// The bound is inclusive: the 10-byte file reads with max 10 and fails with max 9 or 0. Open and
// read failures are worded differently, and only the missing file counts as NotFound.
TEST_F(FsTest, ReadFileIsBounded) {
  std::ofstream(path("ten")) << "0123456789";
  struct Case {
    const char* name;
    std::string file;
    size_t max;
    std::string want;   // the content when it succeeds
    std::string error;  // "" when it succeeds
  } cases[] = {
      {"exactly the bound", path("ten"), 10, "0123456789", ""},
      {"one byte over", path("ten"), 9, "", "read " + path("ten") + ": file too large"},
      {"empty bound", path("ten"), 0, "", "read " + path("ten") + ": file too large"},
      {"missing", path("none"), 10, "", "open " + path("none") + ": No such file or directory"},
      {"a directory", dir_, 10, "", "read " + dir_ + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.file, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(ReadFile(path("none"), 10).error().Is(ErrorKind::NotFound));
  EXPECT_FALSE(ReadFile(path("ten"), 9).error().Is(ErrorKind::NotFound));
}

// Moving a ScopedFd leaves the source invalid and the descriptor open. The new owner closes it at
// scope end, after which fcntl F_GETFD returns -1, while Release hands the descriptor back without
// closing it.
TEST(ScopedFdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  {
    ScopedFd a(fds[0]);
    ScopedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed when its owner went";

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  int kept;
  {
    ScopedFd a(fds[0]);
    kept = a.Release();
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "a released descriptor stays open";
  ::close(kept);
}

}  // namespace
}  // namespace fm
