#include "blocking_pool.h"

#include <exception>

#include "util/log.h"

namespace qel::ui {
namespace {

// A callback of a task must not take a thread of the pool down.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // Tasks report their failures as values; reaching here is a bug, but
    // one request must not take the server down.
    log::target("qel_ui::server")->error("task failed error={}", e.what());
  }
}

}  // namespace

BlockingPool::BlockingPool(size_t threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads + 1);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([shared = shared_] { run(*shared); });
  threads_.emplace_back([shared = shared_] { watch(*shared); });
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
    shared_->watchdog_cv.notify_one();
  }
  // Tasks hold the server state that owns this pool, so the last owner can
  // let go inside one of these threads (the watchdog included, through an
  // expired callback): that thread cannot join itself. It is detached and
  // ends on its own, as it reads only the shared state.
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BlockingPool::submit(Task task) { enqueue(Item{std::move(task), Clock::now(), std::nullopt, {}}); }

void BlockingPool::submit(Task task, Clock::time_point deadline, std::function<void()> expired) {
  enqueue(Item{std::move(task), Clock::now(), deadline, std::move(expired)});
}

void BlockingPool::enqueue(Item item) {
  std::lock_guard lock(shared_->mu);
  const auto number = shared_->next_number++;
  if (item.deadline) {
    auto [at, _] = shared_->deadlines.emplace(*item.deadline, number);
    if (at == shared_->deadlines.begin()) shared_->watchdog_cv.notify_one();  // sooner than it sleeps until
  }
  shared_->queue.emplace(number, std::move(item));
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
    Item item;
    {
      std::unique_lock lock(shared.mu);
      while (!shared.stopping && shared.queue.empty()) {
        self.woken = false;
        shared.idle.push_back(&self);
        self.cv.wait(lock, [&] { return self.woken; });
      }
      if (shared.queue.empty()) return;
      auto first = shared.queue.begin();
      if (first->second.deadline) shared.deadlines.erase({*first->second.deadline, first->first});
      item = std::move(first->second);
      shared.queue.erase(first);
    }
    guarded([&] { item.task(item.queued_at); });
  }
}

void BlockingPool::watch(Shared& shared) {
  std::unique_lock lock(shared.mu);
  while (true) {
    std::vector<Item> due;
    const auto now = Clock::now();
    while (!shared.deadlines.empty() && shared.deadlines.begin()->first <= now) {
      auto node = shared.queue.extract(shared.deadlines.begin()->second);
      shared.deadlines.erase(shared.deadlines.begin());
      due.push_back(std::move(node.mapped()));
    }
    if (!due.empty()) {
      // Called, and destroyed (they may hold the last owner of the pool),
      // outside the lock.
      lock.unlock();
      for (auto& item : due) guarded([&] { item.expired(); });
      due.clear();
      lock.lock();
      continue;
    }
    // Deadlines still pending at the end are left to the threads, which
    // run every queued task before they stop.
    if (shared.stopping) return;
    if (shared.deadlines.empty()) {
      shared.watchdog_cv.wait(lock);
    } else {
      shared.watchdog_cv.wait_until(lock, shared.deadlines.begin()->first);
    }
  }
}

}  // namespace qel::ui
