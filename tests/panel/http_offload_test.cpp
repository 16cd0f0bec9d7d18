// Slow handler work off the event loop: the worker pool, its bounded queue
// and the server's handling of deferred replies over real connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "common/slow_work.h"
#include "http_test_fixture.h"
#include "panel/http/concurrency_cap.h"
#include "panel/http/middleware.h"
#include "panel/http/reply.h"
#include "panel/http/worker_pool.h"

namespace fm::panel {
namespace {

using test::HttpConnection;
using test::HttpDo;

// Holds every caller until opened.
class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, RunsJobsAndRefusesBeyondTheQueue) {
  Latch latch;
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.threads = 1, .queue_limit = 2, .nice = 0});
    EXPECT_EQ(pool.threads(), 1u);
    std::function<void()> block = [&] {
      latch.Wait();
      ++ran;
    };
    ASSERT_TRUE(pool.TrySubmit(block));
    latch.WaitForWaiters(1);  // the one thread is busy
    std::function<void()> count = [&] { ++ran; };
    for (int i = 0; i < 2; ++i) {
      std::function<void()> job = count;
      EXPECT_TRUE(pool.TrySubmit(job)) << i;
    }
    std::function<void()> refused = count;
    EXPECT_FALSE(pool.TrySubmit(refused));
    EXPECT_TRUE(static_cast<bool>(refused));  // handed back untouched
    EXPECT_EQ(pool.queued(), 2u);
    latch.Open();
    while (ran.load() < 3) std::this_thread::yield();
    EXPECT_TRUE(pool.TrySubmit(refused));
    while (ran.load() < 4) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, DestructionDropsQueuedJobsWithTheirCaptures) {
  Latch latch;
  auto token = std::make_shared<int>(1);
  {
    WorkerPool pool({.threads = 1, .queue_limit = 4, .nice = 0});
    std::function<void()> block = [&] { latch.Wait(); };
    ASSERT_TRUE(pool.TrySubmit(block));
    latch.WaitForWaiters(1);
    std::function<void()> never = [token] { ADD_FAILURE() << "dropped job ran"; };
    ASSERT_TRUE(pool.TrySubmit(never));
    EXPECT_EQ(token.use_count(), 2);
    pool.DropQueued();
    EXPECT_EQ(token.use_count(), 1);
    latch.Open();
  }
}

// Work whose client has left is never run, and a full queue first drops
// such work to make room: otherwise clients that time out and retry fill
// the queue with work nobody waits for.
TEST(WorkerPool, AbandonedJobsAreSkippedAndMakeRoom) {
  Latch latch;
  std::atomic<int> ran{0};
  std::atomic<bool> left{false};
  {
    WorkerPool pool({.threads = 1, .queue_limit = 1, .nice = 0});
    std::function<void()> block = [&] { latch.Wait(); };
    ASSERT_TRUE(pool.TrySubmit(block));
    latch.WaitForWaiters(1);
    std::function<void()> stale = [&] { ADD_FAILURE() << "abandoned job ran"; };
    ASSERT_TRUE(pool.TrySubmit(stale, [&] { return left.load(); }));
    std::function<void()> fresh = [&] { ++ran; };
    EXPECT_FALSE(pool.TrySubmit(fresh));  // full, and its client is still there
    left = true;
    EXPECT_TRUE(pool.TrySubmit(fresh));  // the stale job made room
    latch.Open();
    while (ran.load() < 1) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 1);
}

// The slow computation inside a job runs on a helper in the idle class
// while the rest of the job keeps the worker's ordinary priority (it may
// hold locks the event loops need); the helper's exceptions reach the job.
// With nice 0 everything runs in the worker itself.
TEST(WorkerPool, SlowWorkYieldsButTheRestOfTheJobDoesNot) {
  struct Seen {
    std::thread::id job_thread, slow_thread;
    int job_policy = -1, slow_policy = -1;
    bool rethrown = false;
  };
  auto observe = [](int nice) {
    std::promise<Seen> done;
    WorkerPool pool({.threads = 1, .queue_limit = 1, .nice = nice});
    std::function<void()> job = [&] {
      Seen s;
      s.job_thread = std::this_thread::get_id();
      s.job_policy = sched_getscheduler(0);
      RunSlowWork([&] {
        s.slow_thread = std::this_thread::get_id();
        s.slow_policy = sched_getscheduler(0);
      });
      try {
        RunSlowWork([] { throw std::runtime_error("boom"); });
      } catch (const std::runtime_error& e) {
        s.rethrown = std::string_view(e.what()) == "boom";
      }
      done.set_value(s);
    };
    EXPECT_TRUE(pool.TrySubmit(job));
    return done.get_future().get();
  };

  Seen lowered = observe(19);
  EXPECT_EQ(lowered.job_policy, SCHED_OTHER);
  EXPECT_EQ(lowered.slow_policy, SCHED_IDLE);
  EXPECT_NE(lowered.slow_thread, lowered.job_thread);
  EXPECT_TRUE(lowered.rethrown);

  Seen inline_ = observe(0);
  EXPECT_EQ(inline_.slow_policy, SCHED_OTHER);
  EXPECT_EQ(inline_.slow_thread, inline_.job_thread);
  EXPECT_TRUE(inline_.rethrown);

  // Outside the pool the computation runs in place.
  std::thread::id here;
  RunSlowWork([&] { here = std::this_thread::get_id(); });
  EXPECT_EQ(here, std::this_thread::get_id());
}

