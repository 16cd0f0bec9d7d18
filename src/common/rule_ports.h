// The listen ports a forwarding rule claims on its node, and when two rules'
// claims collide. Shared by the panel (which refuses a colliding rule) and
// the agent (which forwards only one rule of a colliding pair it is sent).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/records.h"

namespace fm {

// A closed range of ports, first <= last for a valid rule.
struct PortSpan {
  int64_t first = 0;
  int64_t last = 0;

  int64_t Count() const { return last - first + 1; }
  bool Contains(int64_t port) const { return port >= first && port <= last; }
  bool Overlaps(const PortSpan& o) const { return first <= o.last && o.first <= last; }
  bool operator==(const PortSpan&) const = default;
};

// listen_port .. listen_port_end, or the one listen port when
// listen_port_end is 0. Not checked: a rule the panel refuses may hold a
// span with last < first.
inline PortSpan ListenPortSpan(const ForwardRule& r) {
  return {r.listen_port, r.listen_port_end > 0 ? r.listen_port_end : r.listen_port};
}

// The target port that listen port p forwards to: the same offset into the
// target range.
inline int64_t TargetPortFor(const ForwardRule& r, int64_t listen_port) {
  return r.target_port + (listen_port - r.listen_port);
}

// Whether two protocol words share a protocol: "both" shares with "tcp" and
// "udp"; any other word shares with nothing.
inline bool ProtocolsOverlap(std::string_view a, std::string_view b) {
  auto tcp = [](std::string_view p) { return p == "tcp" || p == "both"; };
  auto udp = [](std::string_view p) { return p == "udp" || p == "both"; };
  return (tcp(a) && tcp(b)) || (udp(a) && udp(b));
}

// Whether two rules of one node would claim a common port: a shared
// protocol and overlapping listen spans. Nodes, enabled flags and source
// prefixes are not looked at.
inline bool ListenPortsCollide(const ForwardRule& a, const ForwardRule& b) {
  return ProtocolsOverlap(a.protocol, b.protocol) && ListenPortSpan(a).Overlaps(ListenPortSpan(b));
}

}  // namespace fm
