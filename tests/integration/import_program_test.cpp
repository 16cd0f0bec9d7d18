// `ferrymesh-panel import` as the packaged panel's README runs it: as root,
// into the data directory the service user owns. The service must be able to
// open what the import created.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "panel/store/store.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

// A user and group id with no account behind them: the service user here.
constexpr uid_t kServiceUid = 64123;
constexpr gid_t kServiceGid = 64124;

class ImportProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the import runs as root";
    char tmpl[] = "/tmp/fm-import-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Others may pass through (not list) so that the service user reaches
    // its own directory inside.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);

    // A document exported from a real panel database.
    const std::string source = dir_ + "/source";
    std::filesystem::create_directory(source);
    {
      auto opened = OpenStore(source + "/ferrymesh.db", "admin", "correct horse battery");
      ASSERT_TRUE(opened) << opened.error().message();
    }
    test::ChildProcess exp({panel_, "-data", source, "export"});
    ASSERT_EQ(exp.Wait(), 0) << exp.Stderr();
    backup_ = dir_ + "/backup.json";
    std::ofstream(backup_) << exp.Stdout();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A data directory owned by uid:gid, mode 0700, as the package makes it.
  std::string dataDir(const std::string& name, uid_t uid, gid_t gid) {
    std::string d = dir_ + "/" + name;
    std::filesystem::create_directory(d);
    EXPECT_EQ(::chown(d.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(d.c_str(), 0700), 0);
    return d;
  }

  const std::string panel_ = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
  std::string dir_;
  std::string backup_;
};

TEST_F(ImportProgram, AsRootGivesTheNewFilesToTheDirectoryOwner) {
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"service-owned", kServiceUid, kServiceGid},
      {"root-owned", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string data = dataDir(c.name, c.uid, c.gid);
    test::ChildProcess imp({panel_, "-data", data, "import", backup_});
    ASSERT_EQ(imp.Wait(), 0) << c.name << imp.Stderr();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      struct stat st;
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uid) << c.name << ": " << entry.path();
      EXPECT_EQ(st.st_gid, c.gid) << c.name << ": " << entry.path();
      EXPECT_EQ(st.st_mode & 0077, 0u) << c.name << ": " << entry.path();
      ++files;
    }
    EXPECT_GE(files, 1u) << c.name;
  }
}

// The proof that matters: the panel, run as the service user the way the
// unit runs it, opens the imported database and serves.
TEST_F(ImportProgram, TheServiceUserCanRunThePanelOnTheImport) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) missing";
  const std::string data = dataDir("service", kServiceUid, kServiceGid);
  test::ChildProcess imp({panel_, "-data", data, "import", backup_});
  ASSERT_EQ(imp.Wait(), 0) << imp.Stderr();

  const uint16_t port = test::FreeLoopbackPort();
  test::ChildProcess served({"/usr/bin/setpriv", "--reuid=" + std::to_string(kServiceUid),
                             "--regid=" + std::to_string(kServiceGid), "--clear-groups", panel_,
                             "-addr", "127.0.0.1:" + std::to_string(port), "-data", data, "-web",
                             data});
  ASSERT_TRUE(served.WaitForStderr("panel listening on")) << served.Stderr();
  EXPECT_EQ(test::HttpDo(port, "GET", "/healthz").status, 200);
  served.Signal(SIGTERM);
  EXPECT_EQ(served.Wait(), 0) << served.Stderr();
}

}  // namespace
}  // namespace fm::panel