TEST(ConcurrencyCap, SlotsPerKeyFreeOnLastCopy) {
  ConcurrencyCap cap(2);
  auto a = cap.TryEnter("10.0.0.1");
  auto b = cap.TryEnter("10.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cap.TryEnter("10.0.0.1"), nullptr);
  EXPECT_NE(cap.TryEnter("10.0.0.2"), nullptr);  // another key; freed at once
  EXPECT_EQ(cap.inUse("10.0.0.2"), 0u);
  auto copy = a;
  a.reset();
  EXPECT_EQ(cap.inUse("10.0.0.1"), 2u);  // the copy still holds the slot
  copy.reset();
  EXPECT_EQ(cap.inUse("10.0.0.1"), 1u);
  EXPECT_NE(cap.TryEnter("10.0.0.1"), nullptr);
}

TEST(Offload, ResolveRunsWorkThenFinishSteps) {
  std::vector<std::string> order;
  Response r = offload([&] {
    order.push_back("work");
    return errorReply(HttpStatus::kForbidden, "no");
  });
  ASSERT_TRUE(r.deferred);
  then(r, [&](Response& w) {
    order.push_back("step1");
    w.headers.Set("X-A", "1");
  });
  then(r, [&](Response&) { order.push_back("step2"); });
  EXPECT_TRUE(order.empty());
  Response done = resolve(std::move(r));
  EXPECT_EQ(order, (std::vector<std::string>{"work", "step1", "step2"}));
  EXPECT_EQ(done.code(), 403);
  EXPECT_EQ(done.headers.Get("X-A"), "1");
  EXPECT_FALSE(done.deferred);

  // A ready reply takes a step at once.
  Response ready;
  then(ready, [](Response& w) { w.body = "now"; });
  EXPECT_EQ(ready.body, "now");
}

// One event-loop thread, one worker, a queue of one: a request whose work is
// blocked on the pool must leave the loop free, the next one waits in the
// queue, and the one after that is refused with 503 at once. The wrappers'
// steps (security headers, the log line) apply to deferred and refused
// replies alike.
TEST(HttpServer, OffloadedWorkLeavesTheLoopFreeAndAFullQueueAnswers503) {
  Latch latch;
  LogCapture log;
  std::atomic<int> offered{0};
  Handler routes = [&](const Request& r) -> Response {
    if (r.path == "/slow") {
      ++offered;
      return offload([&] {
        latch.Wait();
        Response w;
        w.body = "slow done";
        return w;
      });
    }
    Response w;
    w.body = "fast";
    return w;
  };
  HttpServerOptions o;
  o.threads = 1;
  o.workers = {.threads = 1, .queue_limit = 1, .nice = 0};
  RunningHttp s(requestLog(securityHeaders(routes), log.Sink()), o);

  HttpConnection first(s.port()), second(s.port());
  ASSERT_TRUE(first.Send(test::BuildRequest("GET", "/slow")));
  latch.WaitForWaiters(1);
  // The only loop thread still serves.
  auto fast = HttpDo(s.port(), "GET", "/fast");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");

  ASSERT_TRUE(second.Send(test::BuildRequest("GET", "/slow")));
  // With one loop thread, the handler's return and the submission to the
  // pool happen in one step: once the handler ran, the queue is full.
  while (offered.load() < 2) std::this_thread::yield();
  auto busy = HttpDo(s.port(), "GET", "/slow");
  ASSERT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.body, "{\"error\":\"" + std::string(kServerBusy) + "\"}\n");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.Header("X-Content-Type-Options"), "nosniff");

  latch.Open();
  for (HttpConnection* c : {&first, &second}) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "slow done");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  }
  // Kept alive: the connection serves its next request.
  auto again = first.Do("GET", "/fast");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "fast");
  s.Stop();
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(" GET /slow ") != l.npos; }),
            3);
}

TEST(HttpServer, WorkOfAClientThatLeftIsSkipped) {
  Latch latch;
  std::atomic<int> ran{0};
  HttpServerOptions o;
  o.threads = 1;
  o.workers = {.threads = 1, .queue_limit = 4, .nice = 0};
  std::atomic<int> offered{0};
  RunningHttp s(
      [&](const Request& r) {
        ++offered;
        bool block = r.path == "/block";
        return offload([&, block] {
          if (block) latch.Wait();
          ++ran;
          return Response();
        });
      },
      o);
  HttpConnection first(s.port());
  ASSERT_TRUE(first.Send(test::BuildRequest("GET", "/block")));
  latch.WaitForWaiters(1);
  {
    HttpConnection leaving(s.port());
    ASSERT_TRUE(leaving.Send(test::BuildRequest("GET", "/x")));
    while (offered.load() < 2) std::this_thread::yield();
  }  // closed while its work waits in the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the FIN arrive
  latch.Open();
  auto res = first.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(HttpDo(s.port(), "GET", "/after").status, 200);
  EXPECT_EQ(ran.load(), 2);  // "/block" and "/after", never "/x"
}

TEST(HttpServer, WorkThatThrowsBecomes500) {
  HttpServerOptions o;
  o.workers = {.threads = 1, .queue_limit = 4, .nice = 0};
  RunningHttp s(
      [](const Request&) {
        return offload([]() -> Response { throw std::runtime_error("boom"); });
      },
      o);
  auto res = HttpDo(s.port(), "GET", "/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"internal server error\"}\n");
}

}  // namespace
}  // namespace fm::panel
