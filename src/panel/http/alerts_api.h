// Alert settings endpoints, for super administrators only (others 403
// "permission denied"):
//   GET  "/api/settings/alerts"       the settings, secrets masked
//   PUT  "/api/settings/alerts"       validate (400 with a clear message), save
//   POST "/api/settings/alerts/test"  send a test message now, answer with
//                                     each channel's delivery result
#pragma once

#include <atomic>
#include <memory>

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

namespace alerts {
class AlertService;
}

// The service is not owned and must outlive the server.
class AlertsAPI {
 public:
  explicit AlertsAPI(alerts::AlertService& service) : service_(service) {}

  // GET "/api/settings/alerts".
  Response settings(const Call& c);
  // PUT "/api/settings/alerts".
  Response saveSettings(const Call& c);
  // POST "/api/settings/alerts/test": the sending runs on the worker pool
  // (it may wait for a receiver up to one attempt's time limit), one test
  // at a time; a second meanwhile answers 409.
  Response test(const Call& c);

 private:
  alerts::AlertService& service_;
  std::shared_ptr<std::atomic<bool>> testing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace fm::panel
