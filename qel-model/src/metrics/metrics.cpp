/*
 * Keeps the process-wide meter provider and builds the set of instrument handles from it. A call
 * to Metrics::global takes the current provider under a lock, asks it for the meter "qel" and has
 * from_meter create one sink per handle; after that, recording goes straight from handle to sink
 * and touches neither provider nor lock here. A provider must therefore be installed before the
 * handles are created, since existing handles do not switch to a new one. The dead-letter helpers
 * at the end add attributes to three of the counters.
 */
#include "metrics/metrics.h"

#include <mutex>

namespace qel::metrics {

// The null sink leaves the handle built from it disabled, so enabled() is false and each recording
// ends at that one test.
std::shared_ptr<InstrumentSink> NoopMeter::create_instrument(const InstrumentDescriptor&) { return nullptr; }

namespace {

// Stands in when nothing is installed, so callers of global_meter_provider need no null check on
// the provider. The meter name is ignored because the meters do not differ.
class NoopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> meter(std::string_view) override { return std::make_shared<NoopMeter>(); }
};

// Only instrument creation goes through here; recording never does.
std::mutex g_provider_mutex;
// Null until first use or after a reset; global_meter_provider fills it in. Guarded by
// g_provider_mutex.
std::shared_ptr<MeterProvider> g_provider;

}  // namespace

// Creates the no-op provider on demand, under the same lock as the read, so two threads calling at
// once get the same one. The caller receives shared ownership, which keeps the provider alive even
// if another thread replaces it meanwhile.
std::shared_ptr<MeterProvider> global_meter_provider() {
  std::lock_guard lock(g_provider_mutex);
  if (!g_provider) g_provider = std::make_shared<NoopMeterProvider>();
  return g_provider;
}

// Storing null is enough to restore the default, because the next global_meter_provider call finds
// the pointer empty and makes a new no-op provider. Handles already created own their sinks and go
// on recording there.
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(g_provider_mutex);
  g_provider = std::move(provider);
}

}  // namespace qel::metrics

namespace qel {
namespace {

using metrics::InstrumentDescriptor;

// Bucket bounds in seconds for the latency histograms that ask for them.
const std::vector<double> kDurationBounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,     2.5,  5,     10,   30,  60};

// Creates each instrument on the meter, the handle's type deciding its kind
// and value type.
class Builder {
 public:
  // Holds a plain reference, so the meter must outlive the builder. The handles do not need the
  // meter afterwards, as they keep only their sinks.
  explicit Builder(metrics::Meter& meter) : meter_(meter) {}

  // The handle type supplies kind and value type, so the declaration in struct Metrics is the one
  // place that sets them. Changing a member from Counter to Gauge there changes the descriptor
  // sent to the meter without an edit here. For a histogram, empty bounds leave the choice of
  // buckets to the provider.
  template <class Handle>
  void operator()(Handle& handle, const char* name, const char* unit, const char* description,
                  const std::vector<double>& bounds = {}) {
    const InstrumentDescriptor d{name, description, unit, Handle::kind, Handle::value_type, bounds};
    handle = Handle(meter_.create_instrument(d));
  }

 private:
  metrics::Meter& meter_;
};

}  // namespace

// Asks the provider again on each call, so a set made after a new provider is installed records to
// that one. Callers that record often should keep the returned set rather than repeat the creation
// of all its instruments.
Metrics Metrics::global() {
  auto meter = metrics::global_meter_provider()->meter("qel");
  // A provider may return a null meter; the no-op meter replaces it, so the dereference below is
  // valid and the handles come out disabled.
  if (!meter) meter = std::make_shared<metrics::NoopMeter>();
  return from_meter(*meter);
}

