/*
 * Implements the super-administrator alert settings endpoints over an AlertService: reading the
 * stored settings masked, saving a merged update, and sending a test message. Saving reads the
 * stored settings, merges the update under the dispatcher's rule on local destinations, writes the
 * encoding through PutSetting with an audit summary of changed field names, then hands the merged
 * settings to the dispatcher so sending uses them at once. The test endpoint admits one run at a
 * time through a shared atomic flag, and a TestSlot clears that flag whether the offloaded job ran
 * or was dropped.
 */
#include "panel/http/alerts_api.h"

#include "panel/alerts/service.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/settings.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// One channel's delivery outcome as the test reply lists it, copied field by field from the
// dispatcher's result.
struct TestResult {
  std::string channel;
  std::string error;
  bool ok = false;
  int64_t status = 0;
};

}  // namespace
}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::TestResult> {
  using T = panel::TestResult;
  static constexpr auto fields =
      std::make_tuple(JsonField("channel", &T::channel), JsonField("error", &T::error),
                      JsonField("ok", &T::ok), JsonField("status", &T::status));
};
}  // namespace fm

namespace fm::panel {
namespace {

// The one test message being sent; frees the flag once.
class TestSlot {
 public:
  explicit TestSlot(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // Destruction frees too, so a job destroyed without running still clears the flag.
  ~TestSlot() { Free(); }
  TestSlot(const TestSlot&) = delete;
  TestSlot& operator=(const TestSlot&) = delete;
  // freed_ makes Free idempotent: the explicit call after sending and the destructor's call clear
  // the flag only once, so a newer test that has set it again is not undone by the old slot's
  // destructor.
  void Free() {
    if (!freed_.exchange(true)) flag_->store(false);
  }

 private:
  // Shared with AlertsAPI::testing_ so the flag stays valid while the offloaded job holds the
  // slot.
  std::shared_ptr<std::atomic<bool>> flag_;
  std::atomic<bool> freed_{false};
};

bool isSuperAdmin(const User& u) { return u.role == kRoleSuperAdmin; }

alerts::AlertSettings storedSettings(Store& s) {
  auto text = Setting(s, std::string(alerts::kSettingsKey));
  // No stored value gives default-constructed settings rather than an error.
  return text ? alerts::DecodeSettings(*text) : alerts::AlertSettings{};
}

// What changed, for the audit event: names of fields, never their values.
std::string changeSummary(const alerts::AlertSettings& a, const alerts::AlertSettings& b) {
  std::string out;
  auto note = [&](bool changed, const char* name) {
    if (!changed) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  // Fields are compared pair by pair; e.g. a changed URL and secret give "alert settings changed:
  // webhook_url, webhook_secret".
  note(a.webhook_enabled != b.webhook_enabled, "webhook_enabled");
  note(a.webhook_url != b.webhook_url, "webhook_url");
  note(a.webhook_secret != b.webhook_secret, "webhook_secret");
  note(a.telegram_enabled != b.telegram_enabled, "telegram_enabled");
  note(a.telegram_bot_token != b.telegram_bot_token, "telegram_bot_token");
  note(a.telegram_chat_id != b.telegram_chat_id, "telegram_chat_id");
  note(a.telegram_api_base != b.telegram_api_base, "telegram_api_base");
  // A save that changes nothing still goes through and is summarised as such.
  return out.empty() ? "alert settings saved, nothing changed" : "alert settings changed: " + out;
}

}  // namespace

Response AlertsAPI::settings(const Call& c) {
  if (!isSuperAdmin(c.user())) return errorReply(HttpStatus::kForbidden, "permission denied");
  Store& store = service_.store();
  // Secrets pass through alerts::Mask before they leave the server.
  return ReplyObject().Add("item", alerts::Mask(storedSettings(store))).Done();
}

Response AlertsAPI::saveSettings(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  if (!isSuperAdmin(u)) return errorReply(HttpStatus::kForbidden, "permission denied");
  Store& store = service_.store();
  auto update = decodeJSON<alerts::AlertSettingsUpdate>(r);
  if (!update) return invalidJSON();
  const alerts::AlertSettings before = storedSettings(store);
  // Merge also validates; its error message becomes the 400 text unchanged.
  auto merged = alerts::Merge(before, *update, service_.dispatcher().AllowsLocalDestinations());
  if (!merged) return errorReply(HttpStatus::kBadRequest, merged.error().message());
  if (auto st =
          PutSetting(store, u, std::string(alerts::kSettingsKey), alerts::EncodeSettings(*merged),
                     realIP(r), "settings.alerts", changeSummary(before, *merged));
      !st) {
    return storeErrorReply(st.error());
  }
  // The dispatcher is updated only after the store write succeeded, so a failed save leaves
  // sending on the old settings.
  service_.dispatcher().SetSettings(*merged);
  return ReplyObject().Add("item", alerts::Mask(*merged)).Done();
}

Response AlertsAPI::test(const Call& c) {
  if (!isSuperAdmin(c.user())) return errorReply(HttpStatus::kForbidden, "permission denied");
  // Checked against the dispatcher's live settings, which saveSettings keeps in step with the
  // store.
  if (!service_.dispatcher().Settings().anyEnabled()) {
    return errorReply(HttpStatus::kBadRequest, "未启用任何告警通道 (no alert channel is enabled)");
  }
  // exchange sets the flag and returns its old value, so only a caller that found it false goes
  // on; the rest get 409 until the slot frees it.
  if (testing_->exchange(true)) {
    return errorReply(HttpStatus::kConflict,
                      "测试消息正在发送，请稍候 (a test message is already being sent)");
  }
  // Freed when the sending is done, before the reply goes out, or when the
  // pool dropped the work unrun.
  auto slot = std::make_shared<TestSlot>(testing_);
  // The job takes service_ by reference and the slot by shared pointer; if the pool never runs the
  // job, the slot's destructor frees the flag.
  return offload([&service = service_, slot] {
    auto results = service.dispatcher().SendNow(alerts::TestAlert(service.clock().Now()));
    slot->Free();
    std::vector<TestResult> items;
    bool all_ok = true;
    for (const auto& r : results) {
      items.push_back(TestResult{r.channel, r.error, r.ok, r.status});
      // all_ok is true only when every channel succeeded; with no results at all it stays true.
      all_ok = all_ok && r.ok;
    }
    return ReplyObject().Add("ok", all_ok).Add("results", items).Done();
  });
}

}  // namespace fm::panel
