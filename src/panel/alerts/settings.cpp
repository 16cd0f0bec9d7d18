/*
 * Checks and merges the alert channel settings a client sends. Merge starts from the stored
 * settings, takes the update's plain fields, keeps or replaces or clears each secret, refuses a
 * kept secret whose destination changed, then validates every field. CheckURL does the URL checks
 * for both the webhook and the Telegram API base, and the helpers check bot tokens and chat ids.
 * Mask hides the secrets from clients, and the encode and decode functions move the settings to
 * and from their stored JSON text.
 */
#include "panel/alerts/settings.h"

#include <cctype>

#include "common/destination_check.h"

namespace fm::panel::alerts {
namespace {

// Byte limits on a URL and on the webhook secret.
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxSecret = 256;

// The message is shown to the user as it is, without the kind's prefix.
Error bad(std::string message) { return Error(std::move(message), ErrorKind::BadRequest); }

// Accepts 1 to 20 digits, a colon, then 20 to 100 letters, digits, '_' or '-': "12345:" followed
// by 20 letters passes, while "abc:..." or ":..." fails.
bool isBotToken(std::string_view t) {
  // "<bot id>:<secret>", as Telegram's BotFather hands them out.
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  std::string_view rest = t.substr(colon + 1);
  if (rest.size() < 20 || rest.size() > 100) return false;
  for (char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Accepts "@" plus a 5 to 32 character name that starts with a letter and has only letters, digits
// and '_', or an optional minus and 1 to 20 digits: "-1001" and "@alerts" pass, "-" and "@ab"
// fail.
bool isChatID(std::string_view id) {
  if (id.starts_with('@')) {
    std::string_view name = id.substr(1);
    if (name.size() < 5 || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
      return false;
    }
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
  }
  std::string_view digits = id.starts_with('-') ? id.substr(1) : id;
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string AlertSettings::telegramBase() const {
  std::string base =
      telegram_api_base.empty() ? std::string(kDefaultTelegramAPI) : telegram_api_base;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Status CheckURL(std::string_view url, std::string_view what, bool allow_local) {
  const std::string w(what);
  if (url.size() > kMaxURL) {
    return Fail(bad(w + " 不能超过 2048 字节 (" + w + " must be at most 2048 bytes)"));
  }
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Rejects space, every control byte and DEL; bytes from 0x80 upward pass.
    if (u <= 0x20 || u == 0x7f) {
      return Fail(bad(w + " 不能包含空白或控制字符 (" + w +
                      " must not contain blanks or control characters)"));
    }
  }
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  size_t rest_at = 0;
  if (lower_starts("https://")) {
    rest_at = 8;
  } else if (lower_starts("http://")) {
    rest_at = 7;
  } else {
    return Fail(
        bad(w + " 必须是 http:// 或 https:// 开头的地址 (" + w + " must be an http or https URL)"));
  }
  std::string_view authority = url.substr(rest_at);
  // The authority ends at the first '/', '?' or '#', or at the end of the URL.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info is cut at the last '@', so "a@b@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A bracketed address keeps its brackets ("[::1]:8080" gives "[::1]"); a missing ']' leaves an
  // empty host, which is refused below. Other hosts end at the first colon, so "h:443" gives "h".
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") {
    return Fail(bad(w + " 缺少主机名 (" + w + " has no host)"));
  }
  // The host check runs even when allow_local is set, but its answer is then ignored.
  if (std::string why = DestinationHostProblem(host); !allow_local && !why.empty()) {
    return Fail(bad(w + " 不能指向本机、链路本地地址或非标准的数字地址 (" + w + ": " + why + ")"));
  }
  return {};
}

// Each secret becomes the mask when one is stored and "" otherwise, with a flag saying which; all
// other fields are copied as they are.
MaskedAlertSettings Mask(const AlertSettings& s) {
  MaskedAlertSettings m;
  m.webhook_enabled = s.webhook_enabled;
  m.webhook_url = s.webhook_url;
  m.webhook_secret_set = !s.webhook_secret.empty();
  m.webhook_secret = m.webhook_secret_set ? std::string(kSecretMask) : "";
  m.telegram_enabled = s.telegram_enabled;
  m.telegram_bot_token_set = !s.telegram_bot_token.empty();
  m.telegram_bot_token = m.telegram_bot_token_set ? std::string(kSecretMask) : "";
  m.telegram_chat_id = s.telegram_chat_id;
  m.telegram_api_base = s.telegram_api_base;
  return m;
}

// The plain fields are taken from the update outright, so a URL or chat id left empty in the
// update clears the stored one.
Result<AlertSettings> Merge(const AlertSettings& stored, const AlertSettingsUpdate& u,
                            bool allow_local) {
  AlertSettings s = stored;
  // An empty secret or the mask means keep the stored secret.
  auto keep = [](std::string_view sent) { return sent.empty() || sent == kSecretMask; };

  s.webhook_enabled = u.webhook_enabled;
  s.webhook_url = u.webhook_url;
  // A clear flag wins over any secret sent with it.
  if (u.clear_webhook_secret) {
    s.webhook_secret.clear();
  } else if (!keep(u.webhook_secret)) {
    s.webhook_secret = u.webhook_secret;
  }
  s.telegram_enabled = u.telegram_enabled;
  if (u.clear_telegram_bot_token) {
    s.telegram_bot_token.clear();
  } else if (!keep(u.telegram_bot_token)) {
    s.telegram_bot_token = u.telegram_bot_token;
  }
  s.telegram_chat_id = u.telegram_chat_id;
  s.telegram_api_base = u.telegram_api_base;

  // A kept secret stays with the destination it was given for: otherwise
  // anyone allowed to edit the settings could point the channel at their own
  // server and have the stored secret sent there. Refusing (rather than
  // dropping the secret) keeps a channel from silently losing its secret.
  if (!u.clear_webhook_secret && keep(u.webhook_secret) && !stored.webhook_secret.empty() &&
      s.webhook_url != stored.webhook_url) {
    return Fail(
        bad("修改 webhook_url 时必须重新填写 webhook_secret (webhook_secret must be sent again "
            "when webhook_url changes)"));
  }
  if (!u.clear_telegram_bot_token && keep(u.telegram_bot_token) &&
      !stored.telegram_bot_token.empty() && s.telegramBase() != stored.telegramBase()) {
    return Fail(
        bad("修改 telegram_api_base 时必须重新填写 telegram_bot_token (telegram_bot_token must "
            "be sent again when telegram_api_base changes)"));
  }

  // An empty webhook URL is allowed only while the webhook is disabled.
  if (!s.webhook_url.empty()) {
    if (auto st = CheckURL(s.webhook_url, "webhook_url", allow_local); !st) {
      return Fail(st.error());
    }
  } else if (s.webhook_enabled) {
    return Fail(
        bad("启用 Webhook 时必须填写 webhook_url (webhook_url is required when the "
            "webhook is enabled)"));
  }
  if (s.webhook_secret.size() > kMaxSecret) {
    return Fail(bad("webhook_secret 不能超过 256 字节 (webhook_secret must be at most 256 bytes)"));
  }
  for (char c : s.webhook_secret) {
    // Unlike a URL, the secret may contain spaces; only control bytes and DEL are refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(
          bad("webhook_secret 不能包含控制字符 (webhook_secret must not contain control "
              "characters)"));
    }
  }
  // A kept token is checked again on every merge, so a stored token with a bad format blocks any
  // update until it is replaced or cleared.
  if (!s.telegram_bot_token.empty() && !isBotToken(s.telegram_bot_token)) {
    return Fail(
        bad("telegram_bot_token 格式不正确，应为 数字:密钥 (telegram_bot_token must look "
            "like 123456789:ABC...)"));
  }
  if (!s.telegram_chat_id.empty() && !isChatID(s.telegram_chat_id)) {
    return Fail(
        bad("telegram_chat_id 必须是数字 ID 或 @频道名 (telegram_chat_id must be a "
            "number or @channel name)"));
  }
  if (!s.telegram_api_base.empty()) {
    if (auto st = CheckURL(s.telegram_api_base, "telegram_api_base", allow_local); !st) {
      return Fail(st.error());
    }
  }
  // An enabled Telegram channel needs both a token and a chat id; a disabled one may lack either.
  if (s.telegram_enabled && s.telegram_bot_token.empty()) {
    return Fail(
        bad("启用 Telegram 时必须填写 telegram_bot_token (telegram_bot_token is required "
            "when Telegram is enabled)"));
  }
  if (s.telegram_enabled && s.telegram_chat_id.empty()) {
    return Fail(
        bad("启用 Telegram 时必须填写 telegram_chat_id (telegram_chat_id is required "
            "when Telegram is enabled)"));
  }
  return s;
}

// Returns an empty string when encoding fails.
std::string EncodeSettings(const AlertSettings& s) {
  auto text = json::Encode(s);
  return text ? *text : std::string();
}

AlertSettings DecodeSettings(std::string_view text) {
  AlertSettings s;
  // Returns fresh defaults rather than a partly decoded value when the text is empty or fails to
  // decode.
  if (text.empty() || !json::Decode(text, s)) return AlertSettings{};
  return s;
}

}  // namespace fm::panel::alerts
