#include "blocking_pool.h"

#include <exception>

#include "util/log.h"

namespace qel::ui {

BlockingPool::BlockingPool(size_t threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([shared = shared_] { run(*shared); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    for (Idle* idle : shared_->idle) {
      idle->woken = true;
      idle->cv.notify_one();
    }
    shared_->idle.clear();
  }
  // Tasks hold the server state that owns this pool, so the last owner can
  // let go inside one of these threads: that thread cannot join itself. It
  // is detached and ends on its own, as it reads only the shared queue.
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BlockingPool::submit(Task task) {
  std::lock_guard lock(shared_->mu);
  shared_->queue.emplace_back(std::move(task), Clock::now());
  if (shared_->idle.empty()) return;  // every thread is busy and comes back for it
  // Signalled under the lock: a woken thread cannot leave, and take its
  // signal with it, before this call is done with it.
  Idle* idle = shared_->idle.back();
  shared_->idle.pop_back();
  idle->woken = true;
  idle->cv.notify_one();
}

void BlockingPool::run(Shared& shared) {
  Idle self;
  while (true) {
    std::pair<Task, Clock::time_point> item;
    {
      std::unique_lock lock(shared.mu);
      while (!shared.stopping && shared.queue.empty()) {
        self.woken = false;
        shared.idle.push_back(&self);
        self.cv.wait(lock, [&] { return self.woken; });
      }
      if (shared.queue.empty()) return;
      item = std::move(shared.queue.front());
      shared.queue.pop_front();
    }
    try {
      item.first(item.second);
    } catch (const std::exception& e) {
      // Tasks report their failures as values; reaching here is a bug, but
      // one request must not take the server down.
      log::target("qel_ui::server")->error("task failed error={}", e.what());
    }
  }
}

}  // namespace qel::ui
