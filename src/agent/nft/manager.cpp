#include "agent/nft/manager.h"

#include <algorithm>
#include <set>

#include "agent/nft/apply_reports.h"
#include "agent/nft/counters.h"
#include "agent/nft/forward_compat.h"
#include "agent/nft/guard_render.h"
#include "agent/nft/local_addresses.h"
#include "agent/nft/ruleset_render.h"
#include "agent/nft/state_file.h"
#include "agent/nft/table_delta.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/target_check.h"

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

std::shared_ptr<ProcessRunner> orRunner(std::shared_ptr<ProcessRunner> r, Duration limit) {
  return r ? r : std::make_shared<PosixProcessRunner>(limit);
}

// A runner handed in (a test's fake) also runs nft, as the program, unless
// an Nftables is handed in too; otherwise nft runs in-process.
std::shared_ptr<Nftables> orNftables(std::shared_ptr<Nftables> n, bool runner_given,
                                     ProcessRunner& runner, const std::string& temp_dir) {
  if (n) return n;
  if (runner_given) return std::make_shared<ProgramNftables>(runner, temp_dir);
  return std::make_shared<LibNftables>();
}

// A pending rollback as kept on disk.
struct rollbackRecord {
  Time deadline;
  bool snapshot_exists = false;
  std::string snapshot;
};

// The guard listing of a real table is a few kilobytes; far larger is not ours.
constexpr size_t kMaxRecordBytes = 16 << 20;

std::string rollbackMessage(Time deadline) {
  Time whole = Time::FromUnix(deadline.Unix(), 0, deadline.Offset());
  return "strict firewall rollback triggered because Panel confirmation did not arrive before " +
         whole.Format();
}

}  // namespace
}  // namespace fm::nft

namespace fm {
template <>
struct JsonSchema<nft::rollbackRecord> {
  using R = nft::rollbackRecord;
  static constexpr auto fields = std::make_tuple(JsonField("deadline", &R::deadline),
                                                 JsonField("snapshot_exists", &R::snapshot_exists),
                                                 JsonField("snapshot", &R::snapshot));
};
}  // namespace fm

