// The settings map of the document: opaque texts under keys, written by the
// features that own them (alert channels, per-node alert marks).
#include <string>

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
  data_.settings[key] = value;
  addEventLocked(actor.id, action, "settings:" + key, ip, detail);
  return saveLocked();
}

Status Store::RecordEvent(const std::string& action, const std::string& target,
                          const std::string& detail) {
  std::lock_guard lock(mu_);
  addEventLocked("", action, target, "", detail);
  return saveLocked();
}

void Store::SetNoticeSink(NoticeSink sink) {
  std::lock_guard lock(mu_);
  notice_sink_ = std::move(sink);
}

}  // namespace fm::panel
