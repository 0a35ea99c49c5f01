// Metric instruments. A small facade of our own: a process-wide
// MeterProvider hands out named Meters, a Meter creates instruments, and an
// instrument passes each measurement to the sink its provider gave it. The
// default provider gives no sinks, so unless an embedding process (or a test)
// installs a provider, every recording is dropped at the cost of one branch.
//
// The program itself installs no provider and records only the dead-letter
// counters; the other instruments describe the work of worker runtimes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel::metrics {

// Attributes of one measurement, in the order they were given.
struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using Attributes = std::vector<KeyValue>;

enum class InstrumentKind { Counter, UpDownCounter, Gauge, Histogram };
enum class ValueType { UInt64, Int64, Double };

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::Counter;
  ValueType value_type = ValueType::UInt64;
  // Explicit histogram bucket bounds; empty leaves them to the provider.
  std::vector<double> bounds;
};

using Measurement = std::variant<std::uint64_t, std::int64_t, double>;

// Receives the measurements of one instrument. Called from any thread at the
// same time, so implementations must be thread-safe.
class InstrumentSink {
 public:
  virtual ~InstrumentSink() = default;
  virtual void record(Measurement value, const Attributes& attributes) = 0;
};

// Creates instruments. A null sink means the instrument records nothing.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::shared_ptr<InstrumentSink> create_instrument(const InstrumentDescriptor& descriptor) = 0;
};

// The meter of the default provider: its instruments record nothing.
class NoopMeter final : public Meter {
 public:
  std::shared_ptr<InstrumentSink> create_instrument(const InstrumentDescriptor& descriptor) override;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> meter(std::string_view name) = 0;
};

// The process-wide provider: the no-op provider until one is installed.
std::shared_ptr<MeterProvider> global_meter_provider();
// Installs `provider` as the process-wide provider; null restores the no-op
// provider. Instruments created before keep the sinks they were given.
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

// Instrument handles: cheap to copy, safe to use from any thread. A handle
// made without a sink (or default-constructed) records nothing and takes no
// lock.
template <class T>
class Instrument {
  static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, double>);

 public:
  static constexpr ValueType value_type = std::is_same_v<T, std::uint64_t>  ? ValueType::UInt64
                                          : std::is_same_v<T, std::int64_t> ? ValueType::Int64
                                                                            : ValueType::Double;

  Instrument() = default;
  explicit Instrument(std::shared_ptr<InstrumentSink> sink) : sink_(std::move(sink)) {}
  // Whether measurements go anywhere; lets callers skip building attributes.
  bool enabled() const { return sink_ != nullptr; }

 protected:
  void record_value(T value, const Attributes& attributes) const {
    if (sink_) sink_->record(Measurement(value), attributes);
  }

 private:
  std::shared_ptr<InstrumentSink> sink_;
};

template <class T>
class Counter : public Instrument<T> {
 public:
  static constexpr InstrumentKind kind = InstrumentKind::Counter;
  using Instrument<T>::Instrument;
  void add(T value, const Attributes& attributes = {}) const { this->record_value(value, attributes); }
};

template <class T>
class UpDownCounter : public Instrument<T> {
 public:
  static constexpr InstrumentKind kind = InstrumentKind::UpDownCounter;
  using Instrument<T>::Instrument;
  void add(T value, const Attributes& attributes = {}) const { this->record_value(value, attributes); }
};

template <class T>
class Gauge : public Instrument<T> {
 public:
  static constexpr InstrumentKind kind = InstrumentKind::Gauge;
  using Instrument<T>::Instrument;
  void record(T value, const Attributes& attributes = {}) const { this->record_value(value, attributes); }
};

template <class T>
class Histogram : public Instrument<T> {
 public:
  static constexpr InstrumentKind kind = InstrumentKind::Histogram;
  using Instrument<T>::Instrument;
  void record(T value, const Attributes& attributes = {}) const { this->record_value(value, attributes); }
};

}  // namespace qel::metrics

