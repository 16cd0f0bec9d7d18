// Alert channel settings: a generic webhook and a Telegram bot. Stored as
// one JSON text in the document's settings map; the secrets (webhook secret,
// bot token) are kept there in clear because deliveries need them, and are
// never handed to clients or written to logs.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace fm::panel::alerts {

inline constexpr std::string_view kSettingsKey = "alerts";
inline constexpr std::string_view kDefaultTelegramAPI = "https://api.telegram.org";
// What a client sees in place of a stored secret.
inline constexpr std::string_view kSecretMask = "******";

struct AlertSettings {
  bool webhook_enabled = false;
  std::string webhook_url;
  std::string webhook_secret;
  bool telegram_enabled = false;
  std::string telegram_bot_token;
  std::string telegram_chat_id;
  std::string telegram_api_base;  // empty: kDefaultTelegramAPI

  std::string telegramBase() const;
  bool anyEnabled() const { return webhook_enabled || telegram_enabled; }
};

// A PUT body. Secrets: absent or empty or the mask keeps the stored one; the
// clear flags remove it. A secret is kept only for the destination it was
// given for: a changed webhook_url (or Telegram API base) needs its secret
// sent again.
struct AlertSettingsUpdate {
  bool webhook_enabled = false;
  std::string webhook_url;
  std::string webhook_secret;
  bool clear_webhook_secret = false;
  bool telegram_enabled = false;
  std::string telegram_bot_token;
  bool clear_telegram_bot_token = false;
  std::string telegram_chat_id;
  std::string telegram_api_base;
};

// The settings as clients see them: secrets replaced by the mask (or "" when
// none is stored) plus flags saying whether one is stored.
struct MaskedAlertSettings {
  bool webhook_enabled = false;
  std::string webhook_url;
  std::string webhook_secret;
  bool webhook_secret_set = false;
  bool telegram_enabled = false;
  std::string telegram_bot_token;
  bool telegram_bot_token_set = false;
  std::string telegram_chat_id;
  std::string telegram_api_base;
};

MaskedAlertSettings Mask(const AlertSettings& s);

// Applies an update to the stored settings and checks the result. Errors are
// bad requests with a message for the user (Chinese first). Unless
// allow_local, URLs whose host is loopback, link-local or a numeric form
// (DestinationHostProblem) are refused.
Result<AlertSettings> Merge(const AlertSettings& stored, const AlertSettingsUpdate& update,
                            bool allow_local = false);

// Checks an http or https URL: scheme, a host, no blanks or control
// characters, at most 2048 bytes, and unless allow_local a host that
// DestinationHostProblem accepts. The error names what is wrong.
Status CheckURL(std::string_view url, std::string_view what, bool allow_local = false);

// Stored text <-> settings. An unreadable text gives default settings.
std::string EncodeSettings(const AlertSettings& s);
AlertSettings DecodeSettings(std::string_view text);

}  // namespace fm::panel::alerts

namespace fm {

template <>
struct JsonSchema<panel::alerts::AlertSettings> {
  using S = panel::alerts::AlertSettings;
  static constexpr auto fields = std::make_tuple(
      JsonField("webhook_enabled", &S::webhook_enabled), JsonField("webhook_url", &S::webhook_url),
      JsonField("webhook_secret", &S::webhook_secret),
      JsonField("telegram_enabled", &S::telegram_enabled),
      JsonField("telegram_bot_token", &S::telegram_bot_token),
      JsonField("telegram_chat_id", &S::telegram_chat_id),
      JsonField("telegram_api_base", &S::telegram_api_base));
};

template <>
struct JsonSchema<panel::alerts::AlertSettingsUpdate> {
  using S = panel::alerts::AlertSettingsUpdate;
  static constexpr auto fields = std::make_tuple(
      JsonField("webhook_enabled", &S::webhook_enabled), JsonField("webhook_url", &S::webhook_url),
      JsonField("webhook_secret", &S::webhook_secret),
      JsonField("clear_webhook_secret", &S::clear_webhook_secret),
      JsonField("telegram_enabled", &S::telegram_enabled),
      JsonField("telegram_bot_token", &S::telegram_bot_token),
      JsonField("clear_telegram_bot_token", &S::clear_telegram_bot_token),
      JsonField("telegram_chat_id", &S::telegram_chat_id),
      JsonField("telegram_api_base", &S::telegram_api_base));
};

// Keys in ascending byte order, as every ad hoc reply object.
template <>
struct JsonSchema<panel::alerts::MaskedAlertSettings> {
  using S = panel::alerts::MaskedAlertSettings;
  static constexpr auto fields =
      std::make_tuple(JsonField("telegram_api_base", &S::telegram_api_base),
                      JsonField("telegram_bot_token", &S::telegram_bot_token),
                      JsonField("telegram_bot_token_set", &S::telegram_bot_token_set),
                      JsonField("telegram_chat_id", &S::telegram_chat_id),
                      JsonField("telegram_enabled", &S::telegram_enabled),
                      JsonField("webhook_enabled", &S::webhook_enabled),
                      JsonField("webhook_secret", &S::webhook_secret),
                      JsonField("webhook_secret_set", &S::webhook_secret_set),
                      JsonField("webhook_url", &S::webhook_url));
};

}  // namespace fm
