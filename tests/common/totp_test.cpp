/*
 * Checks the one-time-password helpers against fixed vectors and edge cases. TOTPStep turns a Time
 * into a 30-second counter, hotp turns a Base32 secret and a counter into a six-digit code, and
 * VerifyTOTP combines the two. VerifyTOTP returns a TOTPMatch, and the tests inspect its valid
 * flag and its step. GenerateTOTPSecret is checked for its form and for using the random source it
 * is given, and TOTPURI for its exact escaping. Base32Encode and Base32Decode are checked against
 * the RFC 4648 vectors and against malformed input.
 */
#include "common/totp.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/base32.h"
#include "common/fake_random.h"

namespace fm {
namespace {

// Base32 of the ASCII seed "12345678901234567890" of the RFC 6238 SHA-1 vectors.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The step is the Unix time divided by 30 and truncated. For example, 1111111109 / 30 =
// 37037036.97, which truncates to 37037036, or 0x23523EC.
struct Vector {
  int64_t unix;
  int64_t step;
  const char* code;
};
constexpr Vector kRFCVectors[] = {
    {59, 0x1, "287082"},
    {1111111109, 0x23523EC, "081804"},
    {1111111111, 0x23523ED, "050471"},
    {1234567890, 0x273EF07, "005924"},
    {2000000000, 0x3F940AA, "279037"},
    {20000000000, 0x27BC86AA, "353130"},
};

TEST(TOTP, RFC6238Vectors) {
  ASSERT_EQ(Base32Encode("12345678901234567890"), kRFCSecret);
  for (const auto& v : kRFCVectors) {
    Time t = Time::FromUnix(v.unix);
    EXPECT_EQ(TOTPStep(t), v.step) << v.unix;
    EXPECT_EQ(hotp(kRFCSecret, static_cast<uint64_t>(v.step)), v.code) << v.unix;
    TOTPMatch m = VerifyTOTP(kRFCSecret, v.code, t);
    EXPECT_TRUE(m.valid) << v.unix;
    EXPECT_EQ(m.step, v.step) << v.unix;
  }
}

// Outer whitespace, including CR and LF, is ignored. An inner space, a wrong length or a non-digit
// is refused, and a refused code reports step 0.
TEST(TOTP, CodeForms) {
  const Time t = Time::FromUnix(59);
  struct Case {
    const char* code;
    bool valid;
  } cases[] = {
      {"287082", true},  {" 287082 ", true}, {"287082\n", true}, {"\t287082\r\n", true},
      {"28708", false},  {"2870820", false}, {"287 082", false}, {"", false},
      {"28708x", false}, {"000000", false},
  };
  for (const auto& c : cases) {
    TOTPMatch m = VerifyTOTP(kRFCSecret, c.code, t);
    EXPECT_EQ(m.valid, c.valid) << "code '" << c.code << "'";
    if (!c.valid) EXPECT_EQ(m.step, 0) << "code '" << c.code << "'";
  }
}

// Lower case and outer whitespace still decode, but padding, an inner space and a 1 do not. A
// 30-character secret cannot occur, because 18 bytes encode to 29 characters and 19 bytes to 31.
TEST(TOTP, SecretForms) {
  const int64_t step = 0x23523EC;
  struct Case {
    std::string secret;
    std::string want;  // empty: does not decode
  } cases[] = {
      {kRFCSecret, "081804"},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "081804"},
      {"  GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n", "081804"},
      {std::string(kRFCSecret) + "=", ""},
      {std::string(kRFCSecret) + "========", ""},
      {"GEZDGNBVGY3TQOJQ GEZDGNBVGY3TQOJQ", ""},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", ""},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQO", ""},  // impossible length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotp(c.secret, step), c.want) << "'" << c.secret << "'";
    EXPECT_EQ(VerifyTOTP(c.secret, "081804", Time::FromUnix(1111111109)).valid, !c.want.empty())
        << "'" << c.secret << "'";
  }
}

