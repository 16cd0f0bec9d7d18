/*
 * Parses command-line flags and renders their help text in the manner of Go's flag package, with
 * %q quoting for values in messages. Each definition stores its default into the caller's variable
 * and keeps a type tag, an untyped pointer and the default text in a name-ordered map. TryParse
 * walks the arguments through parseOne, which writes parsed values through those pointers and
 * marks the flag as set; Parse adds printing and exit. The environment helpers stand apart from
 * any FlagSet.
 */
#include "common/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/strings.h"

namespace fm {

namespace {

enum class NumError { None, Syntax, Range };

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores are only digit separators: each sits between digits (a base
// prefix counts as a digit) and none ends the number.
bool underscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Only an explicit prefix counts as a digit; the lone leading 0 of an octal number is an
  // ordinary digit. For "0x_1F" the prefix sets saw to '0', so the underscore is allowed.
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed integer with Go's base-prefix rules: "0x" hex, "0o" or a leading
// "0" octal, "0b" binary, else decimal; "_" separators allowed with a prefix.
NumError parseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Kept for underscoreOK, which must see the base prefix.
  std::string_view digits_with_sign_removed = s;
  if (s.empty()) return NumError::Syntax;
  unsigned base = 10;
  bool base0 = false;
  // Any leading 0 sets base0, which alone permits underscores, so "1_000" is a syntax error while
  // "0_7" is octal 7.
  if (s[0] == '0') {
    base0 = true;
    // The size check of 3 demands a digit after the prefix: "0x" alone falls to the octal branch,
    // where 'x' is no octal digit and gives Syntax.
    if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" drops its only digit and leaves n at 0; "010" reads as 8.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // cutoff is the smallest n whose product with base overflows 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  for (char ch : s) {
    if (ch == '_' && base0) {
      underscores = true;
      continue;
    }
    char c = lowerASCII(ch);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return NumError::Syntax;
    }
    // Letters stand for 10 to 35, so 'g' in hex or '9' in octal fails here as Syntax.
    if (d >= base) return NumError::Syntax;
    if (n >= cutoff) return NumError::Range;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return NumError::Range;
    n = n1;
  }
  // Placement is checked only after all digits, so an overflowing value reports Range before any
  // misplaced underscore.
  if (underscores && !underscoreOK(digits_with_sign_removed)) return NumError::Syntax;
  constexpr uint64_t kCut = uint64_t{1} << 63;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" is accepted,
  // "9223372036854775808" is out of range.
  if (!neg && n >= kCut) return NumError::Range;
  if (neg && n > kCut) return NumError::Range;
  // Negating in unsigned arithmetic keeps 2^63 as the most negative int64 without signed overflow.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return NumError::None;
}

std::optional<bool> parseBool(std::string_view s) {
  // Exactly these six spellings each way; "yes", "tRUE" or an empty text give nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

const char* numErrorText(NumError e) {
  return e == NumError::Range ? "value out of range" : "parse error";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // 0x7f >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
  uint32_t r = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Rejects overlong forms by the per-length minimum, values above U+10FFFF and surrogates; ED A0
  // 80 decodes to 0xD800 and returns 0.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid UTF-8 sequences are copied whole; an invalid byte is escaped alone and scanning
    // resumes at the next byte, so ED A0 80 becomes three \x escapes.
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string name, Type type, void* target, std::string def_text,
                     std::string usage) {
  // A later definition of the same name replaces the whole entry, including a set mark from an
  // earlier parse.
  flags_.insert_or_assign(std::move(name),
                          Flag{type, target, std::move(def_text), std::move(usage), false});
}

// The default is stored into *target before registration, so the variable holds it even when the
// flag is never parsed.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  define(std::move(name), Type::String, target, std::move(def), std::move(usage));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  define(std::move(name), Type::Bool, target, def ? "true" : "false", std::move(usage));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  define(std::move(name), Type::Int, target, std::to_string(def), std::move(usage));
}

void FlagSet::SetUsage(std::string text) {
  usage_ = std::move(text);
  custom_usage_ = true;
}

std::string FlagSet::Usage() const {
  if (custom_usage_) return usage_;
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = flag.usage;
    std::string value_name;
    size_t open = usage.find('`');
    size_t close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    // Only the first back-quoted pair is used and its quotes dropped: "load `file` now" shows "-f
    // file" with usage "load file now". An unmatched quote leaves the usage as written; bools get
    // no type word.
    if (close != std::string::npos) {
      value_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
    } else if (flag.type == Type::String) {
      value_name = "string";
    } else if (flag.type == Type::Int) {
      value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    // Single-letter flags without a value name keep the usage on their line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string indented;
    for (char c : usage) {
      indented.push_back(c);
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    // Zero defaults are recognised by their stored text and left out of the help line.
    bool zero = (flag.type == Type::String && flag.def_text.empty()) ||
                (flag.type == Type::Bool && flag.def_text == "false") ||
                (flag.type == Type::Int && flag.def_text == "0");
    if (!zero) {
      if (flag.type == Type::String) {
        line += " (default " + GoQuote(flag.def_text) + ")";
      } else {
        line += " (default " + flag.def_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, ParseResult& result) {
  if (i >= args.size()) return false;
  const std::string& s = args[i];
  // A lone "-" or any argument not starting with a dash ends the flags and stays in Args.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects "---x" and "-=x" as syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {ParseResult::Kind::Error, "bad flag syntax: " + s};
    return false;
  }
  // The flag argument is consumed before lookup, so after an undefined flag Args starts past it.
  ++i;
  bool has_value = false;
  std::string value;
  // The search starts at 1 since a leading '=' was refused; "-n=" gives the empty value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h act only when undefined, so a program may define them as its own flags.
    if (name == "help" || name == "h") {
      result = {ParseResult::Kind::Help, ""};
    } else {
      result = {ParseResult::Kind::Error, "flag provided but not defined: -" + name};
    }
    return false;
  }
  Flag& flag = it->second;
  // A bool never consumes the next argument: "-v false" sets v to true and leaves "false" first in
  // Args.
  if (flag.type == Type::Bool) {
    if (has_value) {
      std::optional<bool> b = parseBool(value);
      if (!b) {
        result = {ParseResult::Kind::Error,
                  "invalid boolean value " + GoQuote(value) + " for -" + name + ": parse error"};
        return false;
      }
      *static_cast<bool*>(flag.target) = *b;
    } else {
      *static_cast<bool*>(flag.target) = true;
    }
  } else {
    // Other types take the next argument whatever it looks like, so "-name -x" sets name to "-x".
    if (!has_value && i < args.size()) {
      value = args[i];
      ++i;
      has_value = true;
    }
    if (!has_value) {
      result = {ParseResult::Kind::Error, "flag needs an argument: -" + name};
      return false;
    }
    if (flag.type == Type::String) {
      *static_cast<std::string*>(flag.target) = value;
    } else {
      int64_t v = 0;
      NumError e = parseInt(value, v);
      if (e != NumError::None) {
        result = {ParseResult::Kind::Error, "invalid value " + GoQuote(value) + " for flag -" +
                                                name + ": " + numErrorText(e)};
        return false;
      }
      *static_cast<int64_t*>(flag.target) = v;
    }
  }
  flag.set = true;
  return true;
}

ParseResult FlagSet::TryParse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  // parseOne returns false on the normal end and on Help or Error, recording those in result,
  // which otherwise stays Ok.
  while (parseOne(args, i, result)) {
  }
  // Args is filled from wherever parsing stopped, on Help and Error too.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r = TryParse(args);
  if (r.ok()) return;
  // Help prints only the usage and exits 0; an error line precedes the usage and exits 2.
  std::string text = r.help() ? Usage() : r.error + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(r.help() ? 0 : 2);
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int k = 1; k < argc; ++k) out.emplace_back(argv[k]);
  return out;
}

std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

int64_t EnvIntOr(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  // An empty value is not tested here; whatever ParseInt64 rejects after trimming falls back to
  // def.
  std::optional<int64_t> n = ParseInt64(TrimSpace(v));
  return n ? *n : def;
}

}  // namespace fm
