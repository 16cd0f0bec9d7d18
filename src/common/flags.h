// A command-line flag parser with the conventions of Go's flag package:
// "-name value", "-name=value", one or two dashes, standalone booleans
// ("-v", "-v=false"), parsing stops at the first non-flag argument or after
// "--". Not thread-safe; a FlagSet is used by one thread at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct ParseResult {
  enum class Kind { Ok, Help, Error };
  Kind kind = Kind::Ok;
  // The error line for Kind::Error, e.g. "flag provided but not defined: -x".
  std::string error;

  bool ok() const { return kind == Kind::Ok; }
  bool help() const { return kind == Kind::Help; }
};

class FlagSet {
 public:
  // name appears in the default usage header "Usage of NAME:".
  explicit FlagSet(std::string name);

  // Define a flag. *target is set to def at once and to the parsed value when
  // the flag is given (the last occurrence wins). Redefining a name replaces
  // the earlier definition. A word in back quotes inside usage names the
  // value in the flag list (as in Go: "load `file`" shows "-f file").
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);

  // Replaces the whole usage text printed for -h and after an error.
  void SetUsage(std::string text);
  // The usage text: the one set, else "Usage of NAME:\n" and Defaults().
  std::string Usage() const;
  // The flag list, sorted by name, in Go's PrintDefaults layout:
  // "  -name type\n    \tusage (default ...)\n".
  std::string Defaults() const;

  // Parses args (the program name excluded). Never prints or exits.
  // "-h"/"-help", unless defined as flags, give Kind::Help.
  ParseResult TryParse(const std::vector<std::string>& args);
  // TryParse, then on help writes the usage to standard error and exits 0; on
  // an error writes the error line and the usage to standard error and exits
  // 2. Meant for program entries only.
  void Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  enum class Type { String, Bool, Int };
  struct Flag {
    Type type;
    void* target;
    std::string def_text;
    std::string usage;
    bool set = false;
  };

  void define(std::string name, Type type, void* target, std::string def_text, std::string usage);
  // Parses one flag at args[i]; advances i. Returns false when done.
  bool parseOne(const std::vector<std::string>& args, size_t& i, ParseResult& result);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::string usage_;
  bool custom_usage_ = false;
  std::vector<std::string> args_;
};

// argv[1..argc-1] as strings.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The variable's value, or def when it is unset or empty.
std::string EnvOr(const char* name, std::string def);
// The variable's value trimmed of white space and parsed as a base-10 integer
// (sign allowed), or def when unset, empty or unparsable.
int64_t EnvIntOr(const char* name, int64_t def);

// Go's %q form of a text: double quotes, with backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string GoQuote(std::string_view s);

}  // namespace fm
