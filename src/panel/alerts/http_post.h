// The alert channels' HTTP client: one POST of a JSON body, bounded in time,
// http and https only, redirects never followed, the system's trust store
// for https. Blocking; called from the alert dispatcher's thread (and by the
// settings screen's test), never with a lock held.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/time.h"

namespace fm::panel::alerts {

struct PostResult {
  bool ok = false;    // a 2xx answer
  int status = 0;     // the HTTP status, 0 when none was received
  std::string error;  // why it failed: transport error, status, redirect
  std::string body;   // the first 64 KiB of the answer
};

// POSTs body with Content-Type application/json and the given extra
// headers. The whole exchange (connect included) is bounded by timeout.
PostResult PostJSON(const std::string& url, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    Duration timeout);

}  // namespace fm::panel::alerts
