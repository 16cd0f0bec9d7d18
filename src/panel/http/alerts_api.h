// Alert settings endpoints, for super administrators only:
//   GET  "/api/settings/alerts"       the settings, secrets masked
//   PUT  "/api/settings/alerts"       validate (400 with a clear message), save
//   POST "/api/settings/alerts/test"  send a test message now, answer with
//                                     each channel's delivery result
#pragma once

#include <functional>

#include "common/records.h"
#include "panel/http/request.h"

namespace fm::panel {

namespace alerts {
class AlertService;
}

using userHandler = std::function<Response(const Request&, const User&)>;

userHandler alertSettingsHandler(alerts::AlertService& service);
userHandler alertTestHandler(alerts::AlertService& service);

}  // namespace fm::panel