// A member without a make line here would stay default-constructed and drop its measurements
// without any error. The creation order is visible outside: PrometheusRegistry writes its families
// in the order in which they were first created.
Metrics Metrics::from_meter(metrics::Meter& meter) {
  Metrics m;
  Builder make(meter);
  // The braces mark a unit that only names what is counted. The Prometheus export adds a suffix
  // for the unit "s" alone, so this counter becomes qel_job_inserted_total.
  make(m.job_inserted, "qel.job.inserted", "{job}", "Number of jobs inserted");
  make(m.enqueue_batch_size, "qel.enqueue.batch_size", "{job}",
       "Direct queue-storage COPY enqueue: per-batch job count");
  // Passes explicit bounds reaching from 1 ms to 60 s. The unit "s" means that callers must record
  // seconds, not milliseconds, and makes the exported name qel_enqueue_duration_seconds.
  make(m.enqueue_duration, "qel.enqueue.duration", "s",
       "Direct queue-storage COPY enqueue: per-batch wall-clock duration", kDurationBounds);
  make(m.job_completed, "qel.job.completed", "{job}", "Number of jobs completed successfully");
  make(m.job_failed, "qel.job.failed", "{job}", "Number of jobs that failed terminally");
  make(m.job_retried, "qel.job.retried", "{job}", "Number of jobs marked retryable");
  make(m.job_cancelled, "qel.job.cancelled", "{job}", "Number of jobs cancelled");
  make(m.job_claimed, "qel.job.claimed", "{job}", "Number of jobs claimed for execution");
  make(m.dispatch_claim_batches, "qel.dispatch.claim_batches", "{batch}",
       "Number of dispatcher claim queries executed");
  make(m.dispatch_wakeups, "qel.dispatch.wakeups", "{wake}", "Number of dispatcher wake-ups by reason");
  // No bounds are given, so the provider chooses them; PrometheusRegistry falls back to
  // default_bounds, whose highest finite bucket is 10 s.
  make(m.dispatch_wake_to_claim_duration, "qel.dispatch.wake_to_claim_duration", "s",
       "Time from dispatcher wake-up to first claim attempt");
  make(m.dispatch_capacity_available, "qel.dispatch.capacity_available", "{permit}",
       "Number of permits available when a dispatcher wake is processed");
  make(m.dispatch_empty_claims, "qel.dispatch.empty_claims", "{wake}",
       "Number of dispatcher wakes that found no jobs despite available capacity");
  make(m.dispatch_unused_permits, "qel.dispatch.unused_permits", "{permit}",
       "Number of pre-acquired permits released unused after claiming fewer jobs than capacity");
  make(m.dispatch_rate_limited, "qel.dispatch.rate_limited", "{wake}",
       "Number of dispatcher wakes that could not claim because of rate limiting");
  make(m.dispatch_claim_batch_size, "qel.dispatch.claim_batch_size", "{job}", "Dispatcher claim batch size");
  make(m.dispatch_claim_duration, "qel.dispatch.claim_duration", "s", "Dispatcher claim query duration");
  make(m.job_duration, "qel.job.duration", "s", "Job execution duration");
  make(m.completion_flushes, "qel.completion.flushes", "{batch}", "Number of completion batch flushes");
  make(m.completion_flush_batch_size, "qel.completion.flush_batch_size", "{job}", "Completion batch flush size");
  make(m.completion_flush_duration, "qel.completion.flush_duration", "s", "Completion batch flush duration");
  make(m.maintenance_promote_batches, "qel.maintenance.promote_batches", "{batch}",
       "Number of scheduled/retryable promotion batches");
  make(m.maintenance_promote_batch_size, "qel.maintenance.promote_batch_size", "{job}", "Promotion batch size");
  make(m.maintenance_promote_duration, "qel.maintenance.promote_duration", "s", "Promotion batch duration");
  // An up-down counter takes signed changes, +1 and -1 for instance, and its sink keeps the
  // running sum. The gauges below instead take the current value itself, which replaces the
  // previous one.
  make(m.job_in_flight, "qel.job.in_flight", "{job}", "Current number of in-flight jobs");
  make(m.heartbeat_batches, "qel.heartbeat.batches", "{batch}", "Number of heartbeat batch updates sent");
  make(m.maintenance_rescues, "qel.maintenance.rescues", "{job}", "Number of jobs rescued by maintenance");
  make(m.job_waiting_external, "qel.job.waiting_external", "{job}", "Number of jobs parked for external callback");
  make(m.queue_depth, "qel.queue.depth", "{job}", "Current number of jobs per queue and state");
  make(m.queue_lag, "qel.queue.lag", "s", "Age of the oldest available job per queue");
  make(m.job_wait_duration, "qel.job.wait_duration", "s", "Time from job creation to claim", kDurationBounds);
  make(m.job_dlq_moved, "qel.job.dlq_moved", "{job}", "Number of jobs moved into the Dead Letter Queue");
  make(m.job_dlq_retried, "qel.job.dlq_retried", "{job}", "Number of jobs retried out of the Dead Letter Queue");
  make(m.job_dlq_purged, "qel.job.dlq_purged", "{job}", "Number of DLQ rows deleted");
  make(m.job_dlq_depth, "qel.job.dlq_depth", "{job}", "Current Dead Letter Queue depth per queue");
  make(m.queue_info, "qel.queue.info", "{queue}",
       "Declared queue descriptors (always 1; use as a label-join target)");
  make(m.job_kind_info, "qel.job_kind.info", "{kind}",
       "Declared job-kind descriptors (always 1; use as a label-join target)");
  make(m.storage_transition_ready, "qel.storage.transition_ready", "{state}",
       "Storage transition readiness by action (1 = ready, 0 = blocked)");
  make(m.storage_canonical_live_backlog, "qel.storage.canonical_live_backlog", "{job}",
       "Current canonical live backlog during a storage transition");
  make(m.storage_live_runtime_capability, "qel.storage.live_runtime_capability", "{runtime}",
       "Current live runtime count by reported storage capability");
  make(m.storage_state, "qel.storage.state", "{state}",
       "Current storage transition state and engine combination (always 1)");
  make(m.maintenance_rotate_attempts, "qel.maintenance.rotate.attempts", "{attempt}",
       "Ring rotation attempts by ring/outcome/blocker. Multiple increments per call when SkippedBusy has "
       "multiple non-zero blockers.");
  make(m.maintenance_rotate_skipped_rows, "qel.maintenance.rotate.skipped_rows", "{row}",
       "Row count for the blocker side of a SkippedBusy rotation");
  make(m.maintenance_prune_attempts, "qel.maintenance.prune.attempts", "{attempt}",
       "Ring prune attempts by ring/outcome/reason");
  make(m.maintenance_prune_skipped_rows, "qel.maintenance.prune.skipped_rows", "{row}",
       "Magnitude of the reason count on a SkippedActive prune");
  make(m.maintenance_branch_duration, "qel.maintenance.branch.duration", "s",
       "Per-branch wall-clock duration of the maintenance leader's concurrently run branches",
       kDurationBounds);
  make(m.maintenance_branch_overrun, "qel.maintenance.branch.overrun", "{episode}",
       "Maintenance branch overrun episodes: a branch fired after its previous run exceeded its tick interval");
  make(m.ring_current_slot, "qel.ring.current_slot", "{slot}", "Current slot index per ring (queue/lease/claim)");
  make(m.ring_generation, "qel.ring.generation", "{generation}",
       "Current ring generation per ring; derivative is rotations/sec");
  return m;
}