namespace qel {

// The instruments of the meter "qel", one member per instrument.
struct Metrics {
  template <class T>
  using Counter = metrics::Counter<T>;
  template <class T>
  using UpDownCounter = metrics::UpDownCounter<T>;
  template <class T>
  using Gauge = metrics::Gauge<T>;
  template <class T>
  using Histogram = metrics::Histogram<T>;

  Counter<std::uint64_t> job_inserted;
  Histogram<std::uint64_t> enqueue_batch_size;
  Histogram<double> enqueue_duration;
  Counter<std::uint64_t> job_completed;
  Counter<std::uint64_t> job_failed;
  Counter<std::uint64_t> job_retried;
  Counter<std::uint64_t> job_cancelled;
  Counter<std::uint64_t> job_claimed;
  Counter<std::uint64_t> dispatch_claim_batches;
  Counter<std::uint64_t> dispatch_wakeups;
  Histogram<double> dispatch_wake_to_claim_duration;
  Histogram<std::uint64_t> dispatch_capacity_available;
  Counter<std::uint64_t> dispatch_empty_claims;
  Counter<std::uint64_t> dispatch_unused_permits;
  Counter<std::uint64_t> dispatch_rate_limited;
  Histogram<std::uint64_t> dispatch_claim_batch_size;
  Histogram<double> dispatch_claim_duration;
  Histogram<double> job_duration;
  Counter<std::uint64_t> completion_flushes;
  Histogram<std::uint64_t> completion_flush_batch_size;
  Histogram<double> completion_flush_duration;
  Counter<std::uint64_t> maintenance_promote_batches;
  Histogram<std::uint64_t> maintenance_promote_batch_size;
  Histogram<double> maintenance_promote_duration;
  UpDownCounter<std::int64_t> job_in_flight;
  Counter<std::uint64_t> heartbeat_batches;
  Counter<std::uint64_t> maintenance_rescues;
  Counter<std::uint64_t> job_waiting_external;
  Gauge<std::int64_t> queue_depth;
  Gauge<double> queue_lag;
  Histogram<double> job_wait_duration;
  Counter<std::uint64_t> job_dlq_moved;
  Counter<std::uint64_t> job_dlq_retried;
  Counter<std::uint64_t> job_dlq_purged;
  Gauge<std::int64_t> job_dlq_depth;
  Gauge<std::int64_t> queue_info;
  Gauge<std::int64_t> job_kind_info;
  Gauge<std::int64_t> storage_transition_ready;
  Gauge<std::int64_t> storage_canonical_live_backlog;
  Gauge<std::int64_t> storage_live_runtime_capability;
  Gauge<std::int64_t> storage_state;
  Counter<std::uint64_t> maintenance_rotate_attempts;
  Histogram<std::uint64_t> maintenance_rotate_skipped_rows;
  Counter<std::uint64_t> maintenance_prune_attempts;
  Histogram<std::uint64_t> maintenance_prune_skipped_rows;
  Histogram<double> maintenance_branch_duration;
  Counter<std::uint64_t> maintenance_branch_overrun;
  Gauge<std::int64_t> ring_current_slot;
  Gauge<std::int64_t> ring_generation;

  // The instruments of meter "qel" of the process-wide provider. Every call
  // creates a fresh set of handles. Never fails.
  static Metrics global();
  // Creates the 49 instruments on `meter`, always in the same order.
  static Metrics from_meter(metrics::Meter& meter);

  // Adds n to qel.job.dlq_purged, with the attribute qel.job.queue when a
  // queue is given and none otherwise (n = 0 is added like any count).
  void record_dlq_purged(std::optional<std::string_view> queue, std::uint64_t n) const;
  // The same for qel.job.dlq_retried.
  void record_dlq_retried(std::optional<std::string_view> queue, std::uint64_t n) const;
  // Adds n to qel.job.dlq_moved with the attributes qel.dlq.reason, then
  // qel.job.kind and qel.job.queue when given. n = 0 records nothing.
  void record_dlq_moved(std::optional<std::string_view> kind, std::optional<std::string_view> queue,
                        std::string_view reason, std::uint64_t n) const;
};

}  // namespace qel
