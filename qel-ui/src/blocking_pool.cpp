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
  }
  shared_->cv.notify_all();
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
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.emplace_back(std::move(task), Clock::now());
  }
  shared_->cv.notify_one();
}

void BlockingPool::run(Shared& shared) {
  while (true) {
    std::pair<Task, Clock::time_point> item;
    {
      std::unique_lock lock(shared.mu);
      shared.cv.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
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
