/*
 * Exercises FlagSet, a command-line parser whose results and messages follow Go's flag package.
 * Defining a flag binds it to a caller variable and writes the default at once. TryParse returns a
 * kind (Ok, Help or Error) with an error text, Args holds what follows the flags, and Usage or
 * Defaults render the help text. Parse wraps TryParse and exits the process; the file also covers
 * the EnvOr, EnvIntOr and GoQuote helpers.
 */
#include "common/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace fm {
namespace {

// Targets for the four flags that define binds; a fresh instance per case keeps one case's values
// out of the next.
struct Values {
  std::string addr;
  std::string name;
  bool version = false;
  int64_t seconds = 0;
};

// Gives most flags a non-empty default, so a case can tell a parsed value from the default.
void define(FlagSet& fs, Values& v) {
  fs.String("addr", &v.addr, "127.0.0.1:10028", "panel listen address");
  fs.String("name", &v.name, "", "node name");
  fs.Bool("version", &v.version, false, "print version");
  fs.Int("rollback-seconds", &v.seconds, 60, "strict firewall rollback timer in seconds");
}

TEST(FlagSet, ParseTable) {
  using K = ParseResult::Kind;
  // Expected fields default to define's defaults, so each case lists only what it changes. rest is
  // what Args must hold afterwards; for example, with "-version false" the bool takes no separate
  // value, so "false" ends the flags and lands in rest.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    K kind;
    std::string error;
    std::string addr = "127.0.0.1:10028";
    std::string name = "";
    bool version = false;
    int64_t seconds = 60;
    std::vector<std::string> rest = {};
  } cases[] = {
      {"no arguments", {}, K::Ok, ""},
      {"separate value", {"-addr", "0.0.0.0:80"}, K::Ok, "", "0.0.0.0:80"},
      {"joined value", {"-addr=:81"}, K::Ok, "", ":81"},
      {"double dash", {"--addr", ":82"}, K::Ok, "", ":82"},
      {"double dash joined", {"--addr=:83"}, K::Ok, "", ":83"},
      {"value with equals", {"-name=a=b"}, K::Ok, "", "127.0.0.1:10028", "a=b"},
      {"empty joined value", {"-name="}, K::Ok, ""},
      {"value looking like a flag",
       {"-name", "-version"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "-version"},
      {"standalone bool", {"-version"}, K::Ok, "", "127.0.0.1:10028", "", true},
      {"bool joined true", {"-version=true"}, K::Ok, "", "127.0.0.1:10028", "", true},
      {"bool joined 1", {"--version=1"}, K::Ok, "", "127.0.0.1:10028", "", true},
      {"bool joined false", {"-version", "-version=false"}, K::Ok, ""},
      {"bool takes no separate value",
       {"-version", "false"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "",
       true,
       60,
       {"false"}},
      {"int", {"-rollback-seconds", "90"}, K::Ok, "", "127.0.0.1:10028", "", false, 90},
      {"int negative", {"-rollback-seconds=-5"}, K::Ok, "", "127.0.0.1:10028", "", false, -5},
      {"int hex", {"-rollback-seconds=0x10"}, K::Ok, "", "127.0.0.1:10028", "", false, 16},
      {"int octal", {"-rollback-seconds=010"}, K::Ok, "", "127.0.0.1:10028", "", false, 8},
      {"int separators", {"-rollback-seconds=0x_1_0"}, K::Ok, "", "127.0.0.1:10028", "", false, 16},
      {"last wins",
       {"-rollback-seconds", "1", "-rollback-seconds", "2"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "",
       false,
       2},
      {"stops at positional",
       {"-version", "run", "-name", "x"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "",
       true,
       60,
       {"run", "-name", "x"}},
      {"lone dash is positional",
       {"-", "-version"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "",
       false,
       60,
       {"-", "-version"}},
      {"double dash ends flags",
       {"-version", "--", "-name", "x"},
       K::Ok,
       "",
       "127.0.0.1:10028",
       "",
       true,
       60,
       {"-name", "x"}},
      {"help", {"-h"}, K::Help, ""},
      {"help long", {"-help"}, K::Help, ""},
      {"help double dash", {"--help"}, K::Help, ""},
      {"undefined", {"-x"}, K::Error, "flag provided but not defined: -x"},
      {"undefined joined", {"--port=1"}, K::Error, "flag provided but not defined: -port"},
      {"missing value", {"-addr"}, K::Error, "flag needs an argument: -addr"},
      {"bad int",
       {"-rollback-seconds", "abc"},
       K::Error,
       "invalid value \"abc\" for flag -rollback-seconds: parse error"},
      {"int fraction",
       {"-rollback-seconds=1.5"},
       K::Error,
       "invalid value \"1.5\" for flag -rollback-seconds: parse error"},
      {"int misplaced separator",
       {"-rollback-seconds=1_0"},
       K::Error,
       "invalid value \"1_0\" for flag -rollback-seconds: parse error"},
      {"int out of range",
       {"-rollback-seconds=9223372036854775808"},
       K::Error,
       "invalid value \"9223372036854775808\" for flag -rollback-seconds: value out of range"},
      {"bad bool",
       {"-version=yes"},
       K::Error,
       "invalid boolean value \"yes\" for -version: parse error"},
      {"empty bool",
       {"-version="},
       K::Error,
       "invalid boolean value \"\" for -version: parse error"},
      {"three dashes", {"---version"}, K::Error, "bad flag syntax: ---version"},
      {"dash equals", {"-=x"}, K::Error, "bad flag syntax: -=x"},
      {"quoted value in error",
       {"-rollback-seconds=a\"b\n"},
       K::Error,
       "invalid value \"a\\\"b\\n\" for flag -rollback-seconds: parse error"},
  };
  // Each case builds a new FlagSet. Values and Args are compared only for Ok cases; for Help and
  // Error only the kind and message are checked. Integers follow Go's base-prefix rules: 0x10 is
  // 16, 010 is 8, and underscores are accepted only after a prefix, so 0x_1_0 gives 16 while 1_0
  // is a parse error.
  for (const auto& c : cases) {
    FlagSet fs("test");
    Values v;
    define(fs, v);
    ParseResult r = fs.TryParse(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    if (c.kind != K::Ok) continue;
    EXPECT_EQ(v.addr, c.addr) << c.label;
    EXPECT_EQ(v.name, c.name) << c.label;
    EXPECT_EQ(v.version, c.version) << c.label;
    EXPECT_EQ(v.seconds, c.seconds) << c.label;
    EXPECT_EQ(fs.Args(), c.rest) << c.label;
  }
}

TEST(FlagSet, DefaultsAreSetAtDefinitionAndIsSetTracksTheCommandLine) {
  FlagSet fs("test");
  Values v;
  v.addr = "stale";
  define(fs, v);
  EXPECT_EQ(v.addr, "127.0.0.1:10028");
  EXPECT_EQ(v.seconds, 60);
  ASSERT_TRUE(fs.TryParse({"-version=false", "-name", "n1"}).ok());
  EXPECT_TRUE(fs.IsSet("version"));
  EXPECT_TRUE(fs.IsSet("name"));
  EXPECT_FALSE(fs.IsSet("addr"));
  EXPECT_FALSE(fs.IsSet("nope"));
}

// -h and -help ask for help only while no flag of that name exists; once h is defined, -h sets it
// and -help still asks for help.
TEST(FlagSet, HelpAndHAreOrdinaryFlagsWhenDefined) {
  FlagSet fs("test");
  bool h = false;
  fs.Bool("h", &h, false, "human output");
  ASSERT_TRUE(fs.TryParse({"-h"}).ok());
  EXPECT_TRUE(h);
  EXPECT_TRUE(fs.TryParse({"-help"}).help());
}

// Usage lists flags sorted by name. A back-quoted word in the text becomes the value name (-c
// file), and a bool shows no type; a one-letter bool shares its line with the text. Zero defaults
// (empty string, 0, false) are omitted, string defaults are Go-quoted, and each continuation line
// of multi-line text is indented with a tab.
TEST(FlagSet, DefaultUsage) {
  FlagSet fs("ferrymesh-panel");
  Values v;
  define(fs, v);
  std::string file;
  bool b = true;
  int64_t zero = 0;
  fs.String("c", &file, "", "load configuration from `file`");
  fs.Bool("q", &b, true, "quiet\nand calm");
  fs.Int("z", &zero, 0, "zero default");
  fs.String("quote", &file, "a\"b", "quoted default");
  EXPECT_EQ(fs.Usage(),
            "Usage of ferrymesh-panel:\n"
            "  -addr string\n"
            "    \tpanel listen address (default \"127.0.0.1:10028\")\n"
            "  -c file\n"
            "    \tload configuration from file\n"
            "  -name string\n"
            "    \tnode name\n"
            "  -q\tquiet\n"
            "    \tand calm (default true)\n"
            "  -quote string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -rollback-seconds int\n"
            "    \tstrict firewall rollback timer in seconds (default 60)\n"
            "  -version\n"
            "    \tprint version\n"
            "  -z int\n"
            "    \tzero default\n");
}

// SetUsage replaces the whole usage text, and Defaults gives the flag list alone, so a custom
// header can be put before it.
TEST(FlagSet, CustomUsageReplacesTheDefault) {
  FlagSet fs("ferrymesh-agent");
  Values v;
  define(fs, v);
  fs.SetUsage("usage: ferrymesh-agent [flags] | rescue\n" + fs.Defaults());
  EXPECT_TRUE(fs.Usage().starts_with("usage: ferrymesh-agent [flags] | rescue\n  -addr string\n"));
}

// On help, Parse prints the usage and exits 0. On a parse error it prints the error and then the
// usage and exits 2, and on success it returns. The patterns are matched against what the process
// writes to stderr.
TEST(FlagSetDeathTest, ParseExitsLikeGo) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog");
    Values v;
    define(fs, v);
    fs.Parse(args);
    std::exit(7);  // reached only when parsing succeeded
  };
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "^Usage of prog:\n  -addr string");
  EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of prog:\n");
  EXPECT_EXIT(run({"-version"}), ::testing::ExitedWithCode(7), "");
}

TEST(Env, OrHelpers) {
  const char* var = "FM_FLAGS_TEST_VARIABLE";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want_text;
    int64_t want_int;
  } cases[] = {
      {nullptr, "def", 60}, {"", "def", 60},      {"x", "x", 60},
      {" 42 ", " 42 ", 42}, {"-7", "-7", -7},     {"+3", "+3", 3},
      {"4.5", "4.5", 60},   {"0x10", "0x10", 60}, {"\t90\n", "\t90\n", 90},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(var);
    } else {
      setenv(var, c.value, 1);
    }
    EXPECT_EQ(EnvOr(var, "def"), c.want_text) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(EnvIntOr(var, 60), c.want_int) << (c.value ? c.value : "(unset)");
  }
  // Unset again so the variable does not reach later tests in the same process.
  unsetenv(var);
}

// GoQuote wraps the text in double quotes and escapes quote, backslash and control bytes: tab
// becomes \t, and others, DEL included, become \xNN. Valid UTF-8 stays as is, while an invalid
// byte such as 0xff is escaped.
TEST(GoQuote, Cases) {
  EXPECT_EQ(GoQuote(""), "\"\"");
  EXPECT_EQ(GoQuote("a b"), "\"a b\"");
  EXPECT_EQ(GoQuote("\"\\\t\x01\x7f"), "\"\\\"\\\\\\t\\x01\\x7f\"");
  EXPECT_EQ(GoQuote("严格"), "\"严格\"");
  EXPECT_EQ(GoQuote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace fm
