// The fleet, node and rule series of a scrape. Each read (nodes, rules,
// counters) takes the store lock on its own and copies only the fields the
// series carry; the text is written without the lock.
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

// What a scrape carries beyond the fleet and node series.
struct SeriesOptions {
  // The per-rule counters and ferrymesh_rule_info: three series per rule and
  // protocol plus one per rule, most of a large fleet's scrape.
  bool rule_series = true;
};

// Writes, against the store's clock:
//   ferrymesh_nodes{status}, ferrymesh_rules{apply_state},
//   ferrymesh_rules_enabled, ferrymesh_rule_version;
//   ferrymesh_node_info{node_id,node} 1, the one series naming each node;
//   per node {node_id}: online, load, cpu, memory, disk, conntrack,
//   retransmission ratio and seconds since the last heartbeat;
//   with rule_series: ferrymesh_rule_info{rule_id,rule,node_id} 1 and, per
//   rule and protocol {rule_id,protocol}: bytes, packets and new connections.
// Names live only in the info series, so a rename starts no new series;
// queries join them by id ("* on(node_id) group_left(node)
// ferrymesh_node_info").
void WriteStoreSeries(Store& store, ExpositionWriter& w, StoreReadTimes* times = nullptr,
                      const SeriesOptions& options = {});

}  // namespace fm::panel::metrics
