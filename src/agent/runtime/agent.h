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
#include "agent/runtime/http_client.h"
#include "agent/runtime/metrics.h"
#include "common/error.h"
#include "common/json.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::agent {

inline constexpr std::string_view kRegisterPath = "/api/agent/register";
inline constexpr std::string_view kHeartbeatPath = "/api/agent/heartbeat";

struct AgentOptions {
  // Time between heartbeats after the first.
  Duration heartbeat_interval = std::chrono::seconds(30);
  HttpClientOptions http;
  MetricsPaths metrics;
  // Source of the signed timestamp; nullptr means the system clock.
  const Clock* clock = nullptr;
};

class Agent {
 public:
  // The agent with the real engine built from cfg (dry run, firewall mode,
  // SSH ports, rollback seconds).
  static std::unique_ptr<Agent> New(Config cfg, AgentOptions options = {});
  Agent(Config cfg, std::unique_ptr<Engine> engine, AgentOptions options = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The whole life of the agent: registers when the node has no identity
  // yet, saves the configuration, sends a first heartbeat and then one per
  // interval until Stop. Returns the error that prevented starting
  // ("missing panel URL", "missing node token", a refused registration, a
  // failed save); heartbeat errors never end it.
  Status Run();
  // Ends Run at its next look at the stop signal; idempotent.
  void Stop();
  bool StopRequested() const;

  // Exchanges the one-time token for the node id and secret (in memory; the
  // caller saves).
  Status Register();
  // One heartbeat; when the reply's rule version differs from the saved one,
  // applies its rules, saves the new version and confirms with a follow-up
  // heartbeat. Returns the heartbeat, apply, save or follow-up error.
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
