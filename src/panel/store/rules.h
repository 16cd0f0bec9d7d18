// Rule checks that need no stored data, run before the store lock is taken.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/records.h"

namespace fm::panel {

// Checks a rule in a fixed order and returns the first failure as bad
// request: "rule name is required", "protocol must be tcp, udp, or both",
// "port out of range", a listen range (listen_port_end 0, or from
// listen_port to 65535, at most 1000 ports, its target ports within 65535),
// "target host is required", source CIDRs (at most 256,
// each at most 64 bytes, "invalid source cidr X"), then the bounds on every
// text field: an id (when given) of at most 64 letters, digits, '_', '-' or
// '.'; no control bytes anywhere (the description may hold line feeds and
// tabs); name at most 128 bytes, node and owner ids 64, description 4 KiB,
// at most 32 tags of 64 bytes; the target host at most 253 bytes, an IP
// address or a host name, and never a loopback, unspecified ("0.0.0.0/8",
// "::"), multicast or broadcast address nor "localhost"; the quota reset
// day; max_connections and max_connections_per_ip within 0..1000000;
// bandwidth_limit 0 or within 8192..4000000000 bytes per second; then the
// targets: at most 16 ("too many targets (at most 16)"), each
// "targets[i]: " followed by the target host's texts above, "port out of
// range" or "weight must be between 1 and 100"; "duplicate target
// <host>:<port>" (host letter case ignored); "a rule with several targets
// listens on one port, not a listen port range"; "balance must be
// failover, round_robin, or source_hash" ("" allowed); "health check
// <field> must be between <lo> and <hi>" for interval_s 1-300, timeout_ms
// 100-10000, rise and fall 1-10 (zero: left out).
Status validateRule(const ForwardRule& rule);

// Puts a rule's targets in their stored form: a rule sent without targets
// gets its target_host/target_port as the one target (weight 1), one sent
// with targets takes target_host/target_port from the first; weight 0
// reads as 1; a rule of several targets gets the default of every health
// check field left out.
void NormalizeRuleTargets(ForwardRule& rule);

// Whether text is an IPv4 or IPv6 address (no zone) followed by "/" and a
// decimal prefix length within the address's size. Nothing is trimmed.
bool isCIDR(std::string_view text);

}  // namespace fm::panel
