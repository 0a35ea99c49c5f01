// The pool that runs blocking work: queued work runs to the end, and the
// pool may be destroyed by the last task that holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "blocking_pool.h"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, TheDestructorRunsQueuedTasksToTheEnd) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 20; ++i)
      pool.submit([&done](BlockingPool::Clock::time_point) {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(BlockingPoolTest, EveryTaskRunsWhileThePoolLives) {
  // Submitters race with threads going idle and coming back; a lost wakeup
  // leaves a task queued until the destructor drains it, so completion is
  // awaited with the pool still alive.
  constexpr int kSubmitters = 4, kTasksEach = 2000;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  BlockingPool pool(3);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kTasksEach; ++i) {
        pool.submit([&, pause = (s + i) % 3 == 0](BlockingPool::Clock::time_point) {
          if (pause) std::this_thread::yield();
          if (++done == kSubmitters * kTasksEach) all_done.set_value();
        });
        if (i % 64 == 0) std::this_thread::sleep_for(50us);  // let threads go idle now and then
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.load(), kSubmitters * kTasksEach);
}

TEST(BlockingPoolTest, ATaskHoldingTheLastOwnerEndsThePoolWithoutJoiningItself) {
  // Server state owns the pool and every task holds a copy of that state,
  // so the last owner can go away inside a pool thread.
  std::promise<void> released;
  std::promise<void> finished;
  auto pool = std::make_shared<BlockingPool>(2);
  pool->submit([owner = pool, gate = released.get_future().share(),
                &finished](BlockingPool::Clock::time_point) mutable {
    gate.wait();
    owner.reset();  // the last owner: the pool is destroyed on this thread
    finished.set_value();
  });
  pool.reset();
  released.set_value();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}


TEST(BlockingPoolTest, ATaskNoThreadTakesUpByItsDeadlineExpiresAtThatMomentAndNeverRuns) {
  using Clock = BlockingPool::Clock;
  BlockingPool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> busy;
  pool.submit([gate, &busy](Clock::time_point) {
    busy.set_value();
    gate.wait();
  });
  busy.get_future().wait();
  // The only thread is taken: the queued tasks wait.
  const auto submitted = Clock::now();
  std::atomic<int> ran{0};
  std::promise<Clock::time_point> soon_expired, late_expired;
  std::atomic<int> expired{0};
  pool.submit([&ran](Clock::time_point) { ++ran; }, submitted + 500ms, [&] {
    ++expired;
    late_expired.set_value(Clock::now());
  });
  pool.submit([&ran](Clock::time_point) { ++ran; }, submitted + 100ms, [&] {
    ++expired;
    soon_expired.set_value(Clock::now());
  });
  pool.submit([&ran](Clock::time_point) { ++ran; }, submitted + 1h, [&] { ++expired; });
  pool.submit([&ran](Clock::time_point) { ++ran; });
  // Each is answered when its own deadline passes, soonest first, while the
  // thread is still busy (generous bounds: a liveness check).
  auto soon = soon_expired.get_future();
  auto late = late_expired.get_future();
  ASSERT_EQ(soon.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_GE(soon.get(), submitted + 100ms);
  EXPECT_GE(late.get(), submitted + 500ms);
  EXPECT_EQ(ran.load(), 0);
  // Once the thread frees up, the expired tasks do nothing; the others run.
  release.set_value();
  std::promise<void> drained;
  pool.submit([&drained](Clock::time_point) { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(expired.load(), 2);
}

TEST(BlockingPoolTest, ATaskTakenUpInTimeNeverExpires) {
  BlockingPool pool(2);
  std::atomic<int> ran{0}, expired{0};
  std::promise<void> all;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit(
        [&](BlockingPool::Clock::time_point) {
          if (++ran == kTasks) all.set_value();
        },
        BlockingPool::Clock::now() + 1h, [&] { ++expired; });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(expired.load(), 0);
}

TEST(BlockingPoolTest, AnExpiredCallbackHoldingTheLastOwnerEndsThePool) {
  auto pool = std::make_shared<BlockingPool>(1);
  std::promise<void> release, called, finished;
  auto gate = release.get_future().share();
  pool->submit([gate](BlockingPool::Clock::time_point) { gate.wait(); });
  pool->submit([](BlockingPool::Clock::time_point) {}, BlockingPool::Clock::now() + 50ms,
               [owner = pool, &called, &finished]() mutable {
                 called.set_value();
                 owner.reset();  // the last owner: the pool ends on the watchdog thread
                 finished.set_value();
               });
  pool.reset();
  ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
  // The pool's end waits for its busy thread, not for the watchdog itself.
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qel::ui
