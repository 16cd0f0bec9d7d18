/*
 * Parses rendered ruleset scripts into models of counters, sets and maps with their elements, and
 * chains with their rule lines. RenderTableDelta diffs two such models into an nft script that
 * edits the table in place: it flushes and refills only the changed chains, deletes and adds only
 * the differing elements, and orders counter adds and deletes so every reference stays valid. It
 * returns false when the collections or chains differ in name, kind or order. ownerOfScriptLine
 * and ruleNamedByError map the lines of an nft error back to the rule that produced them.
 */
#include "agent/nft/table_delta.h"

#include <algorithm>
#include <charconv>

#include "agent/nft/ruleset_render.h"
#include "common/rule_ports.h"
#include "common/strings.h"

namespace fm::nft {

namespace {

constexpr std::string_view kTable = "inet ferrymesh";

// Render order of element keys: ports numerically (decimal without leading
// zeros: shorter is smaller), addresses as text.
bool keyLess(std::string_view collection, std::string_view a, std::string_view b) {
  // target_ips keys are addresses compared as text; the other collections are keyed by decimal
  // port, so "80" sorts before "443" because shorter comes first, and equal lengths compare
  // byte-wise.
  if (collection.starts_with("target_ips")) return a < b;
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool startsWithConsume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

void command(std::string& out, std::string_view verb, std::string_view what, std::string_view name,
             std::string_view tail = {}) {
  out.append(verb).append(" ").append(what).append(" ").append(kTable).append(" ").append(name);
  if (!tail.empty()) out.append(" ").append(tail);
  out.push_back('\n');
}

void elementCommand(std::string& out, std::string_view verb, std::string_view collection,
                    const TableModel::Element& e, bool with_value) {
  out.append(verb).append(" element ").append(kTable).append(" ").append(collection);
  out.append(" { ").append(e.key);
  if (with_value && !e.value.empty()) out.append(" : ").append(e.value);
  out.append(" }\n");
}

}  // namespace

// Reads the script line by line by its fixed indentation: two spaces open a counter, set, map or
// chain, "  }" closes it, and four-space lines inside hold its elements or rule lines.
TableModel TableModel::FromScript(std::string script) {
  TableModel m;
  m.script_ = std::move(script);
  std::string_view text = m.script_;
  Collection* collection = nullptr;
  Chain* chain = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Ends the current set, map or chain, so that later four-space lines are not attributed to it.
    if (line == "  }") {
      collection = nullptr;
      chain = nullptr;
      continue;
    }
    std::string_view rest = line;
    if (startsWithConsume(rest, "  counter ")) {
      m.counters_.push_back(rest.substr(0, rest.find(' ')));
    } else if (startsWithConsume(rest, "  set ") || startsWithConsume(rest, "  map ")) {
      // line.substr(2, 3) takes "set" or "map" right after the indent as the kind.
      m.collections_.push_back({line.substr(2, 3), rest.substr(0, rest.find(' ')), {}});
      collection = &m.collections_.back();
    } else if (startsWithConsume(rest, "  chain ")) {
      m.chains_.push_back({rest.substr(0, rest.find(' ')), {}});
      chain = &m.chains_.back();
    } else if (collection && startsWithConsume(rest, "    elements = { ")) {
      if (rest.ends_with(" }")) rest.remove_suffix(2);
      while (!rest.empty()) {
        size_t comma = rest.find(", ");
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        size_t colon = item.find(" : ");
        if (colon == std::string_view::npos) {
          collection->elements.push_back({item, {}});
        } else {
          collection->elements.push_back({item.substr(0, colon), item.substr(colon + 3)});
        }
      }
    } else if (chain && startsWithConsume(rest, "    ") && !rest.starts_with("type ")) {
      chain->rules.push_back(rest);
    }
  }
  // Counters are sorted so that RenderTableDelta can merge the two lists; elements keep script
  // order, which the merge expects to follow keyLess.
  std::sort(m.counters_.begin(), m.counters_.end());
  return m;
}

// One for the table, plus each counter, set or map and chain, plus every rule line: 3 counters, 2
// maps and 1 chain of 4 rules give 1+6+4 = 11.
int64_t TableModel::ObjectCount() const {
  int64_t n = 1 + static_cast<int64_t>(counters_.size() + collections_.size() + chains_.size());
  for (const auto& c : chains_) n += static_cast<int64_t>(c.rules.size());
  return n;
}

bool RenderTableDelta(const TableModel& from, const TableModel& to, std::string* out) {
  const auto& fc = from.collections();
  const auto& tc = to.collections();
  const auto& fch = from.chains();
  const auto& tch = to.chains();
  // Returns false when sets, maps or chains were added, removed, renamed, reordered or changed
  // kind; the delta only edits their contents.
  if (fc.size() != tc.size() || fch.size() != tch.size()) return false;
  for (size_t i = 0; i < fc.size(); ++i) {
    if (fc[i].name != tc[i].name || fc[i].kind != tc[i].kind) return false;
  }
  for (size_t i = 0; i < fch.size(); ++i) {
    if (fch[i].name != tch[i].name) return false;
  }

  std::string s;
  // A changed chain is flushed at the start, and its whole rule list is added again near the end,
  // after the counters and elements its rules may name.
  std::vector<bool> chain_changed(tch.size());
  for (size_t i = 0; i < tch.size(); ++i) {
    chain_changed[i] = fch[i].rules != tch[i].rules;
    if (chain_changed[i]) command(s, "flush", "chain", tch[i].name);
  }

  // Elements, by a merge of the two sorted lists.
  std::string adds;
  for (size_t i = 0; i < tc.size(); ++i) {
    const auto& a = fc[i].elements;
    const auto& b = tc[i].elements;
    std::string_view name = tc[i].name;
    size_t x = 0, y = 0;
    while (x < a.size() || y < b.size()) {
      // A key only in the old list is deleted. Deletes go straight into s after the flushes, while
      // adds are collected separately for later.
      if (y == b.size() || (x < a.size() && keyLess(name, a[x].key, b[y].key))) {
        elementCommand(s, "delete", name, a[x++], false);
      } else if (x == a.size() || keyLess(name, b[y].key, a[x].key)) {
        elementCommand(adds, "add", name, b[y++], true);
      } else {
        // The same key with a different value, such as a new DNAT target for a port, is deleted
        // and then added, since adding over an existing key fails with "File exists".
        if (a[x].value != b[y].value) {
          elementCommand(s, "delete", name, a[x], false);
          elementCommand(adds, "add", name, b[y], true);
        }
        ++x;
        ++y;
      }
    }
  }

  // Counters: new ones before the elements that name them, old ones after
  // everything that named them is gone.
  std::string drops;
  const auto& ca = from.counters();
  const auto& cb = to.counters();
  size_t x = 0, y = 0;
  while (x < ca.size() || y < cb.size()) {
    // Counters only in the old model go to drops, which run last. Counters only in the new model
    // are added before the element adds, so elements and rules that name them find them.
    if (y == cb.size() || (x < ca.size() && ca[x] < cb[y])) {
      command(drops, "delete", "counter", ca[x++]);
    } else if (x == ca.size() || cb[y] < ca[x]) {
      command(s, "add", "counter", cb[y++]);
    } else {
      ++x;
      ++y;
    }
  }
  // Final order: chain flushes, element deletes, counter adds, element adds, the rules of changed
  // chains, counter deletes.
  s += adds;
  for (size_t i = 0; i < tch.size(); ++i) {
    if (!chain_changed[i]) continue;
    for (auto rule : tch[i].rules) command(s, "add", "rule", tch[i].name, rule);
  }
  s += drops;
  *out = std::move(s);
  return true;
}

std::string ownerOfScriptLine(std::string_view line, const std::vector<resolvedRule>& rules) {
  line = TrimSpace(line);
  // A counter name anywhere in the line.
  if (size_t at = line.find("fm_"); at != std::string_view::npos) {
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '}' && line[end] != ',' &&
           line[end] != '"') {
      ++end;
    }
    std::string_view name = line.substr(at, end - at);
    for (const auto& r : rules) {
      if (hasSeveralTargets(r.rule) && targetChainName(r.rule.id) == name) return r.rule.id;
      for (auto p : protocolsOf(r.rule.protocol)) {
        if (counterName(r.rule.id, p) == name || connCounterName(r.rule.id, p) == name) {
          return r.rule.id;
        }
      }
    }
    return "";
  }
  // An element command: "VERB element inet ferrymesh NAME { KEY ...".
  constexpr std::string_view kElement = " element inet ferrymesh ";
  size_t el = line.find(kElement);
  if (el == std::string_view::npos) return "";
  std::string_view rest = line.substr(el + kElement.size());
  std::string_view collection = rest.substr(0, rest.find(' '));
  size_t brace = rest.find("{ ");
  if (brace == std::string_view::npos) return "";
  std::string_view key = rest.substr(brace + 2);
  key = key.substr(0, key.find_first_of(" ,}"));
  // Only forwarded rules are searched, so a rule left out by refusal or a port conflict is never
  // named for an element.
  const std::vector<resolvedRule> forwarded = forwardedRules(rules);
  if (collection.starts_with("target_ips")) {
    for (const auto& r : forwarded) {
      if ((collection == "target_ips" ? r.target_ip : r.target_ip6) == key) return r.rule.id;
    }
    return "";
  }
  // Port sets and maps start with their protocol (tcp_ports, udp_dnat6), so the first three
  // letters give it.
  std::string_view proto = collection.substr(0, 3);
  for (const auto& r : forwarded) {
    // Source-restricted rules are written as lines of their own rather than set elements, so they
    // cannot own an element.
    if (!r.rule.source_cidrs.empty()) continue;
    int64_t port = 0;
    auto parsed = std::from_chars(key.data(), key.data() + key.size(), port);
    // A key that is not wholly a decimal number ends the search with no owner.
    if (parsed.ec != std::errc() || parsed.ptr != key.data() + key.size()) return "";
    if (!ListenPortSpan(r.rule).Contains(port)) continue;
    auto ps = protocolsOf(r.rule.protocol);
    if (std::find(ps.begin(), ps.end(), proto) != ps.end()) return r.rule.id;
  }
  return "";
}

std::string ruleNamedByError(std::string_view error, const std::vector<resolvedRule>& rules) {
  // The first line of the error that names a rule decides; "" when none does.
  for (const auto& line : Split(error, "\n")) {
    if (std::string owner = ownerOfScriptLine(line, rules); !owner.empty()) return owner;
  }
  return "";
}

}  // namespace fm::nft
