// The fleet, node and rule series of a scrape, read from the store's public
// listings. Each read takes the store lock on its own and only copies, the
// same reads the diagnosis makes (fewer of them); the text is written
// without the lock.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "panel/metrics/exposition.h"

namespace fm::panel {
class Store;
}

namespace fm::panel::metrics {

// Wall time spent in each store read of one scrape (each read holds the
// store lock for at most this long).
struct StoreReadTimes {
  Duration nodes{0};
  Duration rules{0};
  Duration counters{0};
  Duration version{0};
  Duration Longest() const;
  Duration Total() const { return nodes + rules + counters + version; }
};

// Writes, against the store's clock:
//   ferrymesh_nodes{status}, ferrymesh_rules{apply_state},
//   ferrymesh_rules_enabled, ferrymesh_rule_version;
//   per node {node_id,node}: online, load, cpu, memory, disk, conntrack,
//   retransmission ratio and seconds since the last heartbeat;
//   per rule and protocol {rule_id,rule,node,protocol}: bytes, packets and
//   new connections.
void WriteStoreSeries(Store& store, ExpositionWriter& w, StoreReadTimes* times = nullptr);

}  // namespace fm::panel::metrics
