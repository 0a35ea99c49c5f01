// The pool that runs blocking work: queued work runs to the end, and the
// pool may be destroyed by the last task that holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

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
