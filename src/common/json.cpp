/*
 * Turns values into JSON text and JSON elements back into values. AppendQuoted and AppendDouble
 * produce string and number text, and Writer builds up one output string from begin/end, key and
 * value calls. Writer keeps a stack of "has this container got an element yet" flags and an
 * after-key flag, so commas and indentation come out right without the caller tracking them. On
 * the reading side, the Read* functions turn simdjson elements into fields, and their errors name
 * the field path. ParseDocument and FirstValueLength find values in raw text.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace fm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes for the string fast path: 0 = copy as is, 1 = needs work.
struct EscapeTable {
  bool special[256];
  // Built at compile time. Every byte from 0x80 up is marked as well, so multibyte UTF-8 gets
  // checked by DecodeRune.
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
                   c >= 0x80;
    }
  }
};
constexpr EscapeTable kEscape;

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid; sets cp.
size_t DecodeRune(const unsigned char* s, size_t n, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Rejects stray continuation bytes 0x80–0xBF and the overlong leads 0xC0 and 0xC1.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    // The length check catches a sequence cut off by the end of the input. Example: C3 A9 gives cp
    // = (0x03 << 6) | 0x29 = 0xE9.
    if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return 0;
    cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (i + 2 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return 0;
    // An E0 lead with a second byte below A0 would encode a value below U+0800.
    if (c == 0xE0 && s[i + 1] < 0xA0) return 0;   // overlong
    // ED A0..BF would encode U+D800–U+DFFF.
    if (c == 0xED && s[i + 1] >= 0xA0) return 0;  // surrogates
    cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 ||
        (s[i + 3] & 0xC0) != 0x80) {
      return 0;
    }
    if (c == 0xF0 && s[i + 1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[i + 1] >= 0x90) return 0;  // above U+10FFFF
    cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
         (s[i + 3] & 0x3Fu);
    return 4;
  }
  // Leads from F5 up would start values above U+10FFFF.
  return 0;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  out.push_back('"');
  // start marks the first byte not yet copied, so runs of plain bytes go out in one append.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (!kEscape.special[c]) {
      ++i;
      continue;
    }
    // Valid multibyte sequences stay in the pending run. Only an invalid byte, U+2028 or U+2029
    // flushes it.
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = DecodeRune(s, n, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(sv.data() + start, i - start);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      start = i;
      continue;
    }
    out.append(sv.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  // Copies the run left after the last escape, which is the whole input when nothing needed
  // escaping.
  out.append(sv.data() + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero and magnitudes from 1e-6 up to just below 1e21 use fixed notation; everything else uses
  // the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // "1e-07" -> "1e-7": no leading zero in a two-digit negative exponent.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  // Without a precision, to_chars gives the shortest round-trip digits. For example 0.5 gives
  // "0.5" and 1e20 gives "100000000000000000000".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::BeforeValue() {
  // A value right after a key takes no comma or newline. Key already wrote the separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Top-level values get no separator.
  if (has_elem_.empty()) return;
  if (has_elem_.back()) out_.push_back(',');
  has_elem_.back() = true;
  if (indent_) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  ++depth_;
  has_elem_.push_back(false);
}

void Writer::EndObject() {
  // Must pair with BeginObject, because has_elem_.back() needs an open container. An empty object
  // closes as {} with no newline.
  --depth_;
  bool had = has_elem_.back();
  has_elem_.pop_back();
  if (indent_ && had) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  ++depth_;
  has_elem_.push_back(false);
}

void Writer::EndArray() {
  --depth_;
  bool had = has_elem_.back();
  has_elem_.pop_back();
  if (indent_ && had) Newline();
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

// The key bytes are copied unescaped, so the caller must pass a key with no quote, backslash or
// control byte.
void Writer::PlainKey(std::string_view key) {
  BeforeValue();
  out_.push_back('"');
  out_.append(key);
  out_.push_back('"');
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::TimeValue(const Time& t) {
  BeforeValue();
  out_.push_back('"');
  t.AppendFormat(out_);
  out_.push_back('"');
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double v) {
  BeforeValue();
  // On a non-finite value this writes 0 so the text stays well-formed, and keeps only the first
  // error. Encode then drops the output.
  if (!AppendDouble(out_, v)) {
    if (!failed_) {
      failed_ = true;
      error_ = "json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    out_.push_back('0');
  }
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

// ---- Reading -------------------------------------------------------------

std::string_view TypeName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  // All three numeric element kinds report "number", so messages do not expose simdjson's
  // integer/double split.
  switch (t) {
    case T::ARRAY:
      return "array";
    case T::OBJECT:
      return "object";
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE:
      return "number";
    case T::STRING:
      return "string";
    case T::BOOL:
      return "bool";
    case T::NULL_VALUE:
      return "null";
  }
  return "value";
}

// Example: a string element for field "id" wanting "integer" gives: json: cannot unmarshal string
// into field "id" of type integer.
Error TypeError(Element el, std::string_view want, std::string_view path) {
  std::string msg = "json: cannot unmarshal ";
  msg += TypeName(el.type());
  if (path.empty()) {
    msg += " into value of type ";
  } else {
    msg += " into field \"";
    msg += path;
    msg += "\" of type ";
  }
  msg += want;
  return Error(msg);
}

// Folds ASCII letters only. Other bytes must match exactly.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status ReadString(Element el, std::string& out, std::string_view path) {
  std::string_view s;
  if (el.get(s) != simdjson::SUCCESS) return Fail(TypeError(el, "string", path));
  out.assign(s.data(), s.size());
  return {};
}

Status ReadBool(Element el, bool& out, std::string_view path) {
  bool b;
  if (el.get(b) != simdjson::SUCCESS) return Fail(TypeError(el, "bool", path));
  out = b;
  return {};
}

Status ReadInt64(Element el, int64_t& out, std::string_view path, int64_t lo, int64_t hi) {
  using T = simdjson::dom::element_type;
  auto where = [&] { return path.empty() ? std::string("value") : "field \"" + std::string(path) + "\""; };
  // lo and hi come from ReadValue as the target type's limits. For example, 3000000000 into an int
  // field fails as out of range.
  switch (el.type()) {
    case T::INT64: {
      int64_t v = el.get_int64().value_unsafe();
      if (v < lo || v > hi) return Fail("json: number " + std::to_string(v) + " out of range for " + where());
      out = v;
      return {};
    }
    // A UINT64 element is reported out of range without being compared against hi.
    case T::UINT64:
      return Fail("json: number " + std::to_string(el.get_uint64().value_unsafe()) +
                  " out of range for " + where());
    // Any number stored as a double, such as 1.5 or 1e3, is refused even when its value is whole.
    case T::DOUBLE:
      return Fail("json: fractional number not allowed for integer " + where());
    default:
      return Fail(TypeError(el, "integer", path));
  }
}

Status ReadUint64(Element el, uint64_t& out, std::string_view path) {
  using T = simdjson::dom::element_type;
  auto where = [&] { return path.empty() ? std::string("value") : "field \"" + std::string(path) + "\""; };
  switch (el.type()) {
    case T::INT64: {
      int64_t v = el.get_int64().value_unsafe();
      if (v < 0) return Fail("json: number " + std::to_string(v) + " out of range for " + where());
      out = static_cast<uint64_t>(v);
      return {};
    }
    case T::UINT64:
      out = el.get_uint64().value_unsafe();
      return {};
    case T::DOUBLE:
      return Fail("json: fractional number not allowed for integer " + where());
    default:
      return Fail(TypeError(el, "unsigned integer", path));
  }
}

Status ReadDouble(Element el, double& out, std::string_view path) {
  using T = simdjson::dom::element_type;
  // Integer elements are accepted and converted to double.
  switch (el.type()) {
    case T::INT64:
      out = static_cast<double>(el.get_int64().value_unsafe());
      return {};
    case T::UINT64:
      out = static_cast<double>(el.get_uint64().value_unsafe());
      return {};
    case T::DOUBLE:
      out = el.get_double().value_unsafe();
      return {};
    default:
      return Fail(TypeError(el, "number", path));
  }
}

Status ReadTime(Element el, Time& out, std::string_view path) {
  std::string_view s;
  if (el.get(s) != simdjson::SUCCESS) return Fail(TypeError(el, "time (RFC 3339 string)", path));
  auto t = Time::Parse(s);
  if (!t) {
    return Fail("json: parsing time \"" + std::string(s) + "\" as RFC 3339 for field \"" +
                std::string(path) + "\"");
  }
  out = *t;
  return {};
}

Result<simdjson::dom::element> ParseDocument(simdjson::dom::parser& parser,
                                             std::string_view text) {
  simdjson::dom::element el;
  // Passing true lets the parser copy the text into a padded buffer, since a string_view carries
  // no padding. The element returned points into parser, so parser must outlive it.
  auto err = parser.parse(text.data(), text.size(), true).get(el);
  if (err != simdjson::SUCCESS) {
    return Fail(std::string("json: malformed input: ") + simdjson::error_message(err));
  }
  return el;
}

// Does not validate. It only counts brackets outside strings, so a mismatched "{]" still ends a
// value. Example: "  {\"a\":[1]} x" returns 11, counting the leading spaces.
size_t FirstValueLength(std::string_view s) {
  size_t i = 0;
  auto ws = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  if (i >= s.size()) return 0;
  char c = s[i];
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool in_str = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_str) {
        // Skips the byte after a backslash, so an escaped quote does not end the string.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_str = false;
        }
        continue;
      }
      if (ch == '"') {
        in_str = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    // Text that ends before its brackets close returns 0.
    return 0;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return 0;
  }
  // Scalars: up to the next delimiter.
  while (i < s.size() && !ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '{' &&
         s[i] != '[' && s[i] != '"') {
    ++i;
  }
  return i;
}

}  // namespace fm::json
