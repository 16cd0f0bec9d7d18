// Fakes for the nftables engine seams: process runner, resolver, dialer and
// rollback timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/dialer.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/resolver.h"
#include "agent/nft/signal.h"
#include "common/strings.h"
#include "nft_test_util.h"

namespace fm::nft::testing {

struct Call {
  std::string program;
  std::vector<std::string> args;
  Capture capture;
  std::string script;  // contents of the file after "-f", read during the call

  std::string Line() const {
    std::string s = program;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

inline RunResult Ok(std::string out = "") { return {std::move(out), {}}; }
inline RunResult Exit(int code, std::string out = "") {
  return {std::move(out), Fail("exit status " + std::to_string(code))};
}

// Answers each call through a handler keyed by the call's line; unknown
// lines succeed with no output. Records every call. Thread-safe.
class FakeRunner : public ProcessRunner {
 public:
  using Handler = std::function<RunResult(const Call&)>;

  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                Capture capture) override {
    Call c{program, args, capture, ""};
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-f") c.script = ReadFile(args[i + 1]);
    }
    Handler h;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      for (const auto& [prefix, handler] : handlers_) {
        if (c.Line().starts_with(prefix)) h = handler;
      }
    }
    return h ? h(c) : Ok();
  }

  Result<std::string> LookPath(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (auto it = paths_.find(name); it != paths_.end()) return it->second;
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  }

  // Calls whose line starts with prefix get the handler; the latest
  // registration wins when several match.
  void On(std::string prefix, Handler h) {
    std::lock_guard lock(mu_);
    handlers_.emplace_back(std::move(prefix), std::move(h));
  }
  void On(std::string prefix, RunResult r) {
    On(std::move(prefix), [r](const Call&) { return r; });
  }
  void SetPath(std::string name, std::string path) {
    std::lock_guard lock(mu_);
    paths_[std::move(name)] = std::move(path);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.Line());
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::map<std::string, std::string> paths_;
};

class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> hosts;
  std::vector<std::string> looked_up;
  Result<std::vector<std::string>> LookupIP(const std::string& host) override {
    looked_up.push_back(host);
    if (auto it = hosts.find(host); it != hosts.end()) return it->second;
    return Fail("lookup " + host + ": no such host");
  }
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Status write) : write_(std::move(write)) {}
  Status Write(std::string_view, Time) override { return write_; }
  void Close() override {}

 private:
  Status write_;
};

// Addresses listed in `refuse` fail to dial; `udp_write_error` fails sends.
class FakeDialer : public Dialer {
 public:
  std::map<std::string, std::string> refuse;  // address -> error text
  std::string udp_write_error;
  std::vector<std::string> dialed;  // "tcp ADDR" / "udp ADDR"

  Result<std::unique_ptr<Conn>> DialTCP(const std::string& a, Duration) override {
    return dial("tcp", a);
  }
  Result<std::unique_ptr<Conn>> DialUDP(const std::string& a, Duration) override {
    return dial("udp", a);
  }

 private:
  Result<std::unique_ptr<Conn>> dial(const std::string& net, const std::string& a) {
    dialed.push_back(net + " " + a);
    if (auto it = refuse.find(a); it != refuse.end()) return Fail(it->second);
    Status w = udp_write_error.empty() ? Status{} : Status(Fail(udp_write_error));
    return std::unique_ptr<Conn>(new FakeConn(net == "udp" ? w : Status{}));
  }
};

// A rollback timer that fires only when the test says so.
class FakeTimer : public RollbackTimer {
 public:
  bool Wait(OneShot& cancel, Duration delay) override {
    std::unique_lock lock(mu_);
    delays_.push_back(delay);
    ++waiting_;
    cv_.notify_all();
    for (;;) {
      if (cancel.Closed()) {
        --waiting_;
        return false;
      }
      if (fires_ > 0) {
        --fires_;
        --waiting_;
        return true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  // Lets one waiting timer fire.
  void Fire() {
    std::lock_guard lock(mu_);
    ++fires_;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<Duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fires_ = 0;
  int waiting_ = 0;
  std::vector<Duration> delays_;
};

// Waits (up to 10 s) until pred holds; returns whether it did.
template <class Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace fm::nft::testing
