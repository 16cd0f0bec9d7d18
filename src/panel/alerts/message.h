// One alert: what happened, to which node or rule, and its texts (Chinese
// first, then English) for the channels.
#pragma once

#include <string>

#include "common/json.h"
#include "common/time.h"
#include "panel/store/notices.h"

namespace fm::panel::alerts {

struct Alert {
  std::string id;  // "alt_..." one per alert; a receiver can drop repeats by it
  // "node.offline", "node.online", "rule.error", "firewall.rollback",
  // "rule.quota_exceeded", "test".
  std::string event;
  std::string node_id;
  std::string node_name;
  std::string rule_id;
  std::string rule_name;
  std::string detail;
  Time at;
  std::string title;  // one line
  std::string text;   // the message body, several lines
};

// Builds the alert of a store notice, with a new id and its texts.
Alert FromNotice(const StoreNotice& n);
// The alert the settings screen's test button sends.
Alert TestAlert(const Time& now);

// The JSON body of a webhook POST (keys in ascending order).
std::string WebhookBody(const Alert& a);
// The JSON body of a Telegram sendMessage call.
std::string TelegramBody(const Alert& a, const std::string& chat_id);

}  // namespace fm::panel::alerts

namespace fm {
template <>
struct JsonSchema<panel::alerts::Alert> {
  using A = panel::alerts::Alert;
  static constexpr auto fields =
      std::make_tuple(JsonField("at", &A::at), JsonField("detail", &A::detail),
                      JsonField("event", &A::event), JsonField("id", &A::id),
                      JsonField("node_id", &A::node_id), JsonField("node_name", &A::node_name),
                      JsonField("rule_id", &A::rule_id), JsonField("rule_name", &A::rule_name),
                      JsonField("text", &A::text), JsonField("title", &A::title));
};
}  // namespace fm
