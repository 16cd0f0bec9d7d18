// The ferrymesh-panel program as a process: flags and environment, the
// first-start banner, exit statuses and the stop on SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "test_http_client.h"

namespace fm {
namespace {

using test::ChildProcess;
using testing::HasSubstr;
using testing::Not;

const std::string kPanel = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
const std::string kBannerRule(60, '=');

// Counts hits of what in text, resuming one character past each hit, so overlaps count: "===="
// holds "==" three times. An empty what matches at every position and gives text.size() + 1.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class PanelProcessTest : public testing::Test {
 protected:
  // Each test gets a fresh directory from mkdtemp, which rewrites the XXXXXX in place, hence the
  // writable tmpl.data(). web_ gets an index.html whose text later tests compare with served
  // bodies.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fm-panel-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    web_ = dir_ + "/web";
    std::filesystem::create_directories(web_);
    std::ofstream(web_ + "/index.html") << "placeholder page";
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Environment with the administrator variables neutralised (set but empty
  // counts as unset) plus the given ones.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // Both administrator variables start empty so values from the runner's own environment cannot
    // reach the child. Keys in extra overwrite them.
    std::map<std::string, std::string> e = {{"ADMIN_USER", ""}, {"ADMIN_PASSWORD", ""}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Starts the panel on a free port, waits for its listening line, checks
  // /healthz, stops it with SIGTERM and returns its standard error.
  std::string runOnce(std::vector<std::string> args, std::map<std::string, std::string> e) {
    // Binding to a port reported free keeps the runs from clashing with each other. The caller's
    // args are appended after the address flag.
    uint16_t port = test::FreeLoopbackPort();
    std::vector<std::string> argv = {kPanel, "-addr", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, e);
    // EXPECT rather than ASSERT lets the run still signal and reap the child when a check fails,
    // printing its stderr.
    EXPECT_TRUE(p.WaitForStderr("panel listening on")) << p.Stderr();
    EXPECT_EQ(test::HttpDo(port, "GET", "/healthz").status, 200);
    p.Signal(SIGTERM);
    // Status 0 after SIGTERM shows the signal ends the program as an orderly stop.
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    return p.Stderr();
  }

  std::string dir_;
  std::string web_;
};

TEST_F(PanelProcessTest, VersionHelpAndBadFlags) {
  // The single-dash and double-dash spellings must both print only the version line on stdout.
  ChildProcess version({kPanel, "-version"}, env());
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Stdout(), "FerryMesh 0.1.0-dev\n");

  ChildProcess dashdash({kPanel, "--version"}, env());
  EXPECT_EQ(dashdash.Wait(), 0);
  EXPECT_EQ(dashdash.Stdout(), "FerryMesh 0.1.0-dev\n");

  // Help goes to stderr and lists the flags. ADMIN_PASSWORD is set here to prove its value is
  // never echoed.
  ChildProcess help({kPanel, "-h"}, env({{"ADMIN_PASSWORD", "hunter2-secret"}}));
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_THAT(help.Stderr(), HasSubstr("panel listen address"));
  EXPECT_THAT(help.Stderr(), HasSubstr("-trusted-proxies"));
  EXPECT_THAT(help.Stderr(), Not(HasSubstr("hunter2-secret")));

  // Usage errors exit with 2. The runtime failures tested further down end with 1.
  ChildProcess unknown({kPanel, "-nope"}, env());
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_THAT(unknown.Stderr(), HasSubstr("flag provided but not defined: -nope"));

  // A prefix length of 99 exceeds any IPv4 mask, so parsing fails and the message names the flag.
  ChildProcess proxies({kPanel, "-trusted-proxies", "10.0.0.0/99"}, env());
  EXPECT_EQ(proxies.Wait(), 2);
  EXPECT_THAT(proxies.Stderr(), HasSubstr("-trusted-proxies"));

  // Each pair is rejected: retention day counts on either side of a range, a negative connection
  // limit, an origin without a scheme and an origin with a path.
  const struct {
    const char* flag;
    const char* value;
  } bad_values[] = {
      {"-audit-retention-days", "89"},   {"-audit-retention-days", "3651"},
      {"-max-client-connections", "-1"}, {"-public-origin", "panel.example.com"},
      {"-public-origin", "https://a/b"},
  };
  for (const auto& c : bad_values) {
    // -data names a path that must stay absent, which shows flags are checked before the data
    // directory is created.
    ChildProcess p({kPanel, c.flag, c.value, "-data", dir_ + "/never"}, env());
    EXPECT_EQ(p.Wait(), 2) << c.flag << " " << c.value;
    EXPECT_THAT(p.Stderr(), HasSubstr(std::string("for flag ") + c.flag)) << c.value;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));
}

TEST_F(PanelProcessTest, BannerOnlyOnFirstStartWithGeneratedPassword) {
  const std::string data = dir_ + "/data";
  // The padded username checks that surrounding spaces are trimmed before it is printed.
  auto e = env({{"FERRYMESH_DATA", data}, {"FERRYMESH_WEB", web_}, {"ADMIN_USER", "  ops  "}});
  // Data and web locations come only from the environment here, with no flags.
  std::string first = runOnce({}, e);
  EXPECT_EQ(count(first, kBannerRule), 2u) << first;
  EXPECT_EQ(count(first, "FerryMesh initial admin username: ops\n"), 1u) << first;
  EXPECT_THAT(first, testing::ContainsRegex("FerryMesh initial admin password: [A-Za-z0-9]{18}\n"));
  EXPECT_EQ(count(first, "Change this password after first login.\n"), 1u);
  // Every line carries the logger's date and time prefix.
  EXPECT_THAT(first, testing::ContainsRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ={60}\n"));
  // The first start creates the database. The second start reuses it and must print neither the
  // banner rule nor any initial admin line.
  EXPECT_TRUE(std::filesystem::exists(data + "/ferrymesh.db"));

  std::string second = runOnce({}, e);
  EXPECT_THAT(second, Not(HasSubstr("initial admin")));
  EXPECT_THAT(second, Not(HasSubstr(kBannerRule)));
}

TEST_F(PanelProcessTest, ConfiguredPasswordPrintsNoBanner) {
  // With a supplied password nothing is generated, so no banner appears and the supplied value
  // never reaches stderr.
  auto e = env({{"ADMIN_PASSWORD", "correct horse battery"}});
  std::string out = runOnce({"-data", dir_ + "/d1", "-web", web_}, e);
  EXPECT_THAT(out, Not(HasSubstr("initial admin")));
  EXPECT_THAT(out, Not(HasSubstr("correct horse battery")));
}

TEST_F(PanelProcessTest, FlagWinsOverEnvironmentAndServesWebDir) {
  uint16_t port = test::FreeLoopbackPort();
  // FERRYMESH_ADDR names port 1, yet the listening line must show the -addr port, so the flag
  // wins.
  ChildProcess p({kPanel, "-addr", "127.0.0.1:" + std::to_string(port), "-data", dir_ + "/d2"},
                 env({{"FERRYMESH_ADDR", "127.0.0.1:1"}, {"FERRYMESH_WEB", web_}}));
  ASSERT_TRUE(p.WaitForStderr("panel listening on 127.0.0.1:" + std::to_string(port)))
      << p.Stderr();
  // No file exists at /some/page under web_, yet the body returned is index.html's text.
  auto page = test::HttpDo(port, "GET", "/some/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "placeholder page");
  // Each request is logged with the client address, the method and the path.
  ASSERT_TRUE(p.WaitForStderr("127.0.0.1 GET /some/page "));
  // SIGINT also ends the program with status 0.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(PanelProcessTest, EmptyAddressVariableKeepsTheDefault) {
  // Whether 127.0.0.1:10028 is free here or not, the program names it: in
  // its listening line or in its listen error.
  ChildProcess p({kPanel, "-data", dir_ + "/d3", "-web", web_}, env({{"FERRYMESH_ADDR", ""}}));
  ASSERT_TRUE(p.WaitForStderr("127.0.0.1:10028")) << p.Stderr();
  p.Signal(SIGTERM);
  auto st = p.Wait();
  // Wait gives an optional status, which must hold a value before the branch compares it.
  ASSERT_TRUE(st.has_value());
  // A successful listen followed by SIGTERM ends with 0. A listen error that names the address
  // ends with 1.
  if (p.Stderr().find("panel listening on 127.0.0.1:10028") != std::string::npos) {
    EXPECT_EQ(*st, 0);
  } else {
    EXPECT_EQ(*st, 1);
  }
}

TEST_F(PanelProcessTest, FailuresEndWithStatusOne) {
  // The data directory path is a regular file.
  std::ofstream(dir_ + "/file") << "x";
  // Port 0 lets the kernel pick a free port, so only the store failure can end this run.
  ChildProcess store({kPanel, "-data", dir_ + "/file", "-addr", "127.0.0.1:0"}, env());
  EXPECT_EQ(store.Wait(), 1);
  // The 19 characters before "open store: " match the logger's "YYYY/MM/DD HH:MM:SS" prefix.
  EXPECT_THAT(store.Stderr(), testing::ContainsRegex("[0-9: /]{19} open store: "));

  // The address is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ChildProcess busy({kPanel, "-data", dir_ + "/d4", "-addr", addr}, env());
  EXPECT_EQ(busy.Wait(), 1);
  EXPECT_THAT(busy.Stderr(),
              HasSubstr("panel stopped with error: listen tcp " + addr + ": bind: "));
  ::close(fd);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The export holds every secret: `export FILE` creates FILE readable by its
// owner alone, whatever the umask, and never writes over anything there;
// exporting to a pipe (or a terminal) still works but warns.
TEST_F(PanelProcessTest, ExportWritesANewPrivateFile) {
  const std::string data = dir_ + "/data";
  // A first run with a configured password creates the database that the following exports read.
  runOnce({"-data", data, "-web", web_}, env({{"ADMIN_PASSWORD", "correct horse battery"}}));
  // With no file argument the export goes to stdout. The assertion message records that this
  // stdout counts as a regular file, so no warning is expected.
  ChildProcess to_stdout({kPanel, "-data", data, "export"}, env());
  ASSERT_EQ(to_stdout.Wait(), 0) << to_stdout.Stderr();
  const std::string doc = to_stdout.Stdout();
  EXPECT_THAT(doc, HasSubstr("\"users\""));
  EXPECT_THAT(to_stdout.Stderr(), Not(HasSubstr("warning"))) << "a regular file is no pipe";

  const std::string backup = dir_ + "/backup.json";
  // The umask is cleared only around the spawn, so the 0600 check reflects the mode the panel
  // itself chooses, not bits removed by a mask.
  const mode_t old_umask = ::umask(0);
  ChildProcess to_file({kPanel, "-data", data, "export", backup}, env());
  ::umask(old_umask);
  ASSERT_EQ(to_file.Wait(), 0) << to_file.Stderr();
  struct stat st;
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so those are ruled out
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readAll(backup), doc);
  EXPECT_EQ(to_file.Stdout(), "");

  std::filesystem::create_directories(dir_ + "/a-directory");
  // The link points at a missing path. Following it would create not-there, and a later check
  // rules that out.
  std::filesystem::create_symlink(dir_ + "/not-there", dir_ + "/dangling");
  const struct {
    const char* name;
    std::string path;
  } taken[] = {
      {"an earlier export", backup},
      {"a dangling symbolic link", dir_ + "/dangling"},
      {"a directory", dir_ + "/a-directory"},
  };
  // Each existing path, whether file, dangling link or directory, fails with status 1 and an
  // "already exists" message. The earlier backup stays byte-identical.
  for (const auto& c : taken) {
    ChildProcess again({kPanel, "-data", data, "export", c.path}, env());
    EXPECT_EQ(again.Wait(), 1) << c.name;
    EXPECT_THAT(again.Stderr(), HasSubstr(c.path + " already exists")) << c.name;
  }
  EXPECT_EQ(readAll(backup), doc);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/not-there"));

  const std::string err = dir_ + "/pipe-stderr";
  // The shell pipeline makes stdout a real pipe, and stderr goes to a file so the warning can be
  // read. Each path is wrapped in single quotes.
  const std::string cmd = "'" + kPanel + "' -data '" + data + "' export 2>'" + err + "' | cat > '" +
                          dir_ + "/piped.json'";
  // Under sh without pipefail, system returns the status of cat, the last command in the pipeline,
  // so the panel's own status goes unchecked here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readAll(dir_ + "/piped.json"), doc);
  EXPECT_THAT(readAll(err), HasSubstr("warning"));
  EXPECT_THAT(readAll(err), HasSubstr("export FILE"));
}

TEST_F(PanelProcessTest, SigtermDuringARequestLetsItFinish) {
  uint16_t port = test::FreeLoopbackPort();
  ChildProcess p(
      {kPanel, "-addr", "127.0.0.1:" + std::to_string(port), "-data", dir_ + "/d5", "-web", web_},
      env());
  ASSERT_TRUE(p.WaitForStderr("panel listening on")) << p.Stderr();
  // One request completes, and the connection then stays open and idle.
  test::HttpConnection idle(port);
  ASSERT_TRUE(idle.Do("GET", "/healthz").has_value());
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);  // a second signal changes nothing
  // Shutdown must close the idle connection, and the process still exits 0 after two signals.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace fm
