// Where the node checks read the kernel: the real one over netlink (and the
// legacy iptables socket options), or a fake in tests.
//
// Thread-safety: one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/checks/kernel_parse.h"
#include "agent/checks/netlink.h"
#include "common/error.h"
#include "common/fs.h"

namespace fm::agent::checks {

// The FORWARD chain of legacy iptables' filter table.
struct LegacyForward {
  bool policy_drop = false;
  bool accepts_our_mark = false;
};

class KernelSource {
 public:
  virtual ~KernelSource() = default;
  // The nftables ruleset generation; nullopt when it cannot be read.
  virtual std::optional<uint32_t> RulesetGeneration() = 0;
  // Every chain of every table.
  virtual Result<std::vector<ChainInfo>> Chains() = 0;
  // The rules of one chain, in order.
  virtual Result<std::vector<RuleInfo>> Rules(uint8_t family, const std::string& table,
                                              const std::string& chain, uint32_t mark) = 0;
  // The FORWARD chain of legacy iptables, nullopt when legacy iptables is not
  // loaded (or has no filter table).
  virtual std::optional<LegacyForward> LegacyForwardChain(uint32_t mark) = 0;
  // Hands each conntrack entry carrying mark that has seen no reply to fn,
  // until the walk ends or the deadline passes (an error; the entries
  // handed over so far stay valid).
  virtual Status WalkUnreplied(uint32_t mark, const std::function<void(const ConntrackEntry&)>& fn,
                               SteadyTime deadline) = 0;
  // One route per address, in order.
  virtual Result<std::vector<RouteInfo>> Routes(const std::vector<IPAddress>& targets,
                                                SteadyTime deadline) = 0;
  // The name of the interface with this index; "" when there is none.
  virtual std::string InterfaceName(int index) = 0;
  // Whether routes, links or addresses changed since the previous call
  // (true on the first call and whenever that cannot be known).
  virtual bool RoutesChanged() = 0;
};

// The real kernel, over netlink sockets opened on first use (in the network
// namespace of the thread that first uses each).
class NetlinkKernel : public KernelSource {
 public:
  std::optional<uint32_t> RulesetGeneration() override;
  Result<std::vector<ChainInfo>> Chains() override;
  Result<std::vector<RuleInfo>> Rules(uint8_t family, const std::string& table,
                                      const std::string& chain, uint32_t mark) override;
  std::optional<LegacyForward> LegacyForwardChain(uint32_t mark) override;
  Status WalkUnreplied(uint32_t mark, const std::function<void(const ConntrackEntry&)>& fn,
                       SteadyTime deadline) override;
  Result<std::vector<RouteInfo>> Routes(const std::vector<IPAddress>& targets,
                                        SteadyTime deadline) override;
  std::string InterfaceName(int index) override;
  bool RoutesChanged() override;

  // Where /proc is (for /proc/net/ip_tables_names).
  explicit NetlinkKernel(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

 private:
  Result<NetlinkSocket*> netfilter();
  Result<NetlinkSocket*> route();

  std::string proc_root_;
  NetlinkSocket nf_;
  NetlinkSocket rt_;
  NetlinkSocket rt_events_;
  bool events_open_ = false;
  ScopedFd names_;  // for interface names
};

// The legacy iptables filter table as IPT_SO_GET_ENTRIES returns it: the
// FORWARD chain's policy and whether one of its rules accepts our mark
// (-m connmark --mark M -j ACCEPT). hook_entry and underflow are the
// offsets IPT_SO_GET_INFO gives for the FORWARD hook. nullopt when the
// entries are malformed.
std::optional<LegacyForward> ParseLegacyForward(std::span<const uint8_t> entries,
                                                uint32_t hook_entry, uint32_t underflow,
                                                uint32_t mark);

}  // namespace fm::agent::checks
