/*
 * Pins the form of a signed agent request and checks its verification. AgentSignedMessage joins
 * timestamp, nonce and body with line feeds, and AgentSignature signs that message with a shared
 * secret into lower-case hex. VerifyAgentSignature must reject a change to any one part.
 */
#include "common/agent_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

constexpr std::string_view kBody = R"({"node_id":"nod_1"})";

TEST(AgentWireTest, SignedMessageAndSignatureArePinned) {
  // No separator follows the body, so its bytes end the message.
  EXPECT_EQ(AgentSignedMessage("1700000000", "AbCd", kBody),
            "1700000000\nAbCd\n{\"node_id\":\"nod_1\"}");
  // openssl dgst -sha256 -hmac sekret over the message above.
  EXPECT_EQ(AgentSignature("sekret", "1700000000", "AbCd", kBody),
            "b3fcb57c3aade0780a0b7ae26f33ed506ca55b470ffb0df4274757a7846273a8");
}

TEST(AgentWireTest, VerifyRejectsAnyChangedPart) {
  // good is computed once from the pinned parts; each case pairs it, or a variant of it, with
  // parts that may differ.
  const std::string good = AgentSignature("sekret", "1700000000", "AbCd", kBody);
  struct Case {
    const char* name;
    std::string secret, timestamp, nonce, body, signature;
    bool want;
  } cases[] = {
      {"as signed", "sekret", "1700000000", "AbCd", std::string(kBody), good, true},
      {"other secret", "sekreT", "1700000000", "AbCd", std::string(kBody), good, false},
      {"other timestamp", "sekret", "1700000001", "AbCd", std::string(kBody), good, false},
      {"other nonce", "sekret", "1700000000", "AbCe", std::string(kBody), good, false},
      {"other body", "sekret", "1700000000", "AbCd", std::string(kBody) + " ", good, false},
      // The line feeds keep the parts apart: moving a byte across one changes the message.
      {"byte moved from nonce to timestamp", "sekret", "1700000000A", "bCd", std::string(kBody),
       good, false},
      {"upper-case hex", "sekret", "1700000000", "AbCd", std::string(kBody), "B3" + good.substr(2),
       false},
      {"truncated", "sekret", "1700000000", "AbCd", std::string(kBody), good.substr(0, 63), false},
      {"empty", "sekret", "1700000000", "AbCd", std::string(kBody), "", false},
  };
  // Every case after the first differs from the signed inputs in exactly one respect, and each
  // must fail.
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyAgentSignature(c.secret, c.timestamp, c.nonce, c.body, c.signature), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace fm
