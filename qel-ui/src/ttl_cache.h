// A cache of one value with a time-to-live and coalesced loading.
//
// A read that finds a fresh value gets it at once, on the reading thread,
// with no load. Otherwise the reader becomes a waiter: the first waiter
// starts a load, later ones join it, and when the load finishes every waiter
// receives its outcome (its own copy, error included, so each answers with
// the error's own status). Only a successful load is stored; after a failure
// the next read loads again.
//
// Staleness: the last value stored is kept past its time-to-live. When a
// load fails and there is such a value, every waiter receives that value
// instead of the error (an answer a few seconds or minutes old is worth more
// to an operator than none while the database is in trouble); without one,
// each waiter receives the error. While a load has been running longer
// than the patience, a reader with a last value at hand gets that value at
// once instead of joining the load, so a stuck database does not gather
// waiters without bound: those that joined in the first `patience` wait for
// the load, which the database's own timeouts end. The reporter is told
// the value's age once per failed load answered with it, and once per
// reader answered without waiting.
//
// invalidate() moves the valid-after instant to now: a value stored at or
// before it is no longer fresh (it stays the last value, for a refresh that
// fails). It takes no lock and does not stop a load
// already under way; that load's value is stored afterwards and is fresh.
//
// Thread safety: every member may be called from any thread. The entry, the
// waiters and the loading flag are guarded by mu_; waiters are called
// outside the lock, on the thread that finishes the load.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qel::ui {

template <class V, class E>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Outcome = Result<V, E>;
  using Waiter = std::function<void(Outcome)>;
  // Receives the function to call, exactly once and from any thread, with
  // the load's outcome.
  using Loader = std::function<void(std::function<void(Outcome)>)>;
  using Now = std::function<Clock::time_point()>;
  // Told the age of a last value served in place of a fresh one, and the
  // error of the failed load (null when a slow load was not waited for).
  // Called outside the lock, from any thread.
  using StaleReport = std::function<void(std::chrono::nanoseconds age, const E* error)>;
  struct Staleness {
    std::chrono::nanoseconds patience = std::chrono::nanoseconds::max();
    StaleReport report;
  };

  explicit TtlCache(std::chrono::nanoseconds ttl, Now now = &Clock::now, Staleness staleness = {})
      : ttl_(ttl),
        now_(std::move(now)),
        staleness_(std::move(staleness)),
        valid_after_(now_().time_since_epoch().count() - 1) {}
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // The fresh value, if there is one.
  std::optional<V> fresh() const {
    std::lock_guard lock(mu_);
    if (entry_ && is_fresh(*entry_)) return entry_->value;
    return std::nullopt;
  }

  // Calls `use` with the fresh value, under the cache's lock, and returns
  // true; false when there is none. For a hit that copies nothing it does
  // not need (a shared handle's count is touched by every thread).
  template <class F>
  bool with_fresh(F&& use) const {
    std::lock_guard lock(mu_);
    if (!entry_ || !is_fresh(*entry_)) return false;
    use(entry_->value);
    return true;
  }

  // Calls `done` with the fresh value at once, or with the outcome of the
  // load that is running or that this call starts through `start`.
  void get_or_load(Waiter done, const Loader& start) {
    {
      std::unique_lock lock(mu_);
      const auto now = now_();
      if (entry_ && is_fresh(*entry_)) {
        V value = entry_->value;
        lock.unlock();
        done(Outcome(std::move(value)));
        return;
      }
      if (loading_ && entry_ && now - load_started_ >= staleness_.patience) {
        V value = entry_->value;
        const auto age = now - entry_->stored_at;
        lock.unlock();
        report(age, nullptr);
        done(Outcome(std::move(value)));
        return;
      }
      waiters_.push_back(std::move(done));
      if (loading_) return;
      loading_ = true;
      load_started_ = now;
    }
    start([this](Outcome outcome) { finish(std::move(outcome)); });
  }

  void invalidate() { valid_after_.store(now_().time_since_epoch().count(), std::memory_order_release); }

 private:
  struct Entry {
    V value;
    Clock::time_point stored_at;
  };

  bool is_fresh(const Entry& e) const {
    if (e.stored_at.time_since_epoch().count() <= valid_after_.load(std::memory_order_acquire)) return false;
    return now_() - e.stored_at < ttl_;
  }

  void finish(Outcome outcome) {
    std::vector<Waiter> waiters;
    std::optional<std::pair<V, std::chrono::nanoseconds>> stale;  // the last value and its age
    {
      std::lock_guard lock(mu_);
      const auto now = now_();
      if (outcome) {
        entry_ = Entry{outcome.value(), now};
      } else if (entry_) {
        stale.emplace(entry_->value, now - entry_->stored_at);
      }
      waiters.swap(waiters_);
      loading_ = false;
    }
    if (stale) {
      report(stale->second, &outcome.error());
      outcome = Outcome(std::move(stale->first));
    }
    for (auto& w : waiters) w(outcome);
  }

  void report(std::chrono::nanoseconds age, const E* error) const {
    if (staleness_.report) staleness_.report(age, error);
  }

  // Constant after construction.
  const std::chrono::nanoseconds ttl_;
  const Now now_;
  const Staleness staleness_;

  std::atomic<Clock::rep> valid_after_;  // lock-free: invalidation never waits
  mutable std::mutex mu_;
  std::optional<Entry> entry_;     // guarded by mu_
  std::vector<Waiter> waiters_;    // guarded by mu_
  bool loading_ = false;           // guarded by mu_
  Clock::time_point load_started_;  // guarded by mu_; meaningful while loading_
};

}  // namespace qel::ui
