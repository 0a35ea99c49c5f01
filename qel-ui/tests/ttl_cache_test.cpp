#include "ttl_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "error.h"

namespace qel::ui {
namespace {

using Cache = TtlCache<int, ModelError>;
using Clock = Cache::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now{std::chrono::seconds(1000)};
  Cache::Now fn() {
    return [this] { return now; };
  }
};

// A loader that the test finishes when it chooses.
struct PendingLoad {
  int starts = 0;
  std::function<void(Cache::Outcome)> finish;
  Cache::Loader loader() {
    return [this](std::function<void(Cache::Outcome)> f) {
      ++starts;
      finish = std::move(f);
    };
  }
};

TEST(TtlCacheTest, ConcurrentReadersShareOneLoadAndAHitLoadsNothing) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(5), clock.fn());
  PendingLoad load;
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) cache.get_or_load([&](Cache::Outcome o) { got.push_back(*o); }, load.loader());
  EXPECT_EQ(load.starts, 1);
  EXPECT_TRUE(got.empty());
  load.finish(42);
  EXPECT_EQ(got, (std::vector<int>{42, 42, 42}));
  // Within the time-to-live: served at once, no load.
  clock.now += std::chrono::milliseconds(4999);
  cache.get_or_load([&](Cache::Outcome o) { got.push_back(*o); }, load.loader());
  EXPECT_EQ(load.starts, 1);
  EXPECT_EQ(got.back(), 42);
  EXPECT_EQ(cache.fresh(), 42);
  // Expired after the time-to-live.
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(cache.fresh(), std::nullopt);
  cache.get_or_load([&](Cache::Outcome) {}, load.loader());
  EXPECT_EQ(load.starts, 2);
}

TEST(TtlCacheTest, AFailedLoadReachesEveryWaiterWithItsOwnErrorAndIsNotStored) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(5), clock.fn());
  PendingLoad load;
  std::vector<Cache::Outcome> got;
  for (int i = 0; i < 10; ++i) cache.get_or_load([&](Cache::Outcome o) { got.push_back(std::move(o)); }, load.loader());
  load.finish(Err{ModelError(ModelError::JobNotFound{7})});
  ASSERT_EQ(got.size(), 10u);
  for (const auto& o : got) {
    ASSERT_FALSE(o.ok());
    // Every waiter keeps the original variant, so each answers 404, not 500.
    EXPECT_NE(o.error().as<ModelError::JobNotFound>(), nullptr);
    EXPECT_EQ(o.error().message(), "job not found: 7");
  }
  EXPECT_EQ(cache.fresh(), std::nullopt);
  // The next read loads again, without waiting for the time-to-live.
  int value = 0;
  cache.get_or_load([&](Cache::Outcome o) { value = *o; }, load.loader());
  EXPECT_EQ(load.starts, 2);
  load.finish(5);
  EXPECT_EQ(value, 5);
}

TEST(TtlCacheTest, InvalidationDropsTheEntryButNotALoadInFlight) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(5), clock.fn());
  PendingLoad load;
  int value = 0;
  cache.get_or_load([&](Cache::Outcome o) { value = *o; }, load.loader());
  load.finish(1);
  clock.now += std::chrono::milliseconds(1);
  cache.invalidate();
  EXPECT_EQ(cache.fresh(), std::nullopt);

  // A load that runs across an invalidation is stored when it ends, fresh.
  cache.get_or_load([&](Cache::Outcome o) { value = *o; }, load.loader());
  clock.now += std::chrono::milliseconds(1);
  cache.invalidate();
  clock.now += std::chrono::milliseconds(1);
  load.finish(2);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(cache.fresh(), 2);
  EXPECT_EQ(load.starts, 2);
}

TEST(TtlCacheTest, ZeroTimeToLiveLoadsEveryReadButStillCoalesces) {
  Cache cache(std::chrono::seconds(0));
  PendingLoad load;
  int calls = 0;
  cache.get_or_load([&](Cache::Outcome) { ++calls; }, load.loader());
  cache.get_or_load([&](Cache::Outcome) { ++calls; }, load.loader());
  EXPECT_EQ(load.starts, 1);
  load.finish(3);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.fresh(), std::nullopt);
  cache.get_or_load([&](Cache::Outcome) { ++calls; }, load.loader());
  EXPECT_EQ(load.starts, 2);
}

TEST(TtlCacheTest, ThreadsThatMissTogetherStartOneLoad) {
  Cache cache(std::chrono::seconds(60));
  std::atomic<int> starts{0}, answered{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      cache.get_or_load([&](Cache::Outcome o) { answered += *o; },
                        [&](std::function<void(Cache::Outcome)> finish) {
                          ++starts;
                          std::thread([finish] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            finish(1);
                          }).detach();
                        });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  while (answered < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace qel::ui
