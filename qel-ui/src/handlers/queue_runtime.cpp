#include "handlers/queue_runtime.h"

#include <algorithm>
#include <map>

#include "admin/runtime_instance.h"
#include "handlers/stats.h"

namespace qel::ui {
namespace {

using admin::QueueRuntimeConfigSnapshot;

bool same_rate_limit(const std::optional<admin::RateLimitSnapshot>& a, const std::optional<admin::RateLimitSnapshot>& b) {
  if (!a || !b) return !a && !b;
  return a->max_rate == b->max_rate && a->burst == b->burst;
}

// The first candidate, unless it leaves dlq_enabled out and a later one
// that agrees with it says it: that one tells more about the same setup.
std::optional<QueueRuntimeConfigSnapshot> representative_config(const std::vector<QueueRuntimeConfigSnapshot>& candidates) {
  if (candidates.empty()) return std::nullopt;
  const auto& first = candidates.front();
  if (first.dlq_enabled) return first;
  for (const auto& c : candidates) {
    if (c.dlq_enabled && same_runtime_config(c, first)) return c;
  }
  return first;
}

ModelResult<std::string> queue_runtime_body(const std::vector<admin::RuntimeInstance>& instances) {
  // Names compare byte by byte, so the map's order is the answer's order.
  std::map<std::string, std::vector<QueueRuntimeEntry>> groups;
  for (const auto& instance : instances) {
    for (const auto& snapshot : instance.queues) {
      groups[snapshot.queue].push_back({!instance.stale, !instance.stale && instance.healthy, snapshot});
    }
  }
  std::string body;
  JsonWriter w(body);
  w.begin_array();
  for (const auto& [queue, entries] : groups) QueueRuntimeSummary::from_instances(queue, entries).write_json(w);
  w.end_array();
  return body;
}

ModelResult<std::string> load_queue_runtime(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto instances, admin::list_runtime_instances(conn.get()));
  return queue_runtime_body(instances);
}

}  // namespace

bool same_runtime_config(const QueueRuntimeConfigSnapshot& a, const QueueRuntimeConfigSnapshot& b) {
  return a.mode == b.mode && a.max_workers == b.max_workers && a.min_workers == b.min_workers &&
         a.weight == b.weight && a.global_max_workers == b.global_max_workers &&
         a.poll_interval_ms == b.poll_interval_ms && a.deadline_duration_secs == b.deadline_duration_secs &&
         a.priority_aging_interval_secs == b.priority_aging_interval_secs && same_rate_limit(a.rate_limit, b.rate_limit) &&
         (!a.dlq_enabled || !b.dlq_enabled || *a.dlq_enabled == *b.dlq_enabled);
}

QueueRuntimeSummary QueueRuntimeSummary::from_instances(std::string queue, const std::vector<QueueRuntimeEntry>& entries) {
  QueueRuntimeSummary s;
  s.queue = std::move(queue);
  s.instance_count = entries.size();
  std::vector<QueueRuntimeConfigSnapshot> candidates;
  for (const auto& e : entries) {
    s.live_instances += e.live;
    s.healthy_instances += e.healthy;
    if (e.live) {
      s.total_in_flight += e.snapshot.in_flight;
      candidates.push_back(e.snapshot.config);
    }
  }
  s.stale_instances = s.instance_count - s.live_instances;
  if (candidates.empty()) {
    for (const auto& e : entries) candidates.push_back(e.snapshot.config);
  }
  s.config = representative_config(candidates);
  s.config_mismatch = candidates.size() >= 2 && s.config &&
                      std::any_of(candidates.begin() + 1, candidates.end(),
                                  [&](const QueueRuntimeConfigSnapshot& c) { return !same_runtime_config(c, *s.config); });
  if (s.config && s.config->mode == admin::QueueRuntimeMode::Weighted) {
    std::uint64_t held = 0;
    for (const auto& e : entries) {
      if (e.live && e.snapshot.overflow_held) held += *e.snapshot.overflow_held;
    }
    s.overflow_held_total = held;
  }
  return s;
}

void QueueRuntimeSummary::write_json(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "queue", queue);
  write_member(w, "instance_count", instance_count);
  write_member(w, "live_instances", live_instances);
  write_member(w, "stale_instances", stale_instances);
  write_member(w, "healthy_instances", healthy_instances);
  write_member(w, "total_in_flight", total_in_flight);
  write_member(w, "overflow_held_total", overflow_held_total);
  write_member(w, "config_mismatch", config_mismatch);
  write_member(w, "config", config);
  w.end_object();
}

Handler list_queue_runtime() {
  return cached(&DashboardCaches::queue_runtime, load_queue_runtime,
                [] { return std::optional(body_read(admin::runtime_instances_read(), queue_runtime_body)); });
}

}  // namespace qel::ui
