/*
 * Turns worker runtime instances into two answers: one summary per queue, and the instance list
 * with counts by standing. Both pool-taking functions fetch through read_instances and hand the
 * result to code that no longer touches the database. For queues, snapshots are filed under their
 * queue name together with the standing of the instance that sent them; from_instances then folds
 * each group into totals, picks one configuration to stand for it and checks the others against
 * that one.
 */
#include "admin/runtime_summaries.h"

#include <algorithm>
#include <map>

#include "pooled_session.h"

namespace qel::admin {
namespace {

// Two absent limits agree, but an absent one differs from a present one. This is stricter than the
// dlq_enabled test in equivalent.
bool same_rate_limit(const std::optional<RateLimitSnapshot>& a, const std::optional<RateLimitSnapshot>& b) {
  if (!a || !b) return !a && !b;
  return a->max_rate == b->max_rate && a->burst == b->burst;
}

ModelResult<std::vector<RuntimeInstance>> read_instances(db::Pool& pool) {
  return on_pooled_session(pool, [](db::Executor& db) { return list_runtime_instances(db); });
}

}  // namespace

// Take three configurations alike except for dlq_enabled being true, absent and false: the first
// equals the second and the second the third, yet the first differs from the third. Compare a
// group against one chosen member, not neighbour by neighbour.
bool equivalent(const QueueRuntimeConfigSnapshot& a, const QueueRuntimeConfigSnapshot& b) {
  return a.mode == b.mode && a.max_workers == b.max_workers && a.min_workers == b.min_workers &&
         a.weight == b.weight && a.global_max_workers == b.global_max_workers &&
         a.poll_interval_ms == b.poll_interval_ms && a.deadline_duration_secs == b.deadline_duration_secs &&
         a.priority_aging_interval_secs == b.priority_aging_interval_secs && same_rate_limit(a.rate_limit, b.rate_limit) &&
         (!a.dlq_enabled || !b.dlq_enabled || *a.dlq_enabled == *b.dlq_enabled);
}

std::optional<QueueRuntimeConfigSnapshot> representative_queue_config(
    const std::vector<QueueRuntimeConfigSnapshot>& configs) {
  if (configs.empty()) return std::nullopt;
  const auto& first = configs.front();
  if (first.dlq_enabled) return first;
  for (const auto& c : configs) {
    // With dlq_enabled absent, false, true in otherwise equal configurations, the false one is
    // returned, and the true one then shows up as a mismatch in from_instances.
    if (c.dlq_enabled && equivalent(c, first)) return c;
  }
  return first;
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
  // With no live instance the stale ones supply the configuration, so the queue still shows one,
  // while total_in_flight stays 0.
  if (candidates.empty()) {
    for (const auto& e : entries) candidates.push_back(e.snapshot.config);
  }
  s.config = representative_queue_config(candidates);
  // Starting at the second candidate loses nothing: the representative is either the first or
  // equivalent to it.
  s.config_mismatch = candidates.size() >= 2 && s.config &&
                      std::any_of(candidates.begin() + 1, candidates.end(),
                                  [&](const QueueRuntimeConfigSnapshot& c) { return !equivalent(c, *s.config); });
  // A weighted queue gets a total even when no live instance reports a held count, and then it is
  // 0; in other modes the field stays empty.
  if (s.config && s.config->mode == QueueRuntimeMode::Weighted) {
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

std::vector<QueueRuntimeSummary> queue_runtime_summaries(const std::vector<RuntimeInstance>& instances) {
  // Names compare byte by byte, so the map's order is the answer's order.
  std::map<std::string, std::vector<QueueRuntimeEntry>> groups;
  for (const auto& instance : instances) {
    for (const auto& snapshot : instance.queues) {
      // Entries join their group in instance order, which from_instances relies on when it takes
      // the first candidate.
      groups[snapshot.queue].push_back({!instance.stale, !instance.stale && instance.healthy, snapshot});
    }
  }
  std::vector<QueueRuntimeSummary> out;
  out.reserve(groups.size());
  for (const auto& [queue, entries] : groups) out.push_back(QueueRuntimeSummary::from_instances(queue, entries));
  return out;
}

ModelResult<std::vector<QueueRuntimeSummary>> queue_runtime_summaries(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto instances, read_instances(pool));
  return queue_runtime_summaries(instances);
}

RuntimeOverview RuntimeOverview::from_instances(std::vector<RuntimeInstance> instances) {
  RuntimeOverview o;
  for (const auto& i : instances) {
    o.stale_instances += i.stale;
    o.healthy_instances += !i.stale && i.healthy;
    o.leader_instances += !i.stale && i.leader;
  }
  // The move has to follow the loop, which still reads the instances.
  o.instances = std::move(instances);
  return o;
}

void RuntimeOverview::write_json(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "total_instances", instances.size());
  // Cannot wrap below zero as long as stale_instances was counted over this same list, as
  // from_instances does.
  write_member(w, "live_instances", instances.size() - stale_instances);
  write_member(w, "stale_instances", stale_instances);
  write_member(w, "healthy_instances", healthy_instances);
  write_member(w, "leader_instances", leader_instances);
  write_member(w, "instances", instances);
  w.end_object();
}

ModelResult<RuntimeOverview> runtime_overview(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto instances, read_instances(pool));
  return RuntimeOverview::from_instances(std::move(instances));
}

}  // namespace qel::admin
