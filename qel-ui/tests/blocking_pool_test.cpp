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

}  // namespace
}  // namespace qel::ui
