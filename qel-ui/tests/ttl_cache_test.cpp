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


// A cache whose stale answers the test reads back.
struct StaleLog {
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> reports;  // age, error text ("" for none)
  Cache::Staleness staleness(std::chrono::nanoseconds patience) {
    return {patience, [this](std::chrono::nanoseconds age, const ModelError* e) {
              reports.emplace_back(age, e ? e->message() : "");
            }};
  }
};

TEST(TtlCacheTest, AFailedRefreshServesTheLastValueAndReportsItsAge) {
  FakeClock clock;
  StaleLog log;
  Cache cache(std::chrono::seconds(5), clock.fn(), log.staleness(std::chrono::hours(1)));
  PendingLoad load;
  std::vector<Cache::Outcome> got;
  auto read = [&] { cache.get_or_load([&](Cache::Outcome o) { got.push_back(std::move(o)); }, load.loader()); };
  read();
  load.finish(42);
  clock.now += std::chrono::seconds(7);
  // Expired: every waiter of the failed refresh gets the last value, and
  // the cache reports once, with the value's age and the load's error.
  read();
  read();
  load.finish(Err{ModelError(ModelError::Validation{"database down"})});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[1], 42);
  EXPECT_EQ(*got[2], 42);
  ASSERT_EQ(log.reports.size(), 1u);
  EXPECT_EQ(log.reports[0].first, std::chrono::seconds(7));
  EXPECT_EQ(log.reports[0].second, "validation error: database down");
  // Still not fresh: the next read tries again, and a success replaces it.
  EXPECT_EQ(cache.fresh(), std::nullopt);
  read();
  EXPECT_EQ(load.starts, 3);
  load.finish(43);
  EXPECT_EQ(*got.back(), 43);
  EXPECT_EQ(cache.fresh(), 43);
  // An invalidated value is still the last one there is.
  clock.now += std::chrono::seconds(1);
  cache.invalidate();
  read();
  load.finish(Err{ModelError(ModelError::Validation{"database down"})});
  EXPECT_EQ(*got.back(), 43);
  EXPECT_EQ(log.reports.back().first, std::chrono::seconds(1));
}

TEST(TtlCacheTest, ASlowRefreshPastThePatienceIsNotWaitedForWhenThereIsALastValue) {
  FakeClock clock;
  StaleLog log;
  Cache cache(std::chrono::seconds(5), clock.fn(), log.staleness(std::chrono::seconds(2)));
  PendingLoad load;
  std::vector<int> got;
  auto read = [&] { cache.get_or_load([&](Cache::Outcome o) { got.push_back(*o); }, load.loader()); };
  read();
  load.finish(1);
  clock.now += std::chrono::seconds(6);
  read();  // starts the refresh and waits for it
  clock.now += std::chrono::milliseconds(1999);
  read();  // within the patience: joins
  EXPECT_EQ(got, (std::vector<int>{1}));
  clock.now += std::chrono::milliseconds(1);
  read();  // past it: answered at once with the last value
  read();
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(load.starts, 2);
  ASSERT_EQ(log.reports.size(), 2u);
  EXPECT_EQ(log.reports[0].first, std::chrono::seconds(8));
  EXPECT_EQ(log.reports[0].second, "");
  // The waiters that joined get the refresh's value when it comes.
  load.finish(2);
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 2, 2}));
  EXPECT_EQ(cache.fresh(), 2);
}

TEST(TtlCacheTest, WithoutALastValueEveryWaiterKeepsTheErrorAndWaitsHoweverSlowTheLoad) {
  FakeClock clock;
  StaleLog log;
  Cache cache(std::chrono::seconds(5), clock.fn(), log.staleness(std::chrono::seconds(2)));
  PendingLoad load;
  std::vector<Cache::Outcome> got;
  auto read = [&] { cache.get_or_load([&](Cache::Outcome o) { got.push_back(std::move(o)); }, load.loader()); };
  read();
  clock.now += std::chrono::seconds(30);
  read();
  EXPECT_TRUE(got.empty());
  load.finish(Err{ModelError(ModelError::JobNotFound{7})});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& o : got) EXPECT_NE(o.error().as<ModelError::JobNotFound>(), nullptr);
  EXPECT_TRUE(log.reports.empty());
}

}  // namespace
}  // namespace qel::ui
