// The settings map of the document: opaque texts under keys, written by the
// features that own them (alert channels, per-node alert marks).
#include <string>

#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {

std::optional<std::string> Store::Setting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = data_.settings.find(key);
  if (it == data_.settings.end()) return std::nullopt;
  return it->second;
}

Status Store::PutSetting(const User& actor, const std::string& key, const std::string& value,
                         const std::string& ip, const std::string& action,
                         const std::string& detail) {
  std::lock_guard lock(mu_);
  DocTx tx(doc_);
  tx.Put(data_.settings, schema::kSettings, key, value);
  addEventLocked(tx, actor.id, action, "settings:" + key, ip, detail);
  return commitLocked(tx);
}

Status Store::RecordEvent(const std::string& action, const std::string& target,
                          const std::string& detail) {
  std::lock_guard lock(mu_);
  DocTx tx(doc_);
  addEventLocked(tx, "", action, target, "", detail);
  return commitLocked(tx);
}

void Store::SetNoticeSink(NoticeSink sink) {
  std::lock_guard lock(mu_);
  notice_sink_ = std::move(sink);
}

}  // namespace fm::panel
