#include "agent/nft/manager.h"

#include <algorithm>

#include "agent/nft/apply_reports.h"
#include "agent/nft/counters.h"
#include "agent/nft/forward_compat.h"
#include "agent/nft/guard_render.h"
#include "agent/nft/ruleset_render.h"
#include "common/log.h"

namespace fm::nft {

namespace {

constexpr size_t kPreviewLimit = 65536;

Finding makeFinding(std::string severity, std::string code, std::string title, std::string detail,
                    Time at) {
  Finding f;
  f.severity = std::move(severity);
  f.code = std::move(code);
  f.title = std::move(title);
  f.detail = std::move(detail);
  f.created_at = at;
  return f;
}

std::shared_ptr<ProcessRunner> orRunner(std::shared_ptr<ProcessRunner> r) {
  return r ? r : std::make_shared<PosixProcessRunner>();
}

}  // namespace

NFTManager::NFTManager(const NFTManagerOptions& options, NFTSeams seams)
    : dry_run_(options.dry_run),
      // Clamped in seconds first so that no configured value overflows the
      // nanosecond duration; normalisation then maps it to 15..600 s.
      firewall_(normalizeFirewallOptions(
          options.firewall_mode, options.ssh_ports,
          std::chrono::seconds(std::clamp<int64_t>(options.rollback_seconds, 0, 601)))),
      runner_(orRunner(std::move(seams.runner))),
      clock_(seams.clock ? seams.clock : &SystemClock::Instance()),
      resolver_(seams.resolver ? std::move(seams.resolver) : std::make_shared<SystemResolver>()),
      dialer_(seams.dialer ? std::move(seams.dialer) : std::make_shared<SystemDialer>()),
      timer_(seams.timer ? std::move(seams.timer) : std::make_shared<SteadyRollbackTimer>()),
      log_(seams.log ? std::move(seams.log) : LogLine),
      programs_(*runner_, seams.temp_dir) {}

NFTManager::~NFTManager() {
  {
    std::lock_guard lock(mu_);
    cancelFirewallRollbackLocked();
  }
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void NFTManager::log(std::string_view line) { log_(line); }

NFTManager::resolveOutcome NFTManager::resolveRules(const std::vector<ForwardRule>& rules) {
  resolveOutcome out;
  Time at = now();
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    std::string ip = resolveIPv4(*resolver_, rule.target_host);
    if (!ip.empty()) {
      out.resolved.push_back({rule, std::move(ip)});
      continue;
    }
    out.findings.push_back(
        makeFinding("critical", "target.resolve_failed", "目标地址解析失败",
                    rule.name + " target " + rule.target_host + " cannot resolve to IPv4", at));
  }
  return out;
}

Status NFTManager::failLocked(std::string error, const std::vector<ForwardRule>& rules,
                              const std::vector<resolvedRule>& resolved, const ProbeMap& probes) {
  last_error_ = error;
  last_reports_ = buildApplyReports(rules, resolved, probes, kStateError, error, now());
  return Fail(std::move(error));
}

Status NFTManager::Apply(const std::vector<ForwardRule>& rules) {
  std::lock_guard table_lock(table_mu_);
  std::lock_guard lock(mu_);

  auto [resolved, findings] = resolveRules(rules);
  std::string ruleset = RenderNFTables(resolved);
  std::string preview = ruleset;
  if (firewall_.mode == kModeStrict) {
    preview += "\n" + RenderFirewallGuard(resolved, firewall_.ssh_ports);
  }
  last_findings_ = std::move(findings);
  ProbeMap probes = probeResolvedRules(*dialer_, *clock_, renderableRules(resolved));

  if (dry_run_) {
    rules_ = rules;
    last_ruleset_ = preview;
    last_applied_ = now();
    last_error_.clear();
    last_reports_ = buildApplyReports(rules, resolved, probes, kStateDryRun, "", now());
    log("dry-run nftables ruleset:\n" + preview);
    return {};
  }

  if (Status s = programs_.ensureNFTTable(kForwardFamily, kForwardTable); !s) {
    return failLocked(s.error().message(), rules, resolved, probes);
  }
  const std::string script = RenderSetFlushPreamble() + ruleset;
  if (Status s = programs_.runNFTFile("-c", script); !s) {
    return failLocked("nftables check failed: " + s.error().message(), rules, resolved, probes);
  }
  if (Status s = programs_.runNFTFile("", script); !s) {
    return failLocked("nftables apply failed: " + s.error().message(), rules, resolved, probes);
  }

  if (!resolved.empty()) {
    if (Status s = ensureForwardCompatibility(programs_); !s) {
      last_findings_.push_back(makeFinding("warn", "forward.compat_failed",
                                           "FORWARD 链兼容规则未应用", s.error().message(), now()));
      log("forward compatibility warning: " + s.error().message());
    }
  } else if (Status s = removeForwardCompatibility(programs_); !s) {
    log("forward compatibility cleanup warning: " + s.error().message());
  }

  if (Status s = applyFirewallPolicy(resolved); !s) {
    return failLocked(s.error().message(), rules, resolved, probes);
  }

  rules_ = rules;
  last_ruleset_ = std::move(preview);
  last_applied_ = now();
  last_error_.clear();
  last_reports_ = buildApplyReports(rules, resolved, probes, kStateApplied, "", now());
  return {};
}

// Called from Apply with both locks held.
Status NFTManager::applyFirewallPolicy(const std::vector<resolvedRule>& resolved) {
  if (firewall_.mode != kModeStrict) {
    cancelFirewallRollbackLocked();
    return programs_.deleteNFTTableIfExists(kGuardFamily, kGuardTable);
  }
  auto snapshot = programs_.snapshotNFTTable(kGuardFamily, kGuardTable);
  if (!snapshot) return Fail(snapshot.error());
  if (Status s = programs_.ensureNFTTable(kGuardFamily, kGuardTable); !s) {
    return Fail("ensure strict firewall table failed: " + s.error().message());
  }
  std::string guard = RenderFirewallGuard(resolved, firewall_.ssh_ports);
  if (Status s = programs_.runNFTFile("-c", guard); !s) {
    return Fail("strict firewall check failed: " + s.error().message());
  }
  if (Status s = programs_.runNFTFile("", guard); !s) {
    return Fail("strict firewall apply failed: " + s.error().message());
  }
  armFirewallRollbackLocked(std::move(*snapshot));
  return {};
}

Status NFTManager::restoreFirewallSnapshot(const firewallSnapshot& snapshot) {
  if (Status s = programs_.deleteNFTTableIfExists(kGuardFamily, kGuardTable); !s) return s;
  if (!snapshot.exists) return {};
  return programs_.runNFTFile("", snapshot.ruleset);
}

void NFTManager::cancelFirewallRollbackLocked() {
  if (!rollback_cancel_) return;
  auto signal = std::move(rollback_cancel_);
  rollback_cancel_.reset();
  rollback_deadline_ = Time();
  signal->Close();
}

void NFTManager::reapTasksLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void NFTManager::armFirewallRollbackLocked(firewallSnapshot snapshot) {
  cancelFirewallRollbackLocked();
  auto signal = std::make_shared<OneShot>();
  Time deadline = now().Add(firewall_.rollback_delay);
  rollback_cancel_ = signal;
  rollback_deadline_ = deadline;

  auto done = std::make_shared<std::atomic<bool>>(false);
  Duration delay = firewall_.rollback_delay;
  std::thread t([this, signal, snapshot = std::move(snapshot), deadline, delay, done] {
    if (timer_->Wait(*signal, delay)) rollbackFirewall(signal, snapshot, deadline);
    done->store(true);
  });
  std::lock_guard tasks_lock(tasks_mu_);
  reapTasksLocked();
  tasks_.push_back({std::move(t), done});
}

void NFTManager::rollbackFirewall(const std::shared_ptr<OneShot>& signal,
                                  const firewallSnapshot& snapshot, Time deadline) {
  // The table-change lock is held across the restore so that no Apply runs
  // between the decision to roll back and the restored guard; readers only
  // need mu_ and are not held up by the nft runs.
  std::lock_guard table_lock(table_mu_);
  {
    std::lock_guard lock(mu_);
    if (rollback_cancel_ != signal) return;
    rollback_cancel_.reset();
    rollback_deadline_ = Time();
    Time whole = Time::FromUnix(deadline.Unix(), 0, deadline.Offset());
    last_error_ =
        "strict firewall rollback triggered because Panel confirmation did not arrive before " +
        whole.Format();
    last_findings_.push_back(
        makeFinding("critical", "firewall.rollback", "严格防火墙已自动回滚", last_error_, now()));
  }
  Status s = restoreFirewallSnapshot(snapshot);
  if (!s) {
    std::lock_guard lock(mu_);
    last_error_ = "strict firewall rollback failed: " + s.error().message();
    last_findings_.push_back(makeFinding("critical", "firewall.rollback_failed",
                                         "严格防火墙回滚失败", last_error_, now()));
  }
}

void NFTManager::ConfirmReachable() {
  std::shared_ptr<OneShot> signal;
  {
    std::lock_guard lock(mu_);
    signal = std::move(rollback_cancel_);
    rollback_cancel_.reset();
    rollback_deadline_ = Time();
  }
  if (signal) signal->Close();
}

std::string NFTManager::FirewallMode() {
  std::lock_guard lock(mu_);
  if (firewall_.mode == kModeStrict && rollback_cancel_) return std::string(kModeStrictPending);
  return firewall_.mode.empty() ? std::string(kModeManaged) : firewall_.mode;
}

int NFTManager::RuleCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(rules_.size());
}

