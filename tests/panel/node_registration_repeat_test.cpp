// A registration whose reply was lost (or whose agent could not save it) is
// answered again: same token, same host name, within 10 minutes of its use.
#include <gtest/gtest.h>

#include "panel/fleet_store_fixture.h"
#include "panel/store/nodes.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

class RegistrationRepeat : public FleetStoreTest {
 protected:
  AgentRegisterRequest Request(const std::string& token, const std::string& hostname) {
    AgentRegisterRequest req;
    req.token = token;
    req.name = "edge-1";
    req.hostname = hostname;
    req.os = "linux";
    req.arch = "amd64";
    req.agent_version = "0.1.0-dev";
    return req;
  }
};

TEST_F(RegistrationRepeat, SameRegistrationGetsTheSameIdentityForTenMinutes) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  ASSERT_TRUE(tok);
  auto first = RegisterNode(*store_, "198.51.100.7", Request(tok->plain_token, "host1"));
  ASSERT_TRUE(first) << first.error().message();

  clock_.Advance(std::chrono::minutes(9));
  auto again = RegisterNode(*store_, "198.51.100.7", Request(tok->plain_token, "host1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->node_id, first->node_id);
  EXPECT_EQ(again->node_secret, first->node_secret);
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);

  // Anyone else, or the same host too late: the token is spent.
  struct Case {
    const char* name;
    std::string hostname;
    Duration later;
  } cases[] = {
      {"other host", "host2", Duration::zero()},
      {"no host name", "", Duration::zero()},
      {"after ten minutes", "host1", std::chrono::minutes(1) + std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    clock_.Advance(c.later);
    auto refused = RegisterNode(*store_, "198.51.100.7", Request(tok->plain_token, c.hostname));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "unauthorized: token already used") << c.name;
  }
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);
}

TEST_F(RegistrationRepeat, DeletedNodeIsNotHandedOutAgain) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  ASSERT_TRUE(tok);
  auto first = RegisterNode(*store_, "", Request(tok->plain_token, "host1"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(DeleteNode(*store_, admin_, first->node_id, ""));
  auto again = RegisterNode(*store_, "", Request(tok->plain_token, "host1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unauthorized: token already used");
}

}  // namespace
}  // namespace fm::panel