// The time is one second into step 56666667 (Unix 1700000011). Codes one step away on either side
// pass and report their own step, while codes two steps away fail.
TEST(TOTP, Window) {
  // One second after a step boundary.
  const int64_t step = 56666667;
  const Time t = Time::FromUnix(step * 30 + 1);
  struct Case {
    int64_t delta;
    bool valid;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    std::string code = hotp(kRFCSecret, static_cast<uint64_t>(step + c.delta));
    ASSERT_EQ(code.size(), 6u);
    TOTPMatch m = VerifyTOTP(kRFCSecret, code, t);
    EXPECT_EQ(m.valid, c.valid) << "delta " << c.delta;
    EXPECT_EQ(m.step, c.valid ? step + c.delta : 0) << "delta " << c.delta;
  }
}

// Steps round toward zero, not down, so -29 s gives step 0 rather than -1.
TEST(TOTP, StepTruncatesTowardZero) {
  EXPECT_EQ(TOTPStep(Time::FromUnix(29)), 0);
  EXPECT_EQ(TOTPStep(Time::FromUnix(30)), 1);
  EXPECT_EQ(TOTPStep(Time::FromUnix(-29)), 0);
  EXPECT_EQ(TOTPStep(Time::FromUnix(-31)), -1);
}

// 20 random bytes give exactly 32 unpadded Base32 characters (160 bits / 5).
TEST(GenerateTOTPSecret, Form) {
  auto a = GenerateTOTPSecret();
  auto b = GenerateTOTPSecret();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Z2-7]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  auto raw = Base32Decode(*a);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_EQ(hotp(*a, 1).size(), 6u);
}

// The counting source is expected to yield bytes 0 to 19 in turn, so the secret must equal the
// encoding of those bytes.
TEST(GenerateTOTPSecret, UsesTheGivenSource) {
  testing::CountingRandom rng(0);
  auto s = GenerateTOTPSecret(rng);
  ASSERT_TRUE(s.has_value());
  std::string want;
  for (int i = 0; i < 20; ++i) want.push_back(static_cast<char>(i));
  EXPECT_EQ(*s, Base32Encode(want));

  testing::FailingRandom failing;
  auto f = GenerateTOTPSecret(failing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "entropy source unavailable");
}

// Spaces are %20 in the label (a URI path, where "+" is a plus sign) and in
// the issuer; a plus sign itself stays distinguishable as %2B.
TEST(TOTPURI, LabelAndQuery) {
  struct Case {
    const char* issuer;
    const char* account;
    const char* secret;
    const char* want;
  } cases[] = {
      {"FerryMesh", "alice smith", "JBFHX9CSUMMI2IFV",
       "otpauth://totp/FerryMesh%3Aalice%20smith?algorithm=SHA1&digits=6&issuer=FerryMesh"
       "&period=30&secret=JBFHX9CSUMMI2IFV"},
      {"My Co", "a&b=c/d", "S",
       "otpauth://totp/My%20Co%3Aa%26b%3Dc%2Fd?algorithm=SHA1&digits=6&issuer=My%20Co"
       "&period=30&secret=S"},
      {"FerryMesh", "ops+team", "S",
       "otpauth://totp/FerryMesh%3Aops%2Bteam?algorithm=SHA1&digits=6&issuer=FerryMesh"
       "&period=30&secret=S"},
      {"FerryMesh", "ops team", "S",
       "otpauth://totp/FerryMesh%3Aops%20team?algorithm=SHA1&digits=6&issuer=FerryMesh"
       "&period=30&secret=S"},
  };
  for (const Case& c : cases) {
    std::string uri = TOTPURI(c.issuer, c.account, c.secret);
    EXPECT_EQ(uri, c.want) << c.account;
    // The expected strings also fix the label's colon as %3A and put the query keys in
    // alphabetical order.
    EXPECT_EQ(uri.find('+'), std::string::npos) << c.account;
  }
}

TEST(Base32, RFC4648Vectors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.in), c.want) << c.in;
    auto back = Base32Decode(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
  // Base32Decode itself refuses lower case, even though hotp accepted a lower-case secret above.
  // Lengths of 1, 3 and 6 characters are impossible.
  for (const char* bad : {"MY======", "MY=", "my", "M", "MZX", "MZXW6Y", "MZ1W", "MZ W", "MZ8W"}) {
    EXPECT_FALSE(Base32Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace fm
