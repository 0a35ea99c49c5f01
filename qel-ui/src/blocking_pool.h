// The threads that run blocking database work, so that it never runs on the
// threads that serve sockets. Sized to the database pool: more threads could
// only wait for a connection.
//
// A task may carry a deadline: when no thread has taken it up by then, it
// is dropped from the queue and its `expired` callback runs instead, at that
// moment, on the pool's watchdog thread. So a caller that waits on the
// pool hears back within the deadline even when every thread is stuck.
//
// Thread safety: submit may be called from any thread. The destructor runs
// every queued task to the end (deadlines no longer expire then) and joins
// the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qel::ui {

class BlockingPool {
 public:
  using Clock = std::chrono::steady_clock;
  // A task learns when it was queued, so that it can give up on work whose
  // caller has waited too long already.
  using Task = std::function<void(Clock::time_point queued_at)>;

  explicit BlockingPool(size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Task task);
  // Runs `task`, or `expired` (never both) when no thread takes the task up
  // by `deadline`. Both are destroyed outside the pool's lock.
  void submit(Task task, Clock::time_point deadline, std::function<void()> expired);

 private:
  struct Item {
    Task task;
    Clock::time_point queued_at;
    std::optional<Clock::time_point> deadline;
    std::function<void()> expired;
  };

  // A thread waiting for work, woken by its own signal.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;  // guarded by Shared::mu
  };

  // Owned by the threads too, so that a thread detached by the destructor
  // never reads a destroyed pool.
  struct Shared {
    std::mutex mu;
    // The queued tasks by submission number, so in order; the deadlines of
    // those that have one, soonest first, name them by that number.
    std::map<std::uint64_t, Item> queue;                                 // guarded by mu
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;  // guarded by mu
    std::uint64_t next_number = 0;                                       // guarded by mu
    // Wakes the watchdog when a sooner deadline arrives or the pool stops.
    std::condition_variable watchdog_cv;
    // The waiting threads, the most recently idle last. Work goes to that
    // one, whose caches still hold the last task's code and data; a shared
    // condition variable would wake the one that has waited longest, so a
    // steady trickle of requests would run each on the coldest thread.
    std::vector<Idle*> idle;  // guarded by mu
    bool stopping = false;    // guarded by mu
  };

  static void run(Shared& shared);
  static void watch(Shared& shared);
  void enqueue(Item item);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;  // constant after construction; the watchdog last
};

}  // namespace qel::ui
