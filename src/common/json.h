// The JSON layer: one field declaration per record drives both the writer
// and the reader, so the two cannot drift apart.
//
// Declaring a record:
//   template <> struct JsonSchema<Rule> {
//     static constexpr auto fields = std::make_tuple(
//         JsonField("id", &Rule::id), JsonField("expire_at", &Rule::expire_at, kOmitEmpty));
//   };
// Supported member types: std::string, bool, int64_t, int, uint64_t, double, Time,
// std::optional<Time>, List<T>, std::map<std::string, T>, std::vector<T> and
// other declared records.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace fm {

// A list that remembers whether it is absent (written as null) or present
// (written as [] when empty). Any list read from a JSON array is present.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v), present_(true) {}
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), present_(true) {}
  // An empty but present list: written as [].
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool p = true) { present_ = p; }
  void Reset() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

inline constexpr bool kOmitEmpty = true;

template <class C, class M>
struct JsonFieldDecl {
  std::string_view key;
  M C::*member;
  bool omit_empty;
};

template <class C, class M>
constexpr JsonFieldDecl<C, M> JsonField(std::string_view key, M C::*member, bool omit = false) {
  return {key, member, omit};
}

template <class T>
struct JsonSchema;  // specialised per record

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(JsonSchema<T>::fields)>> : std::true_type {};

namespace json {

// Appends JSON text to one string, compact or indented by two spaces.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}
  // Writes into buffer's storage (cleared first), so a caller that encodes
  // often can hand back the same capacity each time.
  Writer(bool indent, std::string&& buffer) : out_(std::move(buffer)), indent_(indent) {
    out_.clear();
  }
  void Reserve(size_t n) { out_.reserve(n); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key known to need no escaping (declared field names).
  void PlainKey(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // a non-finite value marks the writer failed
  void Bool(bool v);
  void Null();
  void TimeValue(const Time& t);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  bool indent_;
  int depth_ = 0;
  // Per open container: has it got any element yet?
  std::vector<char> has_elem_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string error_;
};

// Appends s as a quoted JSON string with the system's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// Shortest round-trip float text, exponent form below 1e-6 and from 1e21.
// Returns false for a non-finite value.
bool AppendDouble(std::string& out, double v);

template <class T>
void WriteValue(Writer& w, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return v == 0;
  } else {
    return false;
  }
}

template <class T>
void WriteRecord(Writer& w, const T& rec) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = rec.*(f.member);
              if (f.omit_empty && IsEmptyValue(member)) return;
              w.PlainKey(f.key);
              WriteValue(w, member);
            }(),
            ...);
      },
      JsonSchema<T>::fields);
  w.EndObject();
}

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.TimeValue(v);
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    if (v) {
      w.TimeValue(*v);
    } else {
      w.Null();
    }
  } else if constexpr (IsList<T>::value) {
    if (v.IsNull()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map iterates in ascending byte order
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (IsRecord<T>::value) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Encodes a value; fails only for a non-finite float.
template <class T>
Result<std::string> Encode(const T& v, bool indent = false) {
  Writer w(indent);
  w.Reserve(256);
  WriteValue(w, v);
  if (w.failed()) return Fail(w.error());
  return w.Take();
}

// ---- Reading -------------------------------------------------------------

using Element = simdjson::dom::element;

std::string_view TypeName(simdjson::dom::element_type t);
Error TypeError(Element el, std::string_view want, std::string_view path);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T>
Status ReadValue(Element el, T& out, std::string_view path);

template <class T>
Status ReadRecord(Element el, T& out, std::string_view path) {
  simdjson::dom::object obj;
  if (el.get(obj) != simdjson::SUCCESS) return Fail(TypeError(el, "object", path));
  constexpr size_t n = std::tuple_size_v<decltype(JsonSchema<T>::fields)>;
  for (auto kv : obj) {
    std::string_view key = kv.key;
    // Exact match first, then letter case ignored.
    size_t match = n;
    size_t idx = 0;
    std::apply([&](const auto&... f) { ((match == n && f.key == key ? match = idx : 0, ++idx), ...); },
               JsonSchema<T>::fields);
    if (match == n) {
      idx = 0;
      std::apply(
          [&](const auto&... f) {
            ((match == n && KeyEqualFold(f.key, key) ? match = idx : 0, ++idx), ...);
          },
          JsonSchema<T>::fields);
    }
    if (match == n) continue;  // unknown keys are ignored
    Status st;
    idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (idx++ != match) return;
                st = ReadValue(kv.value, out.*(f.member), f.key);
              }(),
              ...);
        },
        JsonSchema<T>::fields);
    if (!st) return st;
  }
  return {};
}

