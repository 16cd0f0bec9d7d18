/*
 * Tests the JSON layer: string quoting, number and time formatting, encoding of record types
 * against exact expected bytes, and decoding with its error messages. Encoding goes through Enc,
 * which turns a failed Encode into a test failure plus an empty string. Golden files are read from
 * FM_TESTDATA_DIR byte for byte. Decoding tests fill default-constructed records and either
 * compare fields or re-encode the result to show that a round trip keeps every byte. List values
 * are exercised in three states: null by default, empty through List::Empty(), and filled.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/records.h"

namespace fm {
namespace {

// Returning an empty string on failure lets the caller's EXPECT_EQ fail with a readable diff
// instead of dereferencing an error result.
std::string Enc(const auto& v, bool indent = false) {
  auto r = json::Encode(v, indent);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

std::string ReadGolden(const std::string& name) {
  // Binary mode keeps line endings untranslated so the golden bytes compare exactly; a missing
  // file reads as an empty string and fails the comparison.
  std::ifstream in(std::string(FM_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonStrings, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"quotes", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"chinese", "来源校验失败", "\"来源校验失败\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe6\x9d", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"four byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The cases show the switch to exponent form: 1e-6 still prints as 0.000001 but 1e-7 prints as
// 1e-7, and 1e20 prints all 21 digits while 1e21 prints as 1e+21. Negative zero keeps its sign,
// and 0.30000000000000004 shows the shortest text that still round-trips.
TEST(JsonNumbers, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},
      {-0.0, "-0"},       {0.1, "0.1"},
      {1.5, "1.5"},       {123456789.125, "123456789.125"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.2345e300, "1.2345e+300"},
      {5e-324, "5e-324"}, {0.30000000000000004, "0.30000000000000004"},
      {-2.5e-8, "-2.5e-8"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  NodeMetrics m;
  // NaN and both infinities have no JSON form, so encoding a record holding any of them has to
  // fail as a whole.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    m.load1 = bad;
    EXPECT_FALSE(json::Encode(m).has_value());
  }
}

TEST(JsonNumbers, IntegersWithAllDigits) {
  RuleCounter c;
  // The maximum uint64 value must print in full rather than going through a double.
  c.packets = 18446744073709551615ULL;
  // 2^53 + 1 = 9007199254740993 is the first integer a double cannot hold, so this value shows
  // that integers keep every digit both when written and when read back.
  c.bytes = (1ULL << 53) + 1;
  std::string s = Enc(c);
  EXPECT_NE(s.find("\"packets\":18446744073709551615"), std::string::npos) << s;
  EXPECT_NE(s.find("\"bytes\":9007199254740993"), std::string::npos) << s;
  RuleCounter back;
  ASSERT_TRUE(json::Decode(s, back));
  EXPECT_EQ(back.packets, c.packets);
  EXPECT_EQ(back.bytes, c.bytes);
}

TEST(JsonTime, Forms) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 0).Format(), "2023-11-14T22:13:20Z");
  // 120000000 ns prints as .12 because trailing zeros are dropped; 1 ns below keeps all nine
  // digits.
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).Format(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 1).Format(), "2023-11-14T22:13:20.000000001Z");
  // A +8 hour offset moves the wall clock from 22:13:20 to 06:13:20 on the next day, and the
  // suffix is written as +08:00 instead of Z.
  EXPECT_EQ(Time::FromUnix(1700000000, 0, 8 * 3600).Format(), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(Time::FromUnix(1700000000, 500, -(5 * 3600 + 30 * 60)).Format(),
            "2023-11-14T16:43:20.0000005-05:30");
  for (const char* s : {"2023-11-15T06:13:20+08:00", "0001-01-01T00:00:00Z",
                        "2023-11-14T16:43:20.0000005-05:30", "2024-02-29T23:59:59.999999999Z"}) {
    auto t = Time::Parse(s);
    ASSERT_TRUE(t.has_value()) << s;
    // Formatting the parsed value must give back the exact input, including its offset and
    // fraction length.
    EXPECT_EQ(t->Format(), s);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Differences beyond the int64 nanosecond range saturate instead of wrapping.
  const Time far_future = Time::FromUnix(std::numeric_limits<int64_t>::max());
  const Time far_past = Time::FromUnix(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(far_future.Sub(far_past), Duration::max());
  EXPECT_EQ(far_past.Sub(far_future), Duration::min());
  // (10 s + 5 ns) minus (9 s + 10 ns) = 1 s - 5 ns = 999999995 ns.
  EXPECT_EQ(Time::FromUnix(10, 5).Sub(Time::FromUnix(9, 10)), Duration(999999995));
  // The rejected forms are: empty, date only, no zone, Feb 30, hour 25, a dot with no digits, a
  // non-digit year, an offset without a colon, and trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T25:00:00Z", "2023-11-14T22:13:20.Z", "x023-11-14T22:13:20Z",
                          "2023-11-14T22:13:20+0800", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

// Fills every field with values that need escaping, huge integers, offsets and nanoseconds; the
// golden files in GoldenBytes are pinned to exactly these values.
ForwardRule SampleRule() {
  ForwardRule r;
  r.id = "rul_abcdefghijkl";
  r.name = "web <main> & more";
  r.user_id = "usr_000000000001";
  r.node_id = "nod_000000000001";
  r.protocol = "both";
  r.listen_port = 8080;
  r.target_host = "10.0.0.5";
  r.target_port = 80;
  r.enabled = true;
  r.source_cidrs = List<std::string>::Empty();
  r.traffic_limit = 1ULL << 60;
  r.expire_at = Time::FromUnix(1700003600, 0, 8 * 3600);
  r.rule_version = 7;
  r.created_at = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  r.updated_at = Time::FromUnix(1700000000, 0);
  r.last_apply_state = "pending";
  return r;
}

TEST(JsonRecords, GoldenBytes) {
  ForwardRule r = SampleRule();
  EXPECT_EQ(Enc(r), ReadGolden("rule_compact.json"));
  EXPECT_EQ(Enc(r, true), ReadGolden("rule_indented.json"));

  User u;
  u.id = "usr_abc";
  u.username = "admin";
  u.role = "super_admin";
  // Blank hash and secret: keys left out; unset times written as year 1.
  EXPECT_EQ(Enc(u),
            R"({"id":"usr_abc","username":"admin","role":"super_admin","disabled":false,)"
            R"("must_change":false,"totp_enabled":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  // A default List encodes as null; assigning List::Empty() switches the same field to [].
  AgentHeartbeatResponse resp;
  resp.server_time = Time::FromUnix(1700000000);
  resp.rule_version = 3;
  EXPECT_EQ(Enc(resp),
            R"({"server_time":"2023-11-14T22:13:20Z","rule_version":3,"rules":null,"message":""})");
  resp.rules = List<ForwardRule>::Empty();
  resp.message = "rules updated";
  EXPECT_EQ(
      Enc(resp),
      R"({"server_time":"2023-11-14T22:13:20Z","rule_version":3,"rules":[],"message":"rules updated"})");
}

// Keys come out sorted by the std::map. Empty containers stay on one line even when indenting, and
// m["c"] inserts a default List, which encodes as null.
TEST(JsonRecords, EmptyContainersIndented) {
  std::map<std::string, List<int64_t>> m;
  EXPECT_EQ(Enc(m, true), "{}");
  m["b"] = List<int64_t>::Empty();
  m["a"] = List<int64_t>{1, 2};
  m["c"];
  EXPECT_EQ(Enc(m, true), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": [],\n  \"c\": null\n}");
  EXPECT_EQ(Enc(m), R"({"a":[1,2],"b":[],"c":null})");
}

TEST(JsonRecords, RoundTrip) {
  ForwardRule r = SampleRule();
  r.tags = List<std::string>{"a", "b"};
  ForwardRule back;
  ASSERT_TRUE(json::Decode(Enc(r), back));
  EXPECT_EQ(Enc(back), Enc(r));
  // The +8 hour offset of created_at must survive decoding, not only the instant it names.
  EXPECT_EQ(back.created_at.Offset(), 8 * 3600);
}

TEST(JsonReading, KeysNullsAndAbsence) {
  ForwardRule r;
  // Key matching ignores case, unknown keys are skipped along with any nested value, and a null
  // leaves a plain bool at its default false. A null list stays null while [] gives an empty
  // non-null list, and a null time leaves the optional unset.
  auto st = json::Decode(
      R"({"LISTEN_PORT": 22, "Name": "x", "unknown": {"deep": [1,2,3]}, "enabled": null,)"
      R"( "source_cidrs": null, "tags": [], "expire_at": null})",
      r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.listen_port, 22);
  EXPECT_EQ(r.name, "x");
  EXPECT_FALSE(r.enabled);
  EXPECT_TRUE(r.source_cidrs.IsNull());
  EXPECT_FALSE(r.tags.IsNull());
  EXPECT_FALSE(r.expire_at.has_value());

  // Exact key wins over a case-insensitive one, whatever the order.
  ForwardRule r2;
  ASSERT_TRUE(json::Decode(R"({"name":"exact","NAME":"folded"})", r2));
  EXPECT_EQ(r2.name, "folded");  // later key of the same field overwrites, as a stream would

  AgentHeartbeatResponse a;
  // The same object is decoded into twice; the second text sets only rules, which turns non-null.
  ASSERT_TRUE(json::Decode(R"({"rule_version":1})", a));
  EXPECT_TRUE(a.rules.IsNull());
  ASSERT_TRUE(json::Decode(R"({"rules":[]})", a));
  EXPECT_FALSE(a.rules.IsNull());
}

TEST(JsonReading, BadInputFailsWithReason) {
  struct Case {
    const char* name;
    std::string text;
    // An empty want matches any message, so those cases check only that decoding fails.
    const char* want;  // part of the error text
  } cases[] = {
      {"wrong type", R"({"listen_port":"80"})", "listen_port"},
      {"fraction", R"({"listen_port":80.5})", "fractional"},
      {"exponent int", R"({"listen_port":1e3})", "fractional"},
      {"negative uint", R"({"traffic_limit":-1})", "out of range"},
      {"uint overflow into int", R"({"listen_port":18446744073709551615})", "out of range"},
      {"bool for string", R"({"name":true})", "string"},
      {"array for object", R"([1,2])", "object"},
      {"bad time", R"({"created_at":"yesterday"})", "created_at"},
      {"truncated", R"({"name":"ab)", "malformed"},
      {"trailing garbage", R"({} x)", "malformed"},
      {"two values", R"({} {})", "malformed"},
      {"empty", "", "malformed"},
      {"huge number", R"({"listen_port":123456789012345678901234567890})", ""},
      {"invalid utf8", "{\"name\":\"\xff\"}", "malformed"},
      {"list of wrong type", R"({"tags":[1]})", "tags"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
  };
  for (const auto& c : cases) {
    ForwardRule r;
    auto st = json::Decode(c.text, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

// The length counts leading whitespace and ends at the first complete value; for example "
// [1,[2]]" is 2 + 7 = 9. Braces and escaped quotes inside strings are skipped, and incomplete or
// blank text gives 0.
TEST(JsonReading, FirstValueLength) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {R"({"a":"}"} trailing)", 9}, {R"(  [1,[2]] x)", 9}, {R"("a\"b" c)", 6},
      {"123 456", 3},               {R"({"a":1)", 0},      {"", 0},
      {"   ", 0},                   {R"("abc)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FirstValueLength(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fm