// The enabled test comes first so that a disabled counter costs no string copies or allocation. A
// missing queue leaves the attribute out instead of sending an empty one, which keeps such counts
// in a series of their own. With n = 0 a Prometheus sink still creates the series, so it is
// exported with the value 0.
void Metrics::record_dlq_purged(std::optional<std::string_view> queue, std::uint64_t n) const {
  if (!job_dlq_purged.enabled()) return;
  metrics::Attributes attributes;
  if (queue) attributes.push_back({"qel.job.queue", std::string(*queue)});
  job_dlq_purged.add(n, attributes);
}

// Works as record_dlq_purged does, including the zero count, but on the retry counter.
void Metrics::record_dlq_retried(std::optional<std::string_view> queue, std::uint64_t n) const {
  if (!job_dlq_retried.enabled()) return;
  metrics::Attributes attributes;
  if (queue) attributes.push_back({"qel.job.queue", std::string(*queue)});
  job_dlq_retried.add(n, attributes);
}

// Unlike the purge and retry helpers, this one returns on n = 0 before reaching the sink, so a
// move of no jobs does not create an empty series for its reason.
void Metrics::record_dlq_moved(std::optional<std::string_view> kind, std::optional<std::string_view> queue,
                               std::string_view reason, std::uint64_t n) const {
  if (n == 0 || !job_dlq_moved.enabled()) return;
  metrics::Attributes attributes;
  // The reason is present in each measurement, while kind and queue are optional. The Prometheus
  // export shortens the keys to their last part and sorts them, giving the labels kind, queue and
  // reason.
  attributes.push_back({"qel.dlq.reason", std::string(reason)});
  if (kind) attributes.push_back({"qel.job.kind", std::string(*kind)});
  if (queue) attributes.push_back({"qel.job.queue", std::string(*queue)});
  job_dlq_moved.add(n, attributes);
}

}  // namespace qel
