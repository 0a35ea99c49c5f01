// What the admin surface shows of the worker runtimes: the instances with
// how many are live, stale, healthy and leading, and per queue how many
// instances carry it, the work in flight and held back, and the
// configuration the queue runs with, flagged when instances disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/queue_runtime_snapshot.h"
#include "admin/runtime_instance.h"
#include "db/pool.h"
#include "error.h"
#include "util/json_writer.h"

namespace qel::admin {

// Whether two instances run a queue alike (QueueRuntimeConfigSnapshot's
// equivalence). The claim tuning (claimers, batch size) is an instance's
// own business; a missing dlq_enabled agrees with either value, so the
// relation is not transitive.
bool equivalent(const QueueRuntimeConfigSnapshot& a, const QueueRuntimeConfigSnapshot& b);

// The configuration that stands for `configs`: the first, unless it leaves
// dlq_enabled out and a later one equivalent to it says it, which tells
// more about the same setup. None for an empty list.
std::optional<QueueRuntimeConfigSnapshot> representative_queue_config(
    const std::vector<QueueRuntimeConfigSnapshot>& configs);

// One instance's snapshot of a queue, with that instance's standing.
struct QueueRuntimeEntry {
  bool live = false;
  bool healthy = false;  // live and reporting itself healthy
  QueueRuntimeSnapshot snapshot;
};

struct QueueRuntimeSummary {
  std::string queue;
  std::uint64_t instance_count = 0;
  std::uint64_t live_instances = 0;
  std::uint64_t stale_instances = 0;
  std::uint64_t healthy_instances = 0;
  std::uint64_t total_in_flight = 0;
  std::optional<std::uint64_t> overflow_held_total;  // only for a weighted configuration
  bool config_mismatch = false;
  std::optional<QueueRuntimeConfigSnapshot> config;

  // The entries in instance order: the order decides which configuration
  // is a candidate first.
  static QueueRuntimeSummary from_instances(std::string queue, const std::vector<QueueRuntimeEntry>& entries);
  void write_json(JsonWriter& w) const;
};

// One summary per queue any instance reports, in byte order of the names.
std::vector<QueueRuntimeSummary> queue_runtime_summaries(const std::vector<RuntimeInstance>& instances);
// The same, read from qel.runtime_instances on one pooled session.
ModelResult<std::vector<QueueRuntimeSummary>> queue_runtime_summaries(db::Pool& pool);

// The instances as read, and how many are live, stale, healthy and leading.
// Whether an instance is stale was decided when its row was read; a stale
// one counts as neither healthy nor leader whatever it reported.
struct RuntimeOverview {
  std::vector<RuntimeInstance> instances;
  std::uint64_t stale_instances = 0;
  std::uint64_t healthy_instances = 0;
  std::uint64_t leader_instances = 0;

  static RuntimeOverview from_instances(std::vector<RuntimeInstance> instances);
  // {"total_instances", "live_instances", "stale_instances",
  //  "healthy_instances", "leader_instances", "instances"}
  void write_json(JsonWriter& w) const;
};

// The overview, read from qel.runtime_instances on one pooled session.
ModelResult<RuntimeOverview> runtime_overview(db::Pool& pool);

}  // namespace qel::admin
