// The dead-letter routes count what they did: after a success only, by the
// row's own queue for single rows, and by the body's filter for bulk ones.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "test_database.h"

namespace qel::ui {
namespace {

// One recorded measurement. The defaulted comparison covers the attributes too, so a stray or
// missing attribute fails the test.
struct Counted {
  std::string instrument;
  std::uint64_t value;
  metrics::Attributes attributes;
  bool operator==(const Counted&) const = default;
};

// Keeps each measurement as a separate entry in order of arrival, where an ordinary meter would
// add them up. The sinks it hands out refer back to it, so it must outlive whatever records
// through them.
class CountingMeter : public metrics::Meter {
 public:
  std::shared_ptr<metrics::InstrumentSink> create_instrument(const metrics::InstrumentDescriptor& d) override {
    return std::make_shared<Sink>(*this, d.name);
  }
  // Returns a copy taken under the lock, cut down to the dead-letter instruments, so other
  // counters of the same state do not disturb the comparison.
  std::vector<Counted> counted() {
    std::lock_guard lock(mutex_);
    std::vector<Counted> out;
    for (auto& c : counted_) {
      if (c.instrument.starts_with("qel.job.dlq_")) out.push_back(c);
    }
    return out;
  }

 private:
  struct Sink : metrics::InstrumentSink {
    Sink(CountingMeter& o, std::string n) : owner(o), name(std::move(n)) {}
    // Takes the meter's lock because a measurement may come from another thread than the test's.
    // std::get accepts unsigned 64-bit values only.
    void record(metrics::Measurement value, const metrics::Attributes& attributes) override {
      std::lock_guard lock(owner.mutex_);
      owner.counted_.push_back({name, std::get<std::uint64_t>(value), attributes});
    }
    CountingMeter& owner;
    std::string name;
  };
  std::mutex mutex_;
  std::vector<Counted> counted_;
};

class DlqCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto finalized = (*conn)->query("SELECT qel.storage_auto_finalize_if_fresh('qel')");
    ASSERT_TRUE(finalized) << finalized.error().message;
    auto state = AppState::create(db_.pool().shared_from_this(), false, std::chrono::milliseconds(0), std::nullopt,
                                  false);
    // Must happen before the state is moved into the router below, as must the copy of db_threads:
    // afterwards the test has no state left to change or read.
    state.metrics = std::make_shared<const Metrics>(Metrics::from_meter(meter_));
    threads_ = state.db_threads;
    router_.emplace(std::move(state), admin_routes(), RouterOptions{});
  }

  // The server's state outlives every request; here the test must wait for
  // the database threads to let go of their copies before it ends.
  void TearDown() override {
    // The router has to go first. While it holds its state, the use count cannot fall to one and
    // the loop below would not end.
    router_.reset();
    while (threads_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A failed ASSERT leaves only this helper; the calling test carries on with its failure
  // recorded.
  void exec(const std::string& sql) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, db::Params{});
    ASSERT_TRUE(r) << r.error().message;
  }

  // Failed terminal jobs of one kind and queue, moved in by the route.
  void failed_jobs(std::initializer_list<int> ids, const std::string& queue) {
    for (int id : ids) {
      // The negated id gives each row a lane_seq of its own. All rows share the kind 'k', which
      // the bulk retry later filters on.
      exec("INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
           "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, "
           "created_at) VALUES (0, 0, " + std::to_string(id) + ", 'k', '" + queue +
           "', '{}', 'failed', 2, 3, 3, 3, -" + std::to_string(id) + ", 0, now(), now(), now(), now())");
    }
  }

  Response call(std::string method, std::string target, std::string body = {}) {
    Request request{std::move(method), std::move(target), {}, std::move(body)};
    if (!request.body.empty()) request.headers.push_back({"content-type", "application/json"});
    std::promise<Response> answered;
    // The answer may arrive on another thread. Waiting on the future keeps the promise, a local,
    // alive until it has been set.
    router_->handle(std::move(request), [&](Response r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
  }

  // Members are destroyed in reverse order, so the router goes before the meter its sinks point
  // to, and the database goes last.
  qel::testing::TestDatabase db_;
  CountingMeter meter_;
  std::shared_ptr<BlockingPool> threads_;
  std::optional<Router> router_;
};

using Attrs = metrics::Attributes;

TEST_F(DlqCounters, ActionsCountWhatTheyDidAndFailuresNothing) {
  failed_jobs({1, 2}, "mail");
  failed_jobs({3}, "images");
  EXPECT_EQ(call("POST", "/api/dlq/bulk-move", R"({"queue":"mail"})").body, R"({"count":2})");
  // Only job 3 is left to move. It sits in "images", yet the count carries no queue because the
  // body names none.
  EXPECT_EQ(call("POST", "/api/dlq/bulk-move", R"({"all":true,"reason":"poison"})").body, R"({"count":1})");
  EXPECT_EQ(call("POST", "/api/dlq/bulk-move", R"({"kind":"none"})").body, R"({"count":0})");
  // The retried job goes elsewhere; the count keeps the row's own queue.
  EXPECT_EQ(call("POST", "/api/dlq/1/retry", R"({"queue":"other"})").status, 200u);
  EXPECT_EQ(call("POST", "/api/dlq/1/retry").body, "null");
  // The refusal leaves job 2 in place, which the delete on the next line proves by counting one.
  EXPECT_EQ(call("POST", "/api/dlq/2/retry", R"({"priority":9})").status, 400u);
  EXPECT_EQ(call("DELETE", "/api/dlq/2").body, R"({"count":1})");
  EXPECT_EQ(call("DELETE", "/api/dlq/2").body, R"({"count":0})");
  EXPECT_EQ(call("POST", "/api/dlq/bulk-purge", R"({"queue":"nowhere"})").body, R"({"count":0})");
  EXPECT_EQ(call("POST", "/api/dlq/bulk-retry", R"({})").status, 400u);
  // Job 1 was retried and job 2 deleted, so only job 3 still matches.
  EXPECT_EQ(call("POST", "/api/dlq/bulk-retry", R"({"kind":"k"})").body, R"({"count":1})");

  // Eleven calls leave five entries. Refusals and calls that touched no row leave none, not even
  // one with value 0.
  const std::vector<Counted> expected = {
      {"qel.job.dlq_moved", 2, Attrs{{"qel.dlq.reason", "ui_bulk_move"}, {"qel.job.queue", "mail"}}},
      {"qel.job.dlq_moved", 1, Attrs{{"qel.dlq.reason", "poison"}}},
      {"qel.job.dlq_retried", 1, Attrs{{"qel.job.queue", "mail"}}},
      {"qel.job.dlq_purged", 1, Attrs{{"qel.job.queue", "mail"}}},
      {"qel.job.dlq_retried", 1, Attrs{}},
  };
  EXPECT_EQ(meter_.counted(), expected);
}

}  // namespace
}  // namespace qel::ui
