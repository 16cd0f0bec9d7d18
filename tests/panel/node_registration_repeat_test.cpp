// A registration whose reply was lost (or whose agent could not save it) is
// answered again: same token, same host name, same installation id, within
// 10 minutes of its use.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/nodes.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

class RegistrationRepeat : public FleetStoreTest {
 protected:
  static constexpr const char* kInstallation = "inst4AbCdEfGhJkMnPqRsTuVwXyZ2345";

  AgentRegisterRequest Request(const std::string& token, const std::string& hostname,
                               const std::string& installation = kInstallation) {
    AgentRegisterRequest req;
    req.installation_id = installation;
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
    std::string installation;
    Duration later;
  } cases[] = {
      {"other host", "host2", kInstallation, Duration::zero()},
      {"no host name", "", kInstallation, Duration::zero()},
      // Whoever saw the token and guessed the host name has no installation
      // id, or another one.
      {"no installation id", "host1", "", Duration::zero()},
      {"other installation id", "host1", "other4AbCdEfGhJkMnPqRsTuVwXyZ234", Duration::zero()},
      {"installation id in other case", "host1", "INST4ABCDEFGHJKMNPQRSTUVWXYZ2345",
       Duration::zero()},
      {"after ten minutes", "host1", kInstallation,
       std::chrono::minutes(1) + std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    clock_.Advance(c.later);
    auto refused = RegisterNode(*store_, "198.51.100.7",
                                Request(tok->plain_token, c.hostname, c.installation));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "unauthorized: token already used") << c.name;
  }
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);
}

// A node registered by an agent that sent no installation id (older
// versions, or a node stored before ids existed) is never handed out again.
TEST_F(RegistrationRepeat, NoInstallationIdMeansNoRepeat) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  ASSERT_TRUE(tok);
  auto first = RegisterNode(*store_, "", Request(tok->plain_token, "host1", ""));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Snapshot(*store_).nodes.at(first->node_id).installation_hash, "");
  for (const std::string installation : {"", kInstallation}) {
    auto again = RegisterNode(*store_, "", Request(tok->plain_token, "host1", installation));
    ASSERT_FALSE(again) << installation;
    EXPECT_EQ(again.error().message(), "unauthorized: token already used");
  }
}

// The id is kept as a hash, never shown, and checked for its form.
TEST_F(RegistrationRepeat, InstallationIdIsStoredHashedAndChecked) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  ASSERT_TRUE(tok);
  for (const std::string bad :
       {std::string("short"), std::string(65, 'a'), std::string("inst4AbCdEfGhJk-MnPq")}) {
    auto refused = RegisterNode(*store_, "", Request(tok->plain_token, "host1", bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(ErrorKind::BadRequest)) << bad;
  }
  auto first = RegisterNode(*store_, "", Request(tok->plain_token, "host1"));
  ASSERT_TRUE(first) << first.error().message() << " (the token was not spent by refusals)";
  const std::string stored = Snapshot(*store_).nodes.at(first->node_id).installation_hash;
  EXPECT_EQ(stored, HashToken(kInstallation));
  for (const Node& n : ListNodes(*store_)) EXPECT_EQ(n.installation_hash, "");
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