Status ReadString(Element el, std::string& out, std::string_view path);
Status ReadBool(Element el, bool& out, std::string_view path);
Status ReadInt64(Element el, int64_t& out, std::string_view path, int64_t lo, int64_t hi);
Status ReadUint64(Element el, uint64_t& out, std::string_view path);
Status ReadDouble(Element el, double& out, std::string_view path);
Status ReadTime(Element el, Time& out, std::string_view path);

template <class T>
Status ReadValue(Element el, T& out, std::string_view path) {
  const bool is_null = el.is_null();
  if constexpr (std::is_same_v<T, std::string>) {
    if (is_null) return {};
    return ReadString(el, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (is_null) return {};
    return ReadBool(el, out, path);
  } else if constexpr (std::is_same_v<T, double>) {
    if (is_null) return {};
    return ReadDouble(el, out, path);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (is_null) return {};
    int64_t v = 0;
    auto st = ReadInt64(el, v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    if (is_null) return {};
    uint64_t v = 0;
    auto st = ReadUint64(el, v, path);
    if (!st) return st;
    if (v > std::numeric_limits<T>::max()) {
      return Fail("json: number out of range for field \"" + std::string(path) + "\"");
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (is_null) return {};
    return ReadTime(el, out, path);
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    if (is_null) {
      out.reset();
      return {};
    }
    Time t;
    auto st = ReadTime(el, t, path);
    if (st) out = t;
    return st;
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (is_null) {
      if constexpr (IsList<T>::value) {
        out.Reset();
      } else {
        out.clear();
      }
      return {};
    }
    simdjson::dom::array arr;
    if (el.get(arr) != simdjson::SUCCESS) return Fail(TypeError(el, "array", path));
    out.clear();
    if constexpr (IsList<T>::value) out.SetPresent(true);
    for (auto item : arr) {
      typename T::value_type v{};
      auto st = ReadValue(item, v, path);
      if (!st) return st;
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (is_null) {
      out.clear();
      return {};
    }
    simdjson::dom::object obj;
    if (el.get(obj) != simdjson::SUCCESS) return Fail(TypeError(el, "object", path));
    for (auto kv : obj) {
      typename T::mapped_type v{};
      auto st = ReadValue(kv.value, v, path);
      if (!st) return st;
      out[std::string(kv.key)] = std::move(v);
    }
    return {};
  } else if constexpr (IsRecord<T>::value) {
    if (is_null) return {};
    return ReadRecord(el, out, path);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Parses text that must hold exactly one JSON value (surrounding white space
// allowed). The error says what was wrong.
Result<simdjson::dom::element> ParseDocument(simdjson::dom::parser& parser,
                                             std::string_view text);

// Decodes text holding exactly one JSON value into v (left at zero first).
template <class T>
Status Decode(std::string_view text, T& v) {
  simdjson::dom::parser parser;
  auto el = ParseDocument(parser, text);
  if (!el) return Fail(el.error());
  return ReadValue(*el, v, "");
}

// Length of the first JSON value at the start of text (after leading white
// space), or 0 when text does not start with a complete value. Used by
// readers that, like a stream decoder, take the first value and leave the rest.
size_t FirstValueLength(std::string_view text);

}  // namespace json
}  // namespace fm