namespace fm::nft {

std::vector<std::string> listedSetNames(std::string_view listing, std::string_view table) {
  std::vector<std::string> out;
  const std::string header = "table " + std::string(table) + " {";
  bool inside = false;
  for (const auto& raw : Split(listing, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("table ")) {
      inside = line == header;
      continue;
    }
    if (!inside || !line.starts_with("set ")) continue;
    line.remove_prefix(4);
    out.emplace_back(line.substr(0, line.find(' ')));
  }
  return out;
}

int64_t countTableObjects(std::string_view listing) {
  int64_t n = 0;
  for (size_t pos = listing.find("# handle "); pos != std::string_view::npos;
       pos = listing.find("# handle ", pos + 1)) {
    ++n;
  }
  return n;
}

NFTManager::NFTManager(const NFTManagerOptions& options, NFTSeams seams)
    : dry_run_(options.dry_run),
      // Clamped in seconds first so that no configured value overflows the
      // nanosecond duration; normalisation then maps it to 15..600 s.
      firewall_(normalizeFirewallOptions(
          options.firewall_mode, options.ssh_ports,
          std::chrono::seconds(std::clamp<int64_t>(options.rollback_seconds, 0, 601)))),
      runner_given_(seams.runner != nullptr),
      runner_(orRunner(std::move(seams.runner), options.program_time_limit)),
      nftables_(orNftables(std::move(seams.nftables), runner_given_, *runner_, seams.temp_dir)),
      clock_(seams.clock ? seams.clock : &SystemClock::Instance()),
      resolver_(seams.resolver ? std::move(seams.resolver) : std::make_shared<SystemResolver>()),
      local_addresses_(seams.local_addresses ? std::move(seams.local_addresses)
                                             : interfaceAddresses),
      dialer_(seams.dialer ? std::move(seams.dialer) : std::make_shared<SystemDialer>()),
      timer_(seams.timer ? std::move(seams.timer) : std::make_shared<SteadyRollbackTimer>()),
      log_(seams.log ? std::move(seams.log) : LogLine),
      programs_(*runner_, nftables_),
      state_dir_(options.state_dir),
      health_thread_(seams.health_thread && !options.dry_run),
      checker_(std::make_unique<HealthChecker>(
          *clock_, seams.prober ? std::move(seams.prober) : std::make_shared<SocketProber>(),
          [this] {
            if (Status s = RefreshTargets(); !s) {
              log("target health change not loaded: " + s.error().message());
            }
          })) {}

NFTManager::~NFTManager() {
  checker_.reset();
  {
    // Stopping is not a confirmation: the record stays for the next start.
    MutexLock lock(mu_);
    cancelFirewallRollbackLocked(/*forget_record=*/false);
  }
  std::vector<task> tasks;
  {
    MutexLock lock(tasks_mu_);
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
  std::vector<std::string> own;
  bool own_read = false;
  auto ownAddress = [&](const std::string& ip) {
    if (!own_read) {
      own = local_addresses_();
      own_read = true;
    }
    return std::find(own.begin(), own.end(), ip) != own.end();
  };
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (hasSeveralTargets(rule)) {
      resolvedRule rr{rule, "", "", "", {}};
      for (const auto& t : rule.targets) {
        TargetAddresses ips = resolveTargets(*resolver_, t.host);
        resolvedTarget rt{t, std::move(ips.ipv4), std::move(ips.ipv6), true, Time(), ""};
        if (!rr.resolved()) {
          rr.target_ip = rt.ip;
          rr.target_ip6 = rt.ip6;
        }
        for (const std::string* ip : {&rt.ip, &rt.ip6}) {
          if (!ip->empty() && rr.refusal.empty() && TargetHostProblem(*ip).empty() &&
              ownAddress(*ip)) {
            rr.refusal = "target address " + *ip + " is one of this node's own addresses";
          }
        }
        rr.targets.push_back(std::move(rt));
      }
      if (rr.resolved()) {
        out.resolved.push_back(std::move(rr));
        continue;
      }
      out.findings.push_back(
          makeFinding("critical", "target.resolve_failed", "目标地址解析失败",
                      rule.name + " targets cannot resolve to an IPv4 or IPv6 address", at));
      continue;
    }
    TargetAddresses ips = resolveTargets(*resolver_, rule.target_host);
    if (!ips.ipv4.empty() || !ips.ipv6.empty()) {
      if (!own_read) {
        own = local_addresses_();
        own_read = true;
      }
      // Forwarding to the node itself would reach its own services (or loop
      // back into the forward): the rule is reported and left out.
      std::string refusal;
      for (const std::string* ip : {&ips.ipv4, &ips.ipv6}) {
        // A loopback target has its own refusal from the target check.
        if (!ip->empty() && refusal.empty() && TargetHostProblem(*ip).empty() &&
            std::find(own.begin(), own.end(), *ip) != own.end()) {
          refusal = "target address " + *ip + " is one of this node's own addresses";
        }
      }
      out.resolved.push_back(
          {rule, std::move(ips.ipv4), std::move(refusal), std::move(ips.ipv6), {}});
      continue;
    }
    out.findings.push_back(makeFinding(
        "critical", "target.resolve_failed", "目标地址解析失败",
        rule.name + " target " + rule.target_host + " cannot resolve to an IPv4 or IPv6 address",
        at));
  }
  return out;
}

Status NFTManager::failLocked(std::string error, const std::vector<ForwardRule>& rules,
                              const std::vector<resolvedRule>& resolved, const ProbeMap& probes,
                              std::vector<Finding> findings) {
  last_findings_ = std::move(findings);
  last_error_ = error;
  last_reports_ = buildApplyReports(rules, resolved, probes, kStateError, error, now());
  return Fail(std::move(error));
}

Result<int64_t> NFTManager::tableFingerprint() {
  RunResult r = nftables_->Command(
      {"-a", "list", "table", std::string(kForwardFamily), std::string(kForwardTable)},
      Capture::Stdout);
  if (!r.status) return Fail(r.status.error());
  return countTableObjects(r.output);
}

Status NFTManager::loadWholeTable(const std::string& ruleset, const TableModel& wanted,
                                  const TableModel* applied,
                                  const std::vector<resolvedRule>& resolved) {
  // The counters in the table now: those no rule uses any more are deleted
  // in the same transaction (flush table keeps counter objects).
  RunResult listed = nftables_->Command(
      {"list", "counters", "table", std::string(kForwardFamily), std::string(kForwardTable)},
      Capture::Stdout);
  if (!listed.status) {
    if (Status s = programs_.ensureNFTTable(kForwardFamily, kForwardTable); !s) return s;
  }
  // The table of earlier versions goes in the same transaction (added
  // first, so that deleting it never fails): after an upgrade nothing is
  // forwarded twice, and never not at all.
  std::string script = "add table ip ferrymesh\ndelete table ip ferrymesh\n";
  script += RenderSetFlushPreamble();
  script += ruleset;
  if (listed.status) {
    const auto& keep = wanted.counters();
    for (const auto& [name, value] : parseNFTCounterOutput(listed.output)) {
      (void)value;
      if (std::binary_search(keep.begin(), keep.end(), std::string_view(name))) continue;
      script.append("delete counter inet ferrymesh ").append(name).append("\n");
    }
    // The dynamic sets of connection limits that are gone: flush table
    // keeps sets, and one left behind would only hold memory.
    // Terse: without elements. nft 1.0 lists the sets of every table here,
    // so only those under the forwarding table's own header are taken.
    RunResult sets = nftables_->Command(
        {"-t", "list", "sets", "table", std::string(kForwardFamily), std::string(kForwardTable)},
        Capture::Stdout);
    if (sets.status) {
      std::set<std::string_view> wanted_sets;
      for (const auto& c : wanted.collections()) wanted_sets.insert(c.name);
      const std::string table = std::string(kForwardFamily) + " " + std::string(kForwardTable);
      for (const auto& name : listedSetNames(sets.output, table)) {
        if (!name.starts_with("fm_") || wanted_sets.contains(name)) continue;
        script.append("delete set inet ferrymesh ").append(name).append("\n");
      }
    }
  }
  // The chains of rules with several targets that are gone: flush table
  // keeps chains. Added first, so that the delete cannot fail when the
  // table lost it behind the agent's back.
  if (applied != nullptr) {
    for (const auto& c : applied->chains()) {
      if (!c.name.starts_with("fm_")) continue;
      bool kept = std::any_of(wanted.chains().begin(), wanted.chains().end(),
                              [&](const TableModel::Chain& w) { return w.name == c.name; });
      if (kept) continue;
      script.append("add chain inet ferrymesh ").append(c.name).append("\n");
      script.append("delete chain inet ferrymesh ").append(c.name).append("\n");
    }
  }
  if (Status s = programs_.runNFTFile("", script); !s) {
    std::string owner = ruleNamedByError(s.error().message(), resolved);
    return Fail("nftables apply failed: " + (owner.empty() ? "" : "rule " + owner + ": ") +
                s.error().message());
  }
  return {};
}

Status NFTManager::Apply(const std::vector<ForwardRule>& rules) {
  MutexLock table_lock(table_mu_);
  return applyCycle(rules, cycle::normal, -1);
}

Status NFTManager::RestoreCached(const std::vector<ForwardRule>& rules, int64_t fingerprint) {
  MutexLock table_lock(table_mu_);
  return applyCycle(rules, cycle::cached, fingerprint);
}

// Runs with table_mu_ held and mu_ free: resolution, probes and nft runs
// never hold up the readers. Results are published under mu_ at the end.
Status NFTManager::applyCycle(const std::vector<ForwardRule>& rules, cycle kind,
                              int64_t fingerprint) {
  const bool strict = firewall_.mode == kModeStrict;
  auto [resolved, findings] = resolveRules(rules);
  takeHealth(resolved);
  std::string ruleset = RenderNFTables(resolved);
  std::string preview = ruleset;
  if (strict) {
    // Two appends: GCC 12 at -O3 warns (-Wrestrict, falsely) about "\n" + ...
    preview += '\n';
    preview += RenderFirewallGuard(resolved, firewall_.ssh_ports);
  }
  // Rules restored at start are loaded at once; their probes come with the
  // panel's next apply.
  ProbeMap probes;
  if (kind == cycle::normal) {
    // Rules with several targets have checks of their own (checker_).
    std::vector<resolvedRule> probed = renderableRules(resolved);
    std::erase_if(probed, [](const resolvedRule& r) { return hasSeveralTargets(r.rule); });
    probes = probeResolvedRules(*dialer_, *clock_, probed);
  }

  if (dry_run_) {
    MutexLock lock(mu_);
    rules_ = rules;
    last_ruleset_ = preview;
    last_applied_ = now();
    last_error_.clear();
    last_findings_ = std::move(findings);
    last_reports_ = buildApplyReports(rules, resolved, probes, kStateDryRun, "", now());
    last_resolved_ = resolved;
    last_probes_ = probes;
    log("dry-run nftables ruleset:\n" + preview);
    return {};
  }

  auto fail = [&](std::string error) {
    MutexLock lock(mu_);
    return failLocked(std::move(error), rules, resolved, probes, std::move(findings));
  };

  // A restore at start keeps a table that still has the structure it was
  // saved with (the agent was restarted, the host was not).
  int64_t loaded = -1;
  if (kind == cycle::cached && fingerprint >= 0) {
    if (auto fp = tableFingerprint(); fp && *fp == fingerprint) loaded = *fp;
  }
  if (loaded < 0) {
    std::shared_ptr<const TableModel> applied;
    int64_t offset = 0;
    {
      MutexLock lock(mu_);
      applied = applied_model_;
      offset = model_offset_;
    }
    auto wanted = std::make_shared<const TableModel>(TableModel::FromScript(ruleset));
    // Only what changed, when the table is known: a failed delta changes
    // nothing, and the whole table is loaded instead (which also repairs a
    // table changed behind the agent's back).
    std::string delta_error;
    std::string delta;
    bool done = false;
    if (applied && RenderTableDelta(*applied, *wanted, &delta)) {
      Status s = delta.empty() ? Status{} : programs_.runNFTFile("", delta);
      if (s) {
        done = true;
        loaded = wanted->ObjectCount() + offset;
      } else {
        delta_error = s.error().message();
        if (std::string owner = ruleNamedByError(delta_error, resolved); !owner.empty()) {
          delta_error = "nftables apply failed: rule " + owner + ": " + delta_error;
        } else {
          delta_error.clear();
        }
        log("nftables change refused (" + s.error().message() + "); loading the whole table");
      }
    }
    if (!done) {
      if (Status s = loadWholeTable(ruleset, *wanted, applied.get(), resolved); !s) {
        // A refusal that names a rule says more than the whole load's.
        return fail(delta_error.empty() ? s.error().message() : delta_error);
      }
      loaded = wanted->ObjectCount();
      if (auto fp = tableFingerprint(); fp) loaded = *fp;
      offset = loaded - wanted->ObjectCount();
    }
    {
      MutexLock lock(mu_);
      applied_model_ = std::move(wanted);
      model_offset_ = offset;
    }

    if (!resolved.empty()) {
      if (Status s = ensureForwardCompatibility(programs_); !s) {
        findings.push_back(makeFinding("warn", "forward.compat_failed", "FORWARD 链兼容规则未应用",
                                       s.error().message(), now()));
        log("forward compatibility warning: " + s.error().message());
      }
    } else if (Status s = removeForwardCompatibility(programs_); !s) {
      log("forward compatibility cleanup warning: " + s.error().message());
    }
  }

  // Firewall policy; a restore at start leaves the guard as it is.
  std::optional<firewallSnapshot> arm;
  if (kind == cycle::normal && !strict) {
    {
      MutexLock lock(mu_);
      cancelFirewallRollbackLocked(/*forget_record=*/true);
    }
    if (Status s = programs_.deleteNFTTableIfExists(kGuardFamily, kGuardTable); !s) {
      return fail(s.error().message());
    }
  } else if (kind == cycle::normal) {
    auto snapshot = loadGuard(resolved);
    if (!snapshot) return fail(snapshot.error().message());
    arm = std::move(*snapshot);
  }

  MutexLock lock(mu_);
  if (arm) {
    armFirewallRollbackLocked(std::move(*arm), now().Add(firewall_.rollback_delay),
                              firewall_.rollback_delay);
    guard_state_ = guardState::present;
    guard_installed_ = true;
  } else if (kind == cycle::normal) {
    guard_state_ = guardState::absent;
  }
  rules_ = rules;
  last_ruleset_ = std::move(preview);
  last_applied_ = now();
  if (kind == cycle::cached) {
    // At start the only findings are those of a rollback carried out just
    // before; they stay until the panel's first apply.
    findings.insert(findings.begin(), last_findings_.begin(), last_findings_.end());
  } else {
    last_error_.clear();
  }
  last_findings_ = std::move(findings);
  last_reports_ = buildApplyReports(rules, resolved, probes, kStateApplied, "", now());
  last_probes_ = probes;
  checkTargetsOf(resolved);
  last_resolved_ = std::move(resolved);
  forwarding_loaded_ = true;
  loaded_fingerprint_ = loaded;
  return {};
}

void NFTManager::takeHealth(std::vector<resolvedRule>& resolved) {
  for (auto& r : resolved) {
    for (size_t i = 0; i < r.targets.size(); ++i) {
      auto h = checker_->Health(r.rule.id, i);
      if (!h) continue;
      r.targets[i].healthy = h->healthy;
      r.targets[i].since = h->since;
      r.targets[i].error = h->error;
    }
  }
}

void NFTManager::checkTargetsOf(const std::vector<resolvedRule>& resolved) {
  std::vector<CheckedTarget> targets;
  for (const auto& r : forwardedRules(resolved)) {
    for (size_t i = 0; i < r.targets.size(); ++i) {
      const resolvedTarget& t = r.targets[i];
      targets.push_back({r.rule.id, i, t.target.host, t.target.port, t.ip.empty() ? t.ip6 : t.ip,
                         r.rule.protocol == "udp", r.rule.health_check});
    }
  }
  bool any = !targets.empty();
  checker_->SetTargets(std::move(targets));
  if (any && health_thread_) checker_->Start();
}

Status NFTManager::RefreshTargets() {
  MutexLock table_lock(table_mu_);
  std::vector<resolvedRule> resolved;
  std::vector<ForwardRule> rules;
  std::shared_ptr<const TableModel> applied;
  int64_t offset = 0;
  ProbeMap probes;
  bool failed;
  {
    MutexLock lock(mu_);
    if (!forwarding_loaded_ && !dry_run_) return {};
    resolved = last_resolved_;
    rules = rules_;
    applied = applied_model_;
    offset = model_offset_;
    probes = last_probes_;
    failed = !last_error_.empty();
  }
  // What changed, for the log: "rule NAME (ID): target HOST:PORT down (why)".
  std::vector<std::string> before;
  for (const auto& r : resolved) {
    for (const auto& t : r.targets) before.push_back(t.healthy ? "up" : "down");
  }
  takeHealth(resolved);
  size_t k = 0;
  for (const auto& r : resolved) {
    for (const auto& t : r.targets) {
      std::string now_state = t.healthy ? "up" : "down";
      if (before[k++] == now_state) continue;
      std::string line = "rule ";
      line.append(r.rule.name).append(" (").append(r.rule.id).append("): target ");
      line.append(t.target.host).append(":").append(std::to_string(t.target.port));
      line.append(t.healthy ? " is up again" : " is down");
      if (!t.healthy && !t.error.empty()) line.append(" (").append(t.error).append(")");
      log(line);
    }
  }

  std::string ruleset = RenderNFTables(resolved);
  std::shared_ptr<const TableModel> wanted;
  if (!dry_run_) {
    // Not loaded by this process yet (a restore at start kept the table):
    // the next apply loads the choice.
    if (!applied) return {};
    wanted = std::make_shared<const TableModel>(TableModel::FromScript(ruleset));
    std::string delta;
    if (!RenderTableDelta(*applied, *wanted, &delta)) {
      return Fail("nftables change of targets refused: the table's structure differs");
    }
    if (!delta.empty()) {
      if (Status s = programs_.runNFTFile("", delta); !s) {
        return Fail("nftables apply failed: " + s.error().message());
      }
    }
  }
  std::string preview = ruleset;
  if (firewall_.mode == kModeStrict) {
    preview += '\n';
    preview += RenderFirewallGuard(resolved, firewall_.ssh_ports);
  }
  MutexLock lock(mu_);
  if (wanted) {
    applied_model_ = wanted;
    loaded_fingerprint_ = wanted->ObjectCount() + offset;
  }
  last_ruleset_ = std::move(preview);
  // After a failed apply the reports tell of that failure; the next good
  // apply brings the targets' health.
  if (!failed) {
    last_reports_ = buildApplyReports(rules, resolved, probes,
                                      dry_run_ ? kStateDryRun : kStateApplied, "", now());
  }
  last_resolved_ = std::move(resolved);
  return {};
}

Result<firewallSnapshot> NFTManager::loadGuard(const std::vector<resolvedRule>& resolved) {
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
  return snapshot;
}

Status NFTManager::restoreFirewallSnapshot(const firewallSnapshot& snapshot) {
  if (Status s = programs_.deleteNFTTableIfExists(kGuardFamily, kGuardTable); !s) return s;
  if (!snapshot.exists) return {};
  return programs_.runNFTFile("", snapshot.ruleset);
}

void NFTManager::cancelFirewallRollbackLocked(bool forget_record) {
  if (!rollback_cancel_) return;
  auto signal = std::move(rollback_cancel_);
  rollback_cancel_.reset();
  rollback_deadline_ = Time();
  rollback_snapshot_ = {};
  if (forget_record && !state_dir_.empty()) {
    if (Status s = RemoveStateFile(state_dir_, kRollbackRecordName); !s) {
      log("firewall rollback record: " + s.error().message());
    }
  }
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

void NFTManager::saveRollbackRecordLocked() {
  if (state_dir_.empty()) return;
  rollbackRecord rec{rollback_deadline_, rollback_snapshot_.exists, rollback_snapshot_.ruleset};
  auto text = json::Encode(rec);
  Status s = text ? WriteStateFile(state_dir_, kRollbackRecordName, *text) : Fail(text.error());
  if (!s) log("firewall rollback record not saved: " + s.error().message());
}

void NFTManager::armFirewallRollbackLocked(firewallSnapshot snapshot, Time deadline,
                                           Duration delay) {
  // A guard loaded over an unconfirmed one must not roll back to it: the
  // state to return to stays the one before the first unconfirmed guard.
  if (rollback_cancel_) snapshot = rollback_snapshot_;
  if (rollback_cancel_) {
    auto old = std::move(rollback_cancel_);
    rollback_cancel_.reset();
    old->Close();
  }
  auto signal = std::make_shared<OneShot>();
  rollback_cancel_ = signal;
  rollback_deadline_ = deadline;
  rollback_snapshot_ = snapshot;
  saveRollbackRecordLocked();

  auto done = std::make_shared<std::atomic<bool>>(false);
  if (delay < Duration::zero()) delay = Duration::zero();
  std::thread t([this, signal, snapshot = std::move(snapshot), deadline, delay, done] {
    if (timer_->Wait(*signal, delay)) rollbackFirewall(signal, snapshot, deadline);
    done->store(true);
  });
  MutexLock tasks_lock(tasks_mu_);
  reapTasksLocked();
  tasks_.push_back({std::move(t), done});
}

void NFTManager::rollbackFirewall(const std::shared_ptr<OneShot>& signal,
                                  const firewallSnapshot& snapshot, Time deadline) {
  // The table-change lock is held across the restore so that no Apply runs
  // between the decision to roll back and the restored guard; readers only
  // need mu_ and are not held up by the nft runs.
  MutexLock table_lock(table_mu_);
  {
    MutexLock lock(mu_);
    if (rollback_cancel_ != signal) return;
    rollback_cancel_.reset();
    rollback_deadline_ = Time();
    rollback_snapshot_ = {};
  }
  carryOutRollback(snapshot, deadline, rollbackMessage(deadline));
}

void NFTManager::carryOutRollback(const firewallSnapshot& snapshot, Time deadline,
                                  std::string message) {
  (void)deadline;
  {
    MutexLock lock(mu_);
    last_error_ = message;
    last_findings_.push_back(
        makeFinding("critical", "firewall.rollback", "严格防火墙已自动回滚", last_error_, now()));
  }
  log(message);
  Status s = restoreFirewallSnapshot(snapshot);
  MutexLock lock(mu_);
  guard_rolled_back_ = true;
  guard_retry_at_ = now().Add(guard_backoff_);
  guard_backoff_ = std::min<Duration>(guard_backoff_ * 2, kGuardRetryMax);
  if (!s) {
    last_error_ = "strict firewall rollback failed: " + s.error().message();
    last_findings_.push_back(makeFinding("critical", "firewall.rollback_failed",
                                         "严格防火墙回滚失败", last_error_, now()));
    guard_state_ = guardState::unknown;
    log(last_error_);
    // The record stays, so the next start tries the rollback again.
    return;
  }
  guard_state_ = snapshot.exists ? guardState::present : guardState::absent;
  if (!state_dir_.empty() && !rollback_cancel_) {
    if (Status r = RemoveStateFile(state_dir_, kRollbackRecordName); !r) {
      log("firewall rollback record: " + r.error().message());
    }
  }
}

void NFTManager::ConfirmReachable() {
  std::shared_ptr<OneShot> signal;
  {
    MutexLock lock(mu_);
    signal = std::move(rollback_cancel_);
    rollback_cancel_.reset();
    if (signal) {
      rollback_deadline_ = Time();
      rollback_snapshot_ = {};
      guard_rolled_back_ = false;
      guard_backoff_ = kGuardRetryInitial;
      if (!state_dir_.empty()) {
        if (Status s = RemoveStateFile(state_dir_, kRollbackRecordName); !s) {
          log("firewall rollback record: " + s.error().message());
        }
      }
    }
  }
  if (signal) signal->Close();
}

void NFTManager::RecoverPendingRollback() {
  if (state_dir_.empty()) return;
  auto text = ReadStateFile(state_dir_, kRollbackRecordName, kMaxRecordBytes);
  if (!text && isMissingNFTTableOutput(text.error().message())) return;
  rollbackRecord rec;
  std::string problem;
  if (!text) {
    problem = text.error().message();
  } else if (Status s = json::Decode(*text, rec); !s) {
    problem = s.error().message();
  } else if (rec.deadline.IsZero() || (!rec.snapshot_exists && !rec.snapshot.empty())) {
    problem = "incomplete record";
  }

  MutexLock table_lock(table_mu_);
  if (!problem.empty()) {
    // Nothing trustworthy to restore: fail open to the state before strict
    // mode, as a rollback to an empty snapshot would.
    carryOutRollback(firewallSnapshot{}, Time(),
                     "pending strict firewall rollback record is unreadable (" + problem +
                         "); strict firewall guard removed");
    if (Status r = RemoveStateFile(state_dir_, kRollbackRecordName); !r) {
      log("firewall rollback record: " + r.error().message());
    }
    return;
  }
  firewallSnapshot snapshot{rec.snapshot_exists, rec.snapshot};
  if (!now().Before(rec.deadline)) {
    log("carrying out a strict firewall rollback left pending by an earlier run");
    carryOutRollback(snapshot, rec.deadline, rollbackMessage(rec.deadline));
    return;
  }
  MutexLock lock(mu_);
  armFirewallRollbackLocked(std::move(snapshot), rec.deadline, rec.deadline.Sub(now()));
  guard_installed_ = true;
}

void NFTManager::RollbackIfPending() {
  MutexLock table_lock(table_mu_);
  std::shared_ptr<OneShot> signal;
  firewallSnapshot snapshot;
  Time deadline;
  {
    MutexLock lock(mu_);
    if (!rollback_cancel_) return;
    signal = std::move(rollback_cancel_);
    rollback_cancel_.reset();
    snapshot = std::move(rollback_snapshot_);
    rollback_snapshot_ = {};
    deadline = rollback_deadline_;
    rollback_deadline_ = Time();
  }
  signal->Close();
  carryOutRollback(snapshot, deadline,
                   "strict firewall rollback carried out at stop because Panel confirmation had "
                   "not arrived (deadline " +
                       Time::FromUnix(deadline.Unix(), 0, deadline.Offset()).Format() + ")");
}

int64_t NFTManager::LoadedFingerprint() {
  MutexLock lock(mu_);
  return forwarding_loaded_ && !dry_run_ ? loaded_fingerprint_ : -1;
}

Status NFTManager::CheckKernel() {
  if (dry_run_) return {};
  MutexLock table_lock(table_mu_);
  bool loaded;
  int64_t expected;
  std::vector<ForwardRule> rules;
  {
    MutexLock lock(mu_);
    loaded = forwarding_loaded_;
    expected = loaded_fingerprint_;
    if (loaded) rules = rules_;
  }
  if (loaded) {
    auto fp = tableFingerprint();
    if (!fp || (expected >= 0 && *fp != expected)) {
      log(fp ? "nftables table inet ferrymesh is not what was loaded; applying the rules again"
             : "nftables table inet ferrymesh is missing; applying the rules again");
      {
        MutexLock lock(mu_);
        applied_model_.reset();
      }
      // In strict mode this loads the guard again too, under a new timer.
      return applyCycle(rules, cycle::normal, -1);
    }
    if (expected < 0) {
      MutexLock lock(mu_);
      loaded_fingerprint_ = *fp;
    }
  }
  if (firewall_.mode != kModeStrict) return {};

  RunResult r = nftables_->Command(
      {"list", "table", std::string(kGuardFamily), std::string(kGuardTable)}, Capture::Combined);
  std::vector<resolvedRule> resolved;
  {
    MutexLock lock(mu_);
    if (r.status) {
      guard_state_ = guardState::present;
    } else if (isMissingNFTTableOutput(r.output)) {
      guard_state_ = guardState::absent;
    } else {
      guard_state_ = guardState::unknown;
    }
    bool retry = guard_installed_ && !rollback_cancel_ &&
                 (guard_rolled_back_ || guard_state_ == guardState::absent) &&
                 !now().Before(guard_retry_at_);
    if (!retry) return {};
    resolved = last_resolved_;
  }
  log("installing the strict firewall guard again");
  auto snapshot = loadGuard(resolved);
  MutexLock lock(mu_);
  if (!snapshot) {
    last_error_ = snapshot.error().message();
    guard_retry_at_ = now().Add(guard_backoff_);
    guard_backoff_ = std::min<Duration>(guard_backoff_ * 2, kGuardRetryMax);
    log("strict firewall guard not installed: " + last_error_);
    return Fail(snapshot.error());
  }
  armFirewallRollbackLocked(std::move(*snapshot), now().Add(firewall_.rollback_delay),
                            firewall_.rollback_delay);
  guard_state_ = guardState::present;
  return {};
}

std::string NFTManager::FirewallMode() {
  MutexLock lock(mu_);
  if (firewall_.mode == kModeStrict) {
    if (rollback_cancel_) return std::string(kModeStrictPending);
    // What the kernel holds, not what was asked for: after a rollback to a
    // host without a guard the node is not firewalled.
    if (guard_state_ == guardState::absent) return std::string(kModeManaged);
    return std::string(kModeStrict);
  }
  return firewall_.mode.empty() ? std::string(kModeManaged) : firewall_.mode;
}

int NFTManager::RuleCount() {
  MutexLock lock(mu_);
  return static_cast<int>(rules_.size());
}

List<RuleApplyReport> NFTManager::Reports() {
  MutexLock lock(mu_);
  return last_reports_;
}

std::string NFTManager::RulesetPreview() {
  MutexLock lock(mu_);
  if (last_ruleset_.size() <= kPreviewLimit) return last_ruleset_;
  return last_ruleset_.substr(0, kPreviewLimit) + "\n# truncated";
}

List<RuleCounter> NFTManager::Counters() {
  std::vector<ForwardRule> rules;
  bool dry;
  {
    MutexLock lock(mu_);
    rules = rules_;
    dry = dry_run_;
  }
  if (dry) return zeroCounters(rules, now());
  RunResult r = nftables_->Command(
      {"list", "counters", "table", std::string(kForwardFamily), std::string(kForwardTable)},
      Capture::Stdout);
  // A failed listing reports nothing rather than zeros: the panel adds up
  // traffic from these totals, and zeros followed by the real totals again
  // would read as a counter reset and count everything twice.
  if (!r.status) return List<RuleCounter>::Empty();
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
      if (auto it = parsed.find(refusedCounterName(rule.id, p)); it != parsed.end()) {
        c.refused = it->second.packets;
      }
      c.updated_at = at;
      out.push_back(std::move(c));
    }
  }
  noteRefusals(rules, out, at);
  return out;
}

