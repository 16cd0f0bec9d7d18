// The agent: registration with the panel, the signed heartbeat loop, and the
// hand-over of received rules to the nftables engine.
//
// Thread-safety: Run, Register, heartbeatOnce, postJSON and SaveConfig run on
// one thread (the agent's main task). Stop may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/runtime/config.h"
#include "agent/runtime/engine.h"
#include "agent/runtime/metrics.h"
#include "common/agent_wire.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::agent {

struct AgentOptions {
  // Time between heartbeats after the first.
  Duration heartbeat_interval = std::chrono::seconds(30);
  HttpClientOptions http{.timeout = std::chrono::seconds(20),
                         .max_body = kMaxAgentReply,
                         .user_agent = "FerryMesh-agent/" + std::string(kVersion),
                         .refuse_address = {},  // the panel may well be on loopback
                         .ca_file = {}};        // the system trust store
  MetricsPaths metrics;
  // Source of the signed timestamp; nullptr means the system clock.
  const Clock* clock = nullptr;
  // Saving agent.json right after registration is retried this many times,
  // waiting save_retry_delay (doubled each time) in between: the token is
  // spent, so the identity must not be lost to a passing write error.
  int save_attempts = 5;
  // Time limit of each nft and iptables run of the real engine.
  Duration program_time_limit = std::chrono::seconds(30);
  Duration save_retry_delay = std::chrono::milliseconds(200);
};

class Agent {
 public:
  // The agent with the real engine built from cfg (dry run, firewall mode,
  // SSH ports, rollback seconds).
  static std::unique_ptr<Agent> New(Config cfg, AgentOptions options = {});
  Agent(Config cfg, std::unique_ptr<Engine> engine, AgentOptions options = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The whole life of the agent: first settles a strict-firewall rollback
  // left pending by an earlier run, registers when the node has no identity
  // yet, saves the configuration, restores the cached rules, sends a first
  // heartbeat and then one per interval until Stop; at Stop a rollback
  // still pending is carried out. Returns the error that prevented starting
  // ("missing panel URL", "missing node token", a refused registration, a
  // failed save); heartbeat errors never end it.
  Status Run();
  // Ends Run at its next look at the stop signal; idempotent.
  void Stop();
  bool StopRequested() const;

  // Exchanges the one-time token for the node id and secret (in memory; the
  // caller saves). Sends the installation id, made and saved in the data
  // directory first when there is none (a failure to save it fails here).
  Status Register();
  // One heartbeat: first the engine's look at the kernel (a lost table is
  // applied again); every heartbeat that reaches the panel confirms a pending
  // strict-firewall rollback. When the reply's rule version differs from the
  // saved one, applies its rules, saves the new version and the rule cache
  // and confirms with a follow-up heartbeat. Returns the heartbeat, apply,
  // save or follow-up error.
  Status heartbeatOnce();
  // A heartbeat request filled from the host and the engine as they are now.
  AgentHeartbeatRequest heartbeatRequest();
  // Writes the current configuration to agent.json.
  Status SaveConfig();

  // POSTs req as compact JSON to the panel URL + path, signed with the node
  // secret when sign is set, and decodes a reply below 300 into *reply (when
  // not null). An error reply gives the panel's "error" text or "panel
  // returned HTTP N: body".
  template <class Req, class Reply>
  Status postJSON(std::string_view path, const Req& req, Reply* reply, bool sign) {
    auto body = json::Encode(req);
    if (!body) return Fail(body.error());
    auto reply_body = postBody(path, *body, sign);
    if (!reply_body) return Fail(reply_body.error());
    if (reply == nullptr) return {};
    return json::Decode(*reply_body, *reply);
  }

  const Config& config() const { return cfg_; }
  const std::string& lastErr() const { return last_err_; }

 private:
  // Sends body and returns the body of a reply below 300.
  Result<std::string> postBody(std::string_view path, const std::string& body, bool sign);
  // SaveConfig, retried as AgentOptions say.
  Status saveConfigWithRetry();
  // Makes the cached rules current (and loads them when the kernel lost
  // them); without a usable cache, forces a fetch of the rules.
  void restoreFromCache();
  // Waits until deadline or Stop; true when stopped.
  bool waitForStop(std::chrono::steady_clock::time_point deadline);
  Time now() const;

  Config cfg_;
  HttpClient client_;
  std::unique_ptr<Engine> engine_;
  AgentOptions options_;
  MetricsCollector metrics_;
  std::string last_err_;

  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

}  // namespace fm::agent
