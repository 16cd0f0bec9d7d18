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

}  // namespace fm::panel