void NFTManager::noteRefusals(const std::vector<ForwardRule>& rules,
                              const List<RuleCounter>& counters, Time at) {
  std::map<std::string, uint64_t> totals;
  for (const auto& c : counters) totals[c.rule_id] += c.refused;
  std::vector<Finding> findings;
  MutexLock lock(mu_);
  for (const auto& rule : rules) {
    auto it = totals.find(rule.id);
    if (it == totals.end()) continue;
    uint64_t total = it->second;
    auto seen = refused_seen_.find(rule.id);
    // A total below the last one is a counter loaded afresh: all of it is new.
    uint64_t before = seen == refused_seen_.end() || seen->second > total ? 0 : seen->second;
    if (total > before) {
      findings.push_back(makeFinding("info", "rule.connections_refused", "连接数限制拒绝了新连接",
                                     rule.name + " (" + rule.id +
                                         "): " + std::to_string(total - before) +
                                         " new connections refused by its connection limits (" +
                                         std::to_string(total) + " in all)",
                                     at));
    }
  }
  refused_seen_ = std::move(totals);
  refusal_findings_ = std::move(findings);
}

List<Finding> NFTManager::Diagnostics() {
  MutexLock lock(mu_);
  List<Finding> out(last_findings_);
  out.insert(out.end(), refusal_findings_.begin(), refusal_findings_.end());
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
