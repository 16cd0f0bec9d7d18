// Traffic quota endpoints, administrators only:
//   POST "/api/rules/{id}/reset-traffic"  used traffic to 0, delivery resumes
//   PUT  "/api/rules/{id}/traffic-used"   {"traffic_used": bytes}: a correction
// Both answer {"item": rule} and are audited.
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

Response handleResetTraffic(const Call& c);
Response handleSetTrafficUsed(const Call& c);

}  // namespace fm::panel
