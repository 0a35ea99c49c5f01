// The threads that run blocking database work, so that it never runs on the
// threads that serve sockets. Sized to the database pool: more threads could
// only wait for a connection.
//
// Thread safety: submit may be called from any thread. The destructor runs
// the queued tasks to the end and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

 private:
  // A thread waiting for work, woken by its own signal.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;  // guarded by Shared::mu
  };

  // Owned by the threads too, so that a thread detached by the destructor
  // never reads a destroyed pool.
  struct Shared {
    std::mutex mu;
    std::deque<std::pair<Task, Clock::time_point>> queue;  // guarded by mu
    // The waiting threads, the most recently idle last. Work goes to that
    // one, whose caches still hold the last task's code and data; a shared
    // condition variable would wake the one that has waited longest, so a
    // steady trickle of requests would run each on the coldest thread.
    std::vector<Idle*> idle;  // guarded by mu
    bool stopping = false;    // guarded by mu
  };

  static void run(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;  // constant after construction
};

}  // namespace qel::ui
