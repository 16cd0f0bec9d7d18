#include "agent/runtime/agent.h"

#include <iterator>
#include <utility>

#include "agent/runtime/host_info.h"
#include "agent/runtime/installation_id.h"
#include "agent/runtime/rule_cache.h"
#include "common/agent_report.h"
#include "common/agent_wire.h"
#include "common/crypto.h"
#include "common/log.h"

namespace fm::agent {
namespace {

constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";
constexpr std::string_view kForwardingMode = "nftables";

}  // namespace

std::unique_ptr<Agent> Agent::New(Config cfg, AgentOptions options) {
  nft::NFTManagerOptions nft_options;
  nft_options.dry_run = cfg.dry_run;
  nft_options.firewall_mode = cfg.firewall_mode;
  nft_options.ssh_ports.assign(cfg.ssh_ports.begin(), cfg.ssh_ports.end());
  nft_options.rollback_seconds = cfg.rollback_seconds;
  nft_options.state_dir = cfg.data_dir.empty() ? "." : cfg.data_dir;
  nft_options.program_time_limit = options.program_time_limit;
  nft::NFTSeams seams;
  seams.log = [](std::string_view line) { LogLine(line); };
  auto engine =
      std::make_unique<NFTEngine>(nft_options, std::move(seams), options.metrics.proc_root);
  return std::make_unique<Agent>(std::move(cfg), std::move(engine), std::move(options));
}

Agent::Agent(Config cfg, std::unique_ptr<Engine> engine, AgentOptions options)
    : cfg_(std::move(cfg)),
      client_(options.http),
      engine_(std::move(engine)),
      options_(std::move(options)),
      metrics_(options_.metrics) {}

Time Agent::now() const { return options_.clock != nullptr ? options_.clock->Now() : fm::Now(); }

void Agent::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

bool Agent::StopRequested() const {
  std::lock_guard lock(stop_mu_);
  return stopped_;
}

bool Agent::waitForStop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stop_mu_);
  return stop_cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

Status Agent::Run() {
  // Before anything else: a guard the panel never confirmed must not stay
  // (or must keep its timer) whatever happened to the previous run.
  engine_->RecoverPendingRollback();
  if (cfg_.panel_url.empty()) return Fail("missing panel URL");
  while (cfg_.panel_url.ends_with('/')) cfg_.panel_url.pop_back();
  if (!cfg_.panel_url.starts_with("https://")) {
    LogLine("warning: panel URL is not HTTPS; use a reverse proxy with TLS in production");
  }
  if (cfg_.node_id.empty() || cfg_.node_secret.empty()) {
    if (auto st = Register(); !st) return st;
    // The token is spent: the identity reaches the disk before the
    // registration counts as done.
    if (auto st = saveConfigWithRetry(); !st) return st;
    Logf("node registered: %s", cfg_.node_id.c_str());
  } else if (auto st = SaveConfig(); !st) {
    return st;
  }
  restoreFromCache();
  Logf("%s agent started, node=%s panel=%s dry_run=%s", std::string(kProductName).c_str(),
       cfg_.node_id.c_str(), cfg_.panel_url.c_str(), cfg_.dry_run ? "true" : "false");

  if (auto st = heartbeatOnce(); !st) {
    Logf("initial heartbeat failed: %s", st.error().message().c_str());
  }

  // Ticks fall due at start + k * interval. A heartbeat that outlasts one or
  // more ticks leaves exactly one pending tick, taken at once; the next due
  // tick is then the first one after that.
  using SteadyClock = std::chrono::steady_clock;
  const auto interval = std::max<SteadyClock::duration>(
      std::chrono::duration_cast<SteadyClock::duration>(options_.heartbeat_interval),
      std::chrono::milliseconds(1));
  const auto start = SteadyClock::now();
  auto next = start + interval;
  while (!waitForStop(next)) {
    const auto taken = SteadyClock::now();
    if (auto st = heartbeatOnce(); !st) {
      last_err_ = st.error().message();
      Logf("heartbeat failed: %s", last_err_.c_str());
    } else {
      last_err_.clear();
    }
    next = start + ((taken - start) / interval + 1) * interval;
  }
  // Stopping is no confirmation: a guard still waiting for one goes.
  engine_->RollbackIfPending();
  LogLine("agent shutting down");
  return {};
}

Status Agent::Register() {
  if (cfg_.token.empty()) return Fail("missing node token");
  // On the disk before the request leaves: a repeat after a lost reply
  // proves with it that this is the installation that spent the token.
  auto installation = LoadOrCreateInstallationID(cfg_.data_dir);
  if (!installation) return Fail(installation.error());
  AgentRegisterRequest req;
  req.installation_id = *installation;
  std::string host = hostName();
  req.token = cfg_.token;
  req.name = cfg_.name.empty() ? host : cfg_.name;
  req.hostname = host;
  req.os = kOS;
  req.arch = kArch;
  req.agent_version = kVersion;
  req.private_ips = privateIPs();
  AgentRegisterResponse reply;
  if (auto st = postJSON(kAgentRegisterPath, req, &reply, /*sign=*/false); !st) return st;
  cfg_.node_id = reply.node_id;
  cfg_.node_secret = reply.node_secret;
  cfg_.token.clear();
  return {};
}

