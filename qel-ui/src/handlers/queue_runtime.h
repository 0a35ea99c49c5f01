// What the worker runtimes report per queue: how many instances carry it,
// how many are live, stale and healthy, the work in flight and held back,
// and the configuration the queue runs with, flagged when instances
// disagree. Served from its dashboard cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/queue_runtime_snapshot.h"
#include "router.h"

namespace qel::ui {

// One instance's snapshot of a queue, with that instance's standing.
struct QueueRuntimeEntry {
  bool live = false;
  bool healthy = false;  // live and reporting itself healthy
  admin::QueueRuntimeSnapshot snapshot;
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
  std::optional<admin::QueueRuntimeConfigSnapshot> config;

  // The entries in instance order: the order decides which configuration
  // is a candidate first.
  static QueueRuntimeSummary from_instances(std::string queue, const std::vector<QueueRuntimeEntry>& entries);
  void write_json(JsonWriter& w) const;
};

// Whether two instances run a queue alike. The claim tuning (claimers,
// batch size) is an instance's own business; a missing dlq_enabled agrees
// with either value.
bool same_runtime_config(const admin::QueueRuntimeConfigSnapshot& a, const admin::QueueRuntimeConfigSnapshot& b);

Handler list_queue_runtime();

}  // namespace qel::ui
