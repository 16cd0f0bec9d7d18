// A strict reader of the Prometheus text format (version 0.0.4) for tests:
// checks that every sample belongs to the family its TYPE line opened, that
// no family or series appears twice, and unescapes label values.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fm::test {

// One parsed sample line; the parser appends it even when the line also produced an error, as long
// as a name, the label set and a following space were found.
struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  // Pairs in the order they were written, including a repeated label name, while labels keeps only
  // the last value given for that name.
  std::vector<std::pair<std::string, std::string>> label_order;
  std::string value;  // as written
};

struct PromText {
  std::vector<PromSample> samples;
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> help;   // family -> help (unescaped)
  // Only the first failure is kept, and parsing goes on after it, so samples and types can still
  // be filled when this is set.
  std::string error;                         // first problem found; empty when valid

  // Samples of one name whose labels include every given pair.
  std::vector<const PromSample*> Find(std::string_view name,
                                      const std::map<std::string, std::string>& labels = {}) const {
    // A sample matches when each requested pair is present with an equal value; extra labels on
    // the sample are ignored, and an empty map matches every sample of that name.
    std::vector<const PromSample*> out;
    for (const auto& s : samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : labels) {
        auto it = s.labels.find(k);
        if (it == s.labels.end() || it->second != v) all = false;
      }
      if (all) out.push_back(&s);
    }
    return out;
  }
  // The value of the only matching sample, or nullopt.
  std::optional<double> Value(std::string_view name,
                              const std::map<std::string, std::string>& labels = {}) const {
    auto found = Find(name, labels);
    // Zero matches or several matches both give nullopt, so a caller must pass enough labels to
    // single out one series.
    if (found.size() != 1) return std::nullopt;
    const std::string& v = found[0]->value;
    // Multiplying 1e308 by 10 overflows a double, giving positive infinity.
    if (v == "+Inf") return 1e308 * 10;
    // With no end pointer, text that strtod cannot read comes back as 0 rather than as a failure.
    return std::strtod(v.c_str(), nullptr);
  }
};

// Used for both metric names and label names, so a colon is accepted in label names too.
inline bool promNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

inline PromText ParsePromText(std::string_view text) {
  PromText out;
  std::string family;  // the family the last TYPE line opened
  std::set<std::string> series;
  auto fail = [&](std::string why, std::string_view line) {
    if (out.error.empty()) out.error = why + ": " + std::string(line);
  };
  // Checked once before the loop; the empty substring leaves the message ending in ": ", and the
  // unterminated last line is still parsed.
  if (!text.empty() && text.back() != '\n') fail("no final line feed", text.substr(0, 0));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // When the last line has no line feed, pos becomes size + 1, which ends the loop.
    pos = end + 1;
    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      // Without a space, the whole rest is the name and the help text stays empty.
      std::string name(rest.substr(0, rest.find(' ')));
      std::string h;
      std::string_view raw = rest.find(' ') == std::string_view::npos
                                 ? std::string_view()
                                 : rest.substr(rest.find(' ') + 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash followed by n becomes a line feed, a backslash followed by any other
        // character keeps that character, and a lone trailing backslash is kept as written.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          h += raw[i + 1] == 'n' ? '\n' : raw[i + 1];
          ++i;
        } else {
          h += raw[i];
        }
      }
      // A repeated HELP is reported, but its text still replaces the earlier one.
      if (out.help.count(name)) fail("second HELP", line);
      out.help[name] = h;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) {
        fail("bad TYPE", line);
        continue;
      }
      // The family opens even when its type is unknown or repeated, so later samples are checked
      // against it.
      family = std::string(rest.substr(0, sp));
      std::string type(rest.substr(sp + 1));
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
          type != "untyped") {
        fail("unknown type", line);
      }
      if (out.types.count(family)) fail("family written twice", line);
      out.types[family] = type;
      continue;
    }
    if (line.starts_with("#") || line.empty()) continue;

    PromSample s;
    size_t i = 0;
    while (i < line.size() && promNameChar(line[i], i == 0)) ++i;
    s.name = std::string(line.substr(0, i));
    if (s.name.empty()) {
      fail("no metric name", line);
      continue;
    }
    std::string key = s.name;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t ns = i;
        while (i < line.size() && promNameChar(line[i], i == ns)) ++i;
        std::string lname(line.substr(ns, i - ns));
        // The name must be followed directly by =" with no spaces between.
        if (lname.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail("bad label", line);
          break;
        }
        i += 2;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          char c = line[i];
          if (c == '\\') {
            // A backslash at the end of the line leaves closed false, which reports an
            // unterminated value.
            if (i + 1 >= line.size()) break;
            char e = line[i + 1];
            if (e == 'n') {
              value += '\n';
            } else if (e == '\\' || e == '"') {
              value += e;
            } else {
              // The unknown escape still consumes both characters so scanning can continue.
              fail("bad escape", line);
            }
            i += 2;
            continue;
          }
          if (c == '"') {
            closed = true;
            ++i;
            break;
          }
          value += c;
          ++i;
        }
        if (!closed) {
          fail("unterminated label value", line);
          break;
        }
        if (s.labels.count(lname)) fail("label given twice", line);
        s.labels[lname] = value;
        s.label_order.emplace_back(lname, value);
        // The comma is optional, so a="1"b="2" and a trailing comma before } are both accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      // After a bad or unterminated label this check also fails, so the sample is dropped, while
      // the earlier message is the one kept.
      if (i >= line.size() || line[i] != '}') {
        fail("unterminated label set", line);
        continue;
      }
      ++i;
    }
    // Exactly one space must follow; a value followed by a timestamp then fails as a bad value.
    if (i >= line.size() || line[i] != ' ') {
      fail("no value", line);
      continue;
    }
    s.value = std::string(line.substr(i + 1));
    if (s.value.empty() || s.value.find(' ') != std::string::npos) fail("bad value", line);
    // The sample must belong to the open family (histograms add suffixes).
    bool belongs = s.name == family;
    if (!belongs && out.types[family] == "histogram") {
      // For a histogram family "req", the names req_bucket, req_sum and req_count are accepted.
      for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (s.name == family + std::string(suffix)) belongs = true;
      }
    }
    if (!belongs) fail("sample outside its family", line);
    std::map<std::string, std::string> sorted = s.labels;
    // Labels are joined in sorted key order, so {b="2",a="1"} on x gives "x|a=1|b=2" whatever
    // order they were written in.
    for (const auto& [k, v] : sorted) key += "|" + k + "=" + v;
    // A duplicate is reported, but the sample is still appended.
    if (!series.insert(key).second) fail("duplicate series", line);
    out.samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace fm::test