Status Agent::saveConfigWithRetry() {
  Duration delay = options_.save_retry_delay;
  Status st;
  for (int attempt = 1;; ++attempt) {
    st = SaveConfig();
    if (st || attempt >= options_.save_attempts) break;
    Logf("saving %s failed (attempt %d): %s", std::string(kConfigFileName).c_str(), attempt,
         st.error().message().c_str());
    if (waitForStop(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay))) {
      break;
    }
    delay *= 2;
  }
  return st;
}

void Agent::restoreFromCache() {
  auto cache = LoadRuleCache(cfg_.data_dir, cfg_.node_id);
  if (!cache) {
    if (!cache.error().Is(ErrorKind::NotFound)) {
      Logf("rule cache ignored: %s", cache.error().message().c_str());
    }
    // The kernel may have lost the rules (a reboot) while agent.json still
    // holds their version: fetch and apply them again.
    if (engine_->ReapplyAtStart()) cfg_.rule_version = -1;
    return;
  }
  if (auto st = engine_->RestoreCached(cache->rules, cache->fingerprint); !st) {
    Logf("cached rules not applied: %s", st.error().message().c_str());
    if (engine_->ReapplyAtStart()) cfg_.rule_version = -1;
    return;
  }
  Logf("cached rules restored: %zu rules, rule version %lld", cache->rules.size(),
       static_cast<long long>(cache->rule_version));
  // The kernel now holds the cached version; -1 (strict mode, changed
  // firewall settings) still forces a fresh apply.
  if (cfg_.rule_version != -1) cfg_.rule_version = cache->rule_version;
}

AgentHeartbeatRequest Agent::heartbeatRequest() {
  AgentHeartbeatRequest req;
  req.node_id = cfg_.node_id;
  req.agent_version = kVersion;
  req.hostname = hostName();
  req.os = kOS;
  req.arch = kArch;
  req.private_ips = privateIPs();
  req.metrics = metrics_.CollectMetrics(engine_->RuleCount());
  req.counters = engine_->Counters();
  req.diagnostics = engine_->Diagnostics();
  List<Finding> kernel = engine_->KernelFindings(now());
  req.diagnostics.insert(req.diagnostics.end(), std::make_move_iterator(kernel.begin()),
                         std::make_move_iterator(kernel.end()));
  req.rule_reports = engine_->Reports();
  req.ruleset_preview = engine_->RulesetPreview();
  req.rule_version = cfg_.rule_version;
  req.forwarding_mode = kForwardingMode;
  req.firewall_mode = engine_->FirewallMode();
  req.last_error = last_err_;
  // The panel refuses a report past its bounds: long texts are cut here.
  ClipHeartbeat(req);
  return req;
}

Status Agent::heartbeatOnce() {
  // Never report "applied" for rules the kernel no longer holds.
  if (auto st = engine_->CheckKernel(); !st) {
    Logf("nftables state repair failed: %s", st.error().message().c_str());
  }
  AgentHeartbeatResponse reply;
  if (auto st = postJSON(kAgentHeartbeatPath, heartbeatRequest(), &reply, /*sign=*/true); !st) {
    return st;
  }
  // The panel was reached with the guard in place: whatever heartbeat does
  // it, that is the confirmation a pending rollback waits for.
  engine_->ConfirmReachable();
  if (reply.rule_version == cfg_.rule_version) return {};

  Status applied = engine_->Apply(reply.rules);
  if (applied) {
    last_err_.clear();
    cfg_.rule_version = reply.rule_version;
    // Without a saved version there is no follow-up and so no confirmation:
    // a strict-mode rollback stays armed.
    if (auto st = SaveConfig(); !st) return st;
    RuleCache cache;
    cache.node_id = cfg_.node_id;
    cache.rule_version = reply.rule_version;
    cache.fingerprint = engine_->LoadedFingerprint();
    cache.saved_at = now();
    cache.rules = reply.rules.IsNull() ? List<ForwardRule>::Empty() : reply.rules;
    if (auto st = SaveRuleCache(cfg_.data_dir, cache); !st) {
      Logf("rule cache not saved: %s", st.error().message().c_str());
    }
  } else {
    last_err_ = applied.error().message();
  }

  AgentHeartbeatResponse follow_reply;
  Status follow = postJSON(kAgentHeartbeatPath, heartbeatRequest(), &follow_reply, /*sign=*/true);
  if (!applied) return applied;
  if (!follow) return follow;
  engine_->ConfirmReachable();
  return {};
}

Status Agent::SaveConfig() { return agent::SaveConfig(cfg_); }

Result<std::string> Agent::postBody(std::string_view path, const std::string& body, bool sign) {
  HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/json");
  if (sign) {
    std::string timestamp = std::to_string(now().Unix());
    auto nonce = RandomToken(kAgentNonceLength);
    if (!nonce) return Fail(nonce.error());
    headers.emplace_back(kNodeIDHeader, cfg_.node_id);
    headers.emplace_back(kTimestampHeader, timestamp);
    headers.emplace_back(kNonceHeader, *nonce);
    headers.emplace_back(kSignatureHeader,
                         AgentSignature(cfg_.node_secret, timestamp, *nonce, body));
  }
  const std::string url = cfg_.panel_url + std::string(path);
  auto reply = client_.Post(url, body, headers);
  if (!reply) return Fail(reply.error().Context("Post \"" + url + "\""));
  if (reply->status < 300) return std::move(reply->body);
  APIError api;
  if (json::Decode(reply->body, api) && !api.error.empty()) return Fail(api.error);
  return Fail("panel returned HTTP " + std::to_string(reply->status) + ": " + reply->body);
}

}  // namespace fm::agent
