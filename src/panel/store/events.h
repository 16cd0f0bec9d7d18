// The event log, over the store core (store.h).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

// The most recent events, newest first; limit outside 1..500 means 100.
std::vector<Event> Events(Store& store, int limit);
// Records one event with no actor and no address, and saves.
Status RecordEvent(Store& store, const std::string& action, const std::string& target,
                   const std::string& detail);

// Records one event with an address but no actor, saves, and raises it as a
// notice of kind action (the alert channels hear of it); for refusals that
// an operator should learn of at once.
Status RecordAlertedEvent(Store& store, const std::string& action, const std::string& target,
                          const std::string& ip, const std::string& detail);

}  // namespace fm::panel