List<RuleApplyReport> NFTManager::Reports() {
  std::lock_guard lock(mu_);
  return last_reports_;
}

std::string NFTManager::RulesetPreview() {
  std::lock_guard lock(mu_);
  if (last_ruleset_.size() <= kPreviewLimit) return last_ruleset_;
  return last_ruleset_.substr(0, kPreviewLimit) + "\n# truncated";
}

List<RuleCounter> NFTManager::Counters() {
  std::vector<ForwardRule> rules;
  bool dry;
  {
    std::lock_guard lock(mu_);
    rules = rules_;
    dry = dry_run_;
  }
  if (dry) return zeroCounters(rules, now());
  RunResult r =
      runner_->Run("nft", {"list", "counters", "table", "ip", "ferrymesh"}, Capture::Stdout);
  if (!r.status) return zeroCounters(rules, now());
  auto parsed = parseNFTCounterOutput(r.output);
  Time at = now();
  List<RuleCounter> out = List<RuleCounter>::Empty();
  for (const auto& rule : rules) {
    for (auto p : protocolsOf(rule.protocol)) {
      RuleCounter c;
      c.rule_id = rule.id;
      c.protocol = std::string(p);
      if (auto it = parsed.find(counterName(rule.id, p)); it != parsed.end()) {
        c.packets = it->second.packets;
        c.bytes = it->second.bytes;
      }
      c.connections = connectionsOf(parsed, rule.id, p);
      c.updated_at = at;
      out.push_back(std::move(c));
    }
  }
  return out;
}

List<Finding> NFTManager::Diagnostics() {
  std::lock_guard lock(mu_);
  List<Finding> out(last_findings_);
  for (const auto& rep : last_reports_) {
    for (const auto& p : rep.probes) {
      if (p.ok || p.protocol == "udp") continue;
      out.push_back(
          makeFinding("warn", "target.tcp_unreachable", "目标 TCP 端口不可达",
                      p.target_host + ":" + std::to_string(p.target_port) + " 连接失败：" + p.error,
                      p.checked_at));
    }
  }
  if (!last_error_.empty()) {
    out.push_back(
        makeFinding("critical", "nft.apply_failed", "nftables 规则应用失败", last_error_, now()));
  }
  if (out.empty()) return List<Finding>();
  return out;
}

}  // namespace fm::nft
