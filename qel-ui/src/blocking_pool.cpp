#include "blocking_pool.h"

#include <exception>

#include "util/log.h"

namespace qel::ui {

BlockingPool::BlockingPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(task), Clock::now());
  }
  cv_.notify_one();
}

void BlockingPool::run() {
  while (true) {
    std::pair<Task, Clock::time_point> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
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
