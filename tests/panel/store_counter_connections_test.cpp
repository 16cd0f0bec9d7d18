// The connection and refusal counts an agent sends beside packets and bytes
// are stored with the counter; a heartbeat from an agent that does not send
// them stores 0.
#include <gtest/gtest.h>

#include "common/json.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/heartbeat.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

class StoreCounterConnections : public testing::FleetStoreTest {};

TEST_F(StoreCounterConnections, StoredAsSent) {
  std::string node = AddNode("edge");
  ForwardRule rule = AddRule(node, 80);
  AgentHeartbeatRequest hb;
  hb.node_id = node;
  RuleCounter c{rule.id, "tcp", 177, 3309252, Time::FromUnix(2)};
  c.connections = 3;
  c.refused = 4;
  hb.counters = {c};
  ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.9", hb));
  const RuleCounter stored = StoredData().counters.at(rule.id + "|tcp");
  EXPECT_EQ(stored.packets, 177u);
  EXPECT_EQ(stored.bytes, 3309252u);
  EXPECT_EQ(stored.connections, 3u);
  EXPECT_EQ(stored.refused, 4u);

  // An older agent's record has no "connections" key.
  AgentHeartbeatRequest old;
  std::string body = R"({"node_id":")" + node + R"(","counters":[{"rule_id":")" + rule.id +
                     R"(","protocol":"tcp","packets":200,"bytes":4000000,)"
                     R"("updated_at":"2023-11-14T22:13:20Z"}]})";
  ASSERT_TRUE(json::Decode(body, old));
  ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.9", old));
  const RuleCounter again = StoredData().counters.at(rule.id + "|tcp");
  EXPECT_EQ(again.packets, 200u);
  EXPECT_EQ(again.connections, 0u);
  EXPECT_EQ(again.refused, 0u);
}

TEST(RuleCounterJson, ConnectionsAfterBytes) {
  RuleCounter c{"rul_a", "udp", 4, 400, Time::FromUnix(1700000000)};
  c.connections = 2;
  c.refused = 3;
  auto text = json::Encode(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"rule_id":"rul_a","protocol":"udp","packets":4,"bytes":400,"connections":2,)"
                   R"("refused":3,"updated_at":"2023-11-14T22:13:20Z"})");
}

}  // namespace
}  // namespace fm::panel
