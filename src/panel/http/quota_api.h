// Traffic quota endpoints under "/api/rules/", administrators only:
//   POST "/api/rules/<id>/reset-traffic"  used traffic to 0, delivery resumes
//   PUT  "/api/rules/<id>/traffic-used"   {"traffic_used": bytes}: a correction
// Both answer {"item": rule} and are audited. Every other path under
// "/api/rules/" goes on to handleRuleSubtree (history_api.h).
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

Response handleRuleQuotaSubtree(const Call& c);

}  // namespace fm::panel
