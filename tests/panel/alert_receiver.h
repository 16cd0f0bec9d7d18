// A local HTTP receiver for alert deliveries: a real HTTP server on a
// loopback port that records every request and answers with the statuses a
// test lines up (then 200), or holds requests until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_fixture.h"

namespace fm::panel {

class AlertReceiver {
 public:
  struct Hit {
    std::string path;
    std::string signature;
    std::string event;
    std::string delivery;
    std::string content_type;
    std::string body;
  };

  AlertReceiver() : http_([this](const Request& r) { return handle(r); }) {}
  ~AlertReceiver() { Release(); }

  std::string URL(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + path;
  }
  // Statuses for the next requests, in order; afterwards 200.
  void AnswerWith(std::vector<HttpStatus> statuses) {
    std::lock_guard lock(mu_);
    statuses_.assign(statuses.begin(), statuses.end());
  }
  // Holds every request from now on (for at most 30 s) until Release.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Hit> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  size_t Count() { return Hits().size(); }

 private:
  Response handle(const Request& r) {
    std::unique_lock lock(mu_);
    hits_.push_back(Hit{r.path, std::string(r.Header("X-FerryMesh-Signature")),
                        std::string(r.Header("X-FerryMesh-Event")),
                        std::string(r.Header("X-FerryMesh-Delivery")),
                        std::string(r.Header("Content-Type")), r.body});
    HttpStatus status = HttpStatus::kOK;
    if (!statuses_.empty()) {
      status = statuses_.front();
      statuses_.pop_front();
    }
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !hang_; });
    Response res;
    res.status = status;
    const int code = static_cast<int>(status);
    if (code >= 300 && code < 400) res.headers.Set("Location", URL("/moved"));
    res.headers.Set("Content-Type", "application/json");
    res.body = code < 300 ? R"({"ok":true})" : R"({"ok":false})";
    return res;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HttpStatus> statuses_;
  bool hang_ = false;
  std::vector<Hit> hits_;
  RunningHttp http_;  // last: it serves as soon as it is made
};

}  // namespace fm::panel
