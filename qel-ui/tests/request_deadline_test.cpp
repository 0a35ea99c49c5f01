// A request that cannot get a database thread is answered 503 when the
// pool's acquire timeout passes, not when a thread frees up, and its work
// never starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "router.h"
#include "state.h"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;

TEST(RequestDeadlineTest, ARequestWaitingForABusyThreadIsAnswered503AtTheAcquireTimeout) {
  // A pool that is never connected: the work here needs no session, only
  // the pool's acquire timeout and its one database thread.
  db::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 1s;
  auto state = AppState::create(std::make_shared<db::Pool>("postgresql://unused", options), false, 5s, std::nullopt,
                                false);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> late_runs{0};
  std::vector<Route> routes{
      {"GET", "/hold", BodyKind::None, blocking([gate](const AppState&, const Call&) {
         gate.wait();
         return json_ok("1");
       }),
       false},
      {"GET", "/late", BodyKind::None, bulk(blocking([&late_runs](const AppState&, const Call& call) {
         ++late_runs;
         return json_ok(call.bulk ? "true" : "false");
       })),
       false},
  };
  const Router router(state, std::move(routes), RouterOptions{});
  std::promise<Response> held, late;
  router.handle(Request{"GET", "/hold", {}, ""}, [&](Response r) { held.set_value(std::move(r)); });
  const auto started = std::chrono::steady_clock::now();
  router.handle(Request{"GET", "/late", {}, ""}, [&](Response r) { late.set_value(std::move(r)); });
  auto late_answer = late.get_future();
  // Generous bounds: answered while the only thread is still held.
  ASSERT_EQ(late_answer.wait_for(10s), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - started;
  auto r = late_answer.get();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":"database unavailable"})");
  EXPECT_GE(waited, 1s);
  release.set_value();
  EXPECT_EQ(held.get_future().get().body, "1");
  // The late work never runs; a request that finds the thread free does,
  // marked as a bulk action.
  std::promise<Response> next;
  router.handle(Request{"GET", "/late", {}, ""}, [&](Response r2) { next.set_value(std::move(r2)); });
  EXPECT_EQ(next.get_future().get().body, "true");
  EXPECT_EQ(late_runs.load(), 1);
}

}  // namespace
}  // namespace qel::ui
