/*
 * Checks how the Metrics handles reach the globally installed provider, using a fake one that
 * keeps what it is given. Metrics::global() asks the provider for a meter, the meter hands out a
 * sink for each instrument descriptor, and a recording on a handle ends in its sink, which appends
 * to vectors owned by the provider under one mutex. The order matters: a provider has to be
 * installed before Metrics::global() runs, since handles stay bound to the sinks they got then.
 * The tests cover recording with no provider, the exact list of instruments, and the values and
 * attributes of the dead letter recorders.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

using metrics::Attributes;
using metrics::InstrumentDescriptor;
using metrics::InstrumentKind;
using metrics::Measurement;
using metrics::ValueType;

// The attributes are compared as a whole, so an expected entry also rules out any attribute it
// does not list.
struct Recorded {
  std::string instrument;
  Measurement value;
  Attributes attributes;
};

// A provider that remembers the meters asked for, the instruments created
// and every measurement.
class RecordingProvider : public metrics::MeterProvider {
 public:
  // Holds its provider by plain reference, so the provider must outlive the handles that record
  // into it. The dead letter test declares the shared pointer before the Metrics object, which is
  // therefore destroyed first.
  class Sink : public metrics::InstrumentSink {
   public:
    Sink(RecordingProvider& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    // Appends to one list for the whole provider, not one per instrument, so the last entry is the
    // latest recording whichever handle made it. The dead letter test reads back() on that ground.
    void record(Measurement value, const Attributes& attributes) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.measurements_.push_back({name_, value, attributes});
    }

   private:
    RecordingProvider& owner_;
    std::string name_;
  };

  class RecordingMeter : public metrics::Meter {
   public:
    explicit RecordingMeter(RecordingProvider& owner) : owner_(owner) {}
    std::shared_ptr<metrics::InstrumentSink> create_instrument(const InstrumentDescriptor& d) override {
      std::lock_guard lock(owner_.mutex_);
      // InstrumentTable compares by index, so descriptors must stay in the order of creation.
      owner_.instruments_.push_back(d);
      return std::make_shared<Sink>(owner_, d.name);
    }

   private:
    RecordingProvider& owner_;
  };

  // Logs the name on each request without merging repeats, which is how two Metrics::global()
  // calls show up as two entries. The lock is released on return; create_instrument takes the same
  // mutex later, and a std::mutex must not be locked twice by one thread.
  std::shared_ptr<metrics::Meter> meter(std::string_view name) override {
    std::lock_guard lock(mutex_);
    meter_names_.emplace_back(name);
    return std::make_shared<RecordingMeter>(*this);
  }

  // Returns a copy made under the lock, as do the two accessors below, so a test can index or loop
  // over it while later recordings change the original.
  std::vector<std::string> meter_names() {
    std::lock_guard lock(mutex_);
    return meter_names_;
  }
  std::vector<InstrumentDescriptor> instruments() {
    std::lock_guard lock(mutex_);
    return instruments_;
  }
  std::vector<Recorded> measurements() {
    std::lock_guard lock(mutex_);
    return measurements_;
  }

 private:
  // Guards the three vectors below; the nested classes take it as well before they touch them.
  std::mutex mutex_;
  std::vector<std::string> meter_names_;
  std::vector<InstrumentDescriptor> instruments_;
  std::vector<Recorded> measurements_;
};

class MetricsTest : public ::testing::Test {
 protected:
  // The provider is process-wide state. Resetting it keeps one test's recorder from being picked
  // up by the next, and the test without a provider depends on starting from none.
  void TearDown() override { metrics::set_global_meter_provider(nullptr); }

  // Call this before Metrics::global() when the handles are meant to be observed. The returned
  // pointer and the global registration share one recorder, so reading through the pointer shows
  // what the handles recorded.
  std::shared_ptr<RecordingProvider> install_recorder() {
    auto provider = std::make_shared<RecordingProvider>();
    metrics::set_global_meter_provider(provider);
    return provider;
  }
};

// Runs the three dead letter recorders and one direct handle for each pairing of kind and value
// type in InstrumentTable: a UInt64 counter, an Int64 up-down counter, Int64 and Double gauges,
// and UInt64 and Double histograms.
void record_everything(const Metrics& m) {
  m.record_dlq_purged("q", 1);
  m.record_dlq_purged(std::nullopt, 2);
  m.record_dlq_retried("q", 3);
  m.record_dlq_moved("k", "q", "manual", 4);
  m.job_inserted.add(1, {{"qel.job.queue", "q"}});
  m.job_in_flight.add(-1);
  m.queue_depth.record(7);
  m.queue_lag.record(0.5);
  m.enqueue_batch_size.record(10);
  m.enqueue_duration.record(0.25);
}

TEST_F(MetricsTest, WithoutProviderRecordingsSucceedAndGoNowhere) {
  const Metrics m = Metrics::global();
  EXPECT_FALSE(m.job_dlq_purged.enabled());
  EXPECT_FALSE(m.ring_generation.enabled());
  // There is no result to compare here; the point is that the calls return normally without a
  // provider.
  record_everything(m);
  // Handles keep the sinks they were made with: a provider installed later
  // does not see them.
  auto provider = install_recorder();
  record_everything(m);
  EXPECT_TRUE(provider->measurements().empty());
  // Default-constructed handles record nothing either.
  Metrics{}.record_dlq_moved("k", "q", "r", 1);
}

// The table is positional: the entry at index i must be the instrument created at that place.
// Inserting or moving an instrument means changing the table, the counts 49 and 98, the positions
// 3, 31 and 46 chosen for explicit bounds, and the indexes 31 to 33 whose descriptions are
// checked.
TEST_F(MetricsTest, InstrumentTable) {
  auto provider = install_recorder();
  (void)Metrics::global();
  EXPECT_EQ(provider->meter_names(), std::vector<std::string>{"qel"});

  using K = InstrumentKind;
  using V = ValueType;
  struct Expected {
    const char* name;
    K kind;
    V type;
    const char* unit;
  };
  const std::vector<Expected> table = {
      {"qel.job.inserted", K::Counter, V::UInt64, "{job}"},
      {"qel.enqueue.batch_size", K::Histogram, V::UInt64, "{job}"},
      {"qel.enqueue.duration", K::Histogram, V::Double, "s"},
      {"qel.job.completed", K::Counter, V::UInt64, "{job}"},
      {"qel.job.failed", K::Counter, V::UInt64, "{job}"},
      {"qel.job.retried", K::Counter, V::UInt64, "{job}"},
      {"qel.job.cancelled", K::Counter, V::UInt64, "{job}"},
      {"qel.job.claimed", K::Counter, V::UInt64, "{job}"},
      {"qel.dispatch.claim_batches", K::Counter, V::UInt64, "{batch}"},
      {"qel.dispatch.wakeups", K::Counter, V::UInt64, "{wake}"},
      {"qel.dispatch.wake_to_claim_duration", K::Histogram, V::Double, "s"},
      {"qel.dispatch.capacity_available", K::Histogram, V::UInt64, "{permit}"},
      {"qel.dispatch.empty_claims", K::Counter, V::UInt64, "{wake}"},
      {"qel.dispatch.unused_permits", K::Counter, V::UInt64, "{permit}"},
      {"qel.dispatch.rate_limited", K::Counter, V::UInt64, "{wake}"},
      {"qel.dispatch.claim_batch_size", K::Histogram, V::UInt64, "{job}"},
      {"qel.dispatch.claim_duration", K::Histogram, V::Double, "s"},
      {"qel.job.duration", K::Histogram, V::Double, "s"},
      {"qel.completion.flushes", K::Counter, V::UInt64, "{batch}"},
      {"qel.completion.flush_batch_size", K::Histogram, V::UInt64, "{job}"},
      {"qel.completion.flush_duration", K::Histogram, V::Double, "s"},
      {"qel.maintenance.promote_batches", K::Counter, V::UInt64, "{batch}"},
      {"qel.maintenance.promote_batch_size", K::Histogram, V::UInt64, "{job}"},
      {"qel.maintenance.promote_duration", K::Histogram, V::Double, "s"},
      {"qel.job.in_flight", K::UpDownCounter, V::Int64, "{job}"},
      {"qel.heartbeat.batches", K::Counter, V::UInt64, "{batch}"},
      {"qel.maintenance.rescues", K::Counter, V::UInt64, "{job}"},
      {"qel.job.waiting_external", K::Counter, V::UInt64, "{job}"},
      {"qel.queue.depth", K::Gauge, V::Int64, "{job}"},
      {"qel.queue.lag", K::Gauge, V::Double, "s"},
      {"qel.job.wait_duration", K::Histogram, V::Double, "s"},
      {"qel.job.dlq_moved", K::Counter, V::UInt64, "{job}"},
      {"qel.job.dlq_retried", K::Counter, V::UInt64, "{job}"},
      {"qel.job.dlq_purged", K::Counter, V::UInt64, "{job}"},
      {"qel.job.dlq_depth", K::Gauge, V::Int64, "{job}"},
      {"qel.queue.info", K::Gauge, V::Int64, "{queue}"},
      {"qel.job_kind.info", K::Gauge, V::Int64, "{kind}"},
      {"qel.storage.transition_ready", K::Gauge, V::Int64, "{state}"},
      {"qel.storage.canonical_live_backlog", K::Gauge, V::Int64, "{job}"},
      {"qel.storage.live_runtime_capability", K::Gauge, V::Int64, "{runtime}"},
      {"qel.storage.state", K::Gauge, V::Int64, "{state}"},
      {"qel.maintenance.rotate.attempts", K::Counter, V::UInt64, "{attempt}"},
      {"qel.maintenance.rotate.skipped_rows", K::Histogram, V::UInt64, "{row}"},
      {"qel.maintenance.prune.attempts", K::Counter, V::UInt64, "{attempt}"},
      {"qel.maintenance.prune.skipped_rows", K::Histogram, V::UInt64, "{row}"},
      {"qel.maintenance.branch.duration", K::Histogram, V::Double, "s"},
      {"qel.maintenance.branch.overrun", K::Counter, V::UInt64, "{episode}"},
      {"qel.ring.current_slot", K::Gauge, V::Int64, "{slot}"},
      {"qel.ring.generation", K::Gauge, V::Int64, "{generation}"},
  };
  // Bucket limits in seconds, matching the unit of the three histograms that use them.
  const std::vector<double> bounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  const auto created = provider->instruments();
  // ASSERT ends the test on a mismatch, because the loop below indexes created by the table's
  // positions and could run past its end.
  ASSERT_EQ(created.size(), 49u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(created[i].name, table[i].name);
    EXPECT_EQ(created[i].kind, table[i].kind);
    EXPECT_EQ(created[i].value_type, table[i].type);
    EXPECT_EQ(created[i].unit, table[i].unit);
    EXPECT_FALSE(created[i].description.empty());
    // Positions count from one here: 3 is qel.enqueue.duration, 31 is qel.job.wait_duration and 46
    // is qel.maintenance.branch.duration. The rest, including other Double histograms such as
    // qel.job.duration, must have an empty bounds list.
    const bool explicit_bounds = i + 1 == 3 || i + 1 == 31 || i + 1 == 46;
    EXPECT_EQ(created[i].bounds, explicit_bounds ? bounds : std::vector<double>{});
  }
  // Indexes count from zero here, so 31 is the 32nd entry, qel.job.dlq_moved, followed by the
  // retried and purged counters. For the other instruments a non-empty description is enough.
  EXPECT_EQ(created[31].description, "Number of jobs moved into the Dead Letter Queue");
  EXPECT_EQ(created[32].description, "Number of jobs retried out of the Dead Letter Queue");
  EXPECT_EQ(created[33].description, "Number of DLQ rows deleted");

  // Every call builds a fresh set on the same meter name.
  (void)Metrics::global();
  // 49 instruments from the first call plus 49 from this one.
  EXPECT_EQ(provider->instruments().size(), 98u);
  EXPECT_EQ(provider->meter_names(), (std::vector<std::string>{"qel", "qel"}));
}

// An absent queue or kind drops its attribute altogether, while an empty reason is kept as an
// empty string. A count of zero is still recorded for purges and retries, but a move of zero jobs
// records nothing.
TEST_F(MetricsTest, DeadLetterRecorders) {
  auto provider = install_recorder();
  const Metrics m = Metrics::global();
  const std::optional<std::string> none;

  struct Case {
    std::function<void(const Metrics&)> call;
    std::optional<Recorded> expected;  // none: nothing recorded
  };
  const std::string queue = "emails";
  // The lambdas capture queue and none by reference, so both must be declared before this table
  // and outlive it.
  const std::vector<Case> cases = {
      {[&](const Metrics& x) { x.record_dlq_purged(queue, 3); },
       Recorded{"qel.job.dlq_purged", std::uint64_t{3}, {{"qel.job.queue", "emails"}}}},
      {[&](const Metrics& x) { x.record_dlq_purged(none, 5); }, Recorded{"qel.job.dlq_purged", std::uint64_t{5}, {}}},
      {[&](const Metrics& x) { x.record_dlq_purged("q", 0); },
       Recorded{"qel.job.dlq_purged", std::uint64_t{0}, {{"qel.job.queue", "q"}}}},
      {[&](const Metrics& x) { x.record_dlq_retried("q", 1); },
       Recorded{"qel.job.dlq_retried", std::uint64_t{1}, {{"qel.job.queue", "q"}}}},
      {[&](const Metrics& x) { x.record_dlq_retried(std::nullopt, 0); },
       Recorded{"qel.job.dlq_retried", std::uint64_t{0}, {}}},
      {[&](const Metrics& x) { x.record_dlq_moved("send_email", queue, "ui_bulk_move", 2); },
       Recorded{"qel.job.dlq_moved",
                std::uint64_t{2},
                {{"qel.dlq.reason", "ui_bulk_move"}, {"qel.job.kind", "send_email"}, {"qel.job.queue", "emails"}}}},
      {[&](const Metrics& x) { x.record_dlq_moved(std::nullopt, "q", "manual", 1); },
       Recorded{"qel.job.dlq_moved", std::uint64_t{1}, {{"qel.dlq.reason", "manual"}, {"qel.job.queue", "q"}}}},
      {[&](const Metrics& x) { x.record_dlq_moved("k", std::nullopt, "manual", 1); },
       Recorded{"qel.job.dlq_moved", std::uint64_t{1}, {{"qel.dlq.reason", "manual"}, {"qel.job.kind", "k"}}}},
      {[&](const Metrics& x) { x.record_dlq_moved(none, none, "", 7); },
       Recorded{"qel.job.dlq_moved", std::uint64_t{7}, {{"qel.dlq.reason", ""}}}},
      {[&](const Metrics& x) { x.record_dlq_moved("k", "q", "manual", 0); }, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Measurements pile up across the cases, so each case is judged by how much the list grows.
    // The first takes it from 0 to 1; the last, a move of zero jobs, must leave it at 9.
    const size_t before = provider->measurements().size();
    cases[i].call(m);
    const auto after = provider->measurements();
    if (!cases[i].expected) {
      EXPECT_EQ(after.size(), before);
      continue;
    }
    // This also guarantees that back() has an entry to return in the checks below.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().instrument, cases[i].expected->instrument);
    EXPECT_EQ(after.back().value, cases[i].expected->value);
    EXPECT_EQ(after.back().attributes, cases[i].expected->attributes);
  }

  // Copies share the instruments (the server state is copied per request).
  const Metrics copy = m;
  copy.record_dlq_retried("q", 9);
  EXPECT_EQ(provider->measurements().back().value, Measurement(std::uint64_t{9}));
}

}  // namespace
}  // namespace qel
