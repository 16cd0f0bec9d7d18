// Alerting in the ferrymesh-panel program: the webhook settings saved over
// HTTP are loaded again at the next start, and the test message then reaches
// a local receiver, signed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../panel/alert_receiver.h"
#include "child_process.h"
#include "common/crypto.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

using test::ChildProcess;

// Path of the built panel program under the build directory.
const std::string kPanel = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
const std::string kPassword = "alerts-program-password-1";
// Webhook secret; the test checks it never appears in the settings reply or in the panel's stderr.
constexpr std::string_view kHookSecret = "program-hook-secret";

// Each test gets a fresh temp directory holding a placeholder web root; the panel keeps its data
// in dir_/data across Stop and Start.
class AlertsProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fm-alerts-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/web");
    std::ofstream(dir_ + "/web/index.html") << "placeholder";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the panel on the test's data directory and signs in.
  void Start() {
    // A new loopback port and a new process on each Start; the same data directory carries the
    // settings over.
    port_ = test::FreeLoopbackPort();
    panel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPanel, "-addr", "127.0.0.1:" + std::to_string(port_), "-data",
                                 dir_ + "/data", "-web", dir_ + "/web", "-admin-password",
                                 kPassword},
        std::map<std::string, std::string>{{"ADMIN_USER", "admin"},
                                           {"FERRYMESH_ALERTS_ALLOW_LOCAL", "1"}});
    ASSERT_TRUE(panel_->WaitForStderr("panel listening on", std::chrono::seconds(60)))
        << panel_->Stderr();
    auto r = test::HttpDo(port_, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                          R"({"username":"admin","password":")" + kPassword + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string sc = r.Header("Set-Cookie");
    // Keeps only the name=value part of Set-Cookie, before the first ';'.
    cookie_ = sc.substr(0, sc.find(';'));
  }
  void Stop() {
    panel_->Signal(SIGTERM);
    // SIGTERM must end the panel with status 0.
    EXPECT_EQ(panel_->Wait(), 0) << panel_->Stderr();
  }
  test::HttpResponse Call(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    return test::HttpDo(port_, method, path,
                        {{"Cookie", cookie_}, {"Content-Type", "application/json"}}, body);
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::unique_ptr<ChildProcess> panel_;
};

TEST_F(AlertsProgramTest, SettingsSurviveARestartAndTheTestMessageArrivesSigned) {
  AlertReceiver receiver;
  Start();
  // Saves webhook settings pointing at the local receiver, with the secret.
  auto put = Call("PUT", "/api/settings/alerts",
                  R"({"webhook_enabled":true,"webhook_url":")" + receiver.URL() +
                      R"(","webhook_secret":")" + std::string(kHookSecret) + "\"}");
  ASSERT_EQ(put.status, 200) << put.body;
  Stop();

  // Second process on the same data directory: the settings must have been persisted by the first.
  Start();
  auto got = Call("GET", "/api/settings/alerts");
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(R"("webhook_secret_set":true)"), std::string::npos) << got.body;
  // The reply reports that a secret is set but never includes it.
  EXPECT_EQ(got.body.find(kHookSecret), std::string::npos) << got.body;

  auto sent = Call("POST", "/api/settings/alerts/test");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find(R"("ok":true)"), std::string::npos) << sent.body;
  // Counted right after the test call returns, with no wait, so the delivery has finished by the
  // time the panel replies.
  ASSERT_EQ(receiver.Count(), 1u);
  const auto hit = receiver.Hits()[0];
  EXPECT_EQ(hit.event, "test");
  // The signature header is "sha256=" plus the hex HMAC-SHA256 of the exact body received, keyed
  // with the secret.
  EXPECT_EQ(hit.signature, "sha256=" + HMACSHA256Hex(kHookSecret, hit.body));
  Stop();
  // Checked over the whole stderr of the second run, after it stopped.
  EXPECT_EQ(panel_->Stderr().find(kHookSecret), std::string::npos) << "never logged";
}

}  // namespace
}  // namespace fm::panel
