/*
 * Tests the string helpers with table-driven cases: query escaping, whitespace trimming, Split and
 * Join as inverses, ASCII case folding, and strict signed 64-bit parsing.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <limits>

namespace fm {
namespace {

TEST(QueryEscape, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"FerryMesh:alice", "FerryMesh%3Aalice"},
      {"/?&=+%#", "%2F%3F%26%3D%2B%25%23"},
      {"é", "%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(TrimSpace, Cases) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f"), "");
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace("x"), "x");
}

TEST(SplitJoin, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, ","), c.want) << c.in;
    // Joining the expected fields must rebuild the input, so an empty input splits into one empty
    // field rather than none.
    EXPECT_EQ(Join(c.want, ","), c.in) << c.in;
  }
  EXPECT_EQ(Split("a$$b", "$$"), (std::vector<std::string>{"a", "b"}));
}

TEST(CaseHelpers, Cases) {
  // Only ASCII letters change case; the non-ASCII letter stays as written.
  EXPECT_EQ(ToLower("AbC-Ü"), "abc-Ü");
  EXPECT_EQ(ToUpper("aBc9"), "ABC9");
  EXPECT_TRUE(EqualFold("Strict", "sTRICT"));
  EXPECT_FALSE(EqualFold("strict", "stric"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

TEST(ParseInt64, Cases) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace fm
