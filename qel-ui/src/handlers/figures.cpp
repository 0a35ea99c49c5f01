/*
 * Writes dashboard values as Prometheus text, one function for each dashboard read. Each function
 * opens a family with its type and help, adds that family's samples and returns the finished text,
 * so the functions share no state and can be called in any order. Prometheus expects the samples
 * of one metric to stand together, which is why a list is walked once per family and not once per
 * queue. The monitoring handlers write families of the same names from JSON, so a renamed metric
 * or label has to change in both places.
 */
#include "handlers/figures.h"

#include <cmath>
#include <utility>

#include "metrics/prometheus.h"

namespace qel::ui::figures {
namespace {

using metrics::TextFormat;

// Samples are doubles, so counts are exact up to 2^53 and rounded above that. The two overloads
// let signed and unsigned counts be passed without a cast at the call.
double number(std::int64_t n) { return static_cast<double>(n); }
double number(std::uint64_t n) { return static_cast<double>(n); }

}  // namespace

std::string job_counts(const std::map<JobState, std::int64_t>& counts) {
  std::string text;
  TextFormat out(text);
  out.family("qel_jobs_all_queues", "gauge", "Jobs in each state over all queues");
  // A state missing from the map gets no sample here; a zero is exported just when the map holds
  // one.
  for (const auto& [state, count] : counts) {
    out.sample("qel_jobs_all_queues", {{"state", std::string(job_state::as_str(state))}}, number(count));
  }
  return text;
}

std::string queues(const std::vector<admin::QueueOverview>& overviews) {
  std::string text;
  TextFormat out(text);
  out.family("qel_jobs", "gauge", "Jobs by queue and state");
  for (const auto& q : overviews) {
    // Pairs each label value with its field, so every queue gets six samples, zeros included. A
    // series therefore does not vanish when its count drops to zero.
    const std::pair<const char*, std::int64_t> states[] = {
        {"scheduled", q.scheduled}, {"available", q.available}, {"retryable", q.retryable},
        {"running", q.running},     {"failed", q.failed},       {"waiting_external", q.waiting_external}};
    for (const auto& [state, count] : states) out.sample("qel_jobs", {{"queue", q.queue}, {"state", state}}, number(count));
  }
  out.family("qel_queue_oldest_available_age_seconds", "gauge",
             "Age of each queue's oldest available job; absent when none is available");
  // A queue may have no sample in this family, since exporting 0 would claim that a job had just
  // become available.
  for (const auto& q : overviews) {
    // The answer holds no lag that is not finite (null), so neither do these.
    if (q.lag_seconds && std::isfinite(*q.lag_seconds)) {
      out.sample("qel_queue_oldest_available_age_seconds", {{"queue", q.queue}}, *q.lag_seconds);
    }
  }
  out.family("qel_queue_completed_last_hour", "gauge", "Jobs of each queue completed in the last hour");
  for (const auto& q : overviews) {
    out.sample("qel_queue_completed_last_hour", {{"queue", q.queue}}, number(q.completed_last_hour));
  }
  out.family("qel_queue_paused", "gauge", "Whether each queue is paused (1) or not (0)");
  for (const auto& q : overviews) out.sample("qel_queue_paused", {{"queue", q.queue}}, q.paused ? 1 : 0);
  return text;
}

std::string dlq_depth(const std::vector<dlq::QueueDepth>& by_queue) {
  std::string text;
  TextFormat out(text);
  out.family("qel_dlq_depth", "gauge", "Dead-letter entries by queue");
  // With no queues the family line stands alone, without a sample that says zero.
  for (const auto& d : by_queue) out.sample("qel_dlq_depth", {{"queue", d.queue}}, number(d.count));
  return text;
}

std::string runtime(const admin::RuntimeOverview& overview) {
  std::string text;
  TextFormat out(text);
  const std::uint64_t total = overview.instances.size();
  // Live is derived: 5 instances of which 2 are stale give 3. The subtraction is unsigned, so the
  // stale count must not exceed the number of instances, or the result wraps to a huge value. Live
  // and stale add up to the total; healthy and leader are separate counts and should not be added
  // to them.
  const std::pair<const char*, std::uint64_t> statuses[] = {{"live", total - overview.stale_instances},
                                                            {"healthy", overview.healthy_instances},
                                                            {"stale", overview.stale_instances},
                                                            {"leader", overview.leader_instances}};
  out.family("qel_runtime_instances", "gauge", "Worker runtime instances by status (live, healthy, stale, leader)");
  for (const auto& [status, count] : statuses) out.sample("qel_runtime_instances", {{"status", status}}, number(count));
  return text;
}

std::string storage(const storage::StorageStatusReport& report) {
  std::string text;
  TextFormat out(text);
  out.family("qel_storage_transition_info", "gauge",
             "The storage transition state and engines (always 1; the labels carry the state)");
  // The label values are what this metric carries, so a change of state or engine starts a new
  // series. A missing prepared engine still gets its label, which keeps the label names the same
  // throughout.
  out.sample("qel_storage_transition_info",
             {{"state", report.state},
              {"current_engine", report.current_engine},
              {"active_engine", report.active_engine},
              {"prepared_engine", report.prepared_engine.value_or("")}},
             1);
  out.family("qel_storage_transition_epoch", "gauge", "The storage transition epoch");
  out.sample("qel_storage_transition_epoch", {}, static_cast<double>(report.transition_epoch));
  out.family("qel_storage_canonical_live_backlog", "gauge",
             "Live jobs left in the canonical engine during a transition");
  out.sample("qel_storage_canonical_live_backlog", {}, static_cast<double>(report.canonical_live_backlog));
  out.family("qel_storage_transition_ready", "gauge",
             "Whether each transition step may be taken now (1) or is blocked (0)");
  // Both steps share one metric and differ by label, so a single query can show which step is
  // open.
  out.sample("qel_storage_transition_ready", {{"step", "enter_mixed_transition"}},
             report.can_enter_mixed_transition ? 1 : 0);
  out.sample("qel_storage_transition_ready", {{"step", "finalize"}}, report.can_finalize ? 1 : 0);
  return text;
}

}  // namespace qel::ui::figures
