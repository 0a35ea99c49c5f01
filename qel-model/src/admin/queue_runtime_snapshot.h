// What a worker runtime reports per queue inside its runtime_instances row
// (the `queues` column): the records, their strict reader and their writer.
// Workers write the column; this program only reads it and shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"
#include "util/result.h"

namespace qel::admin {

enum class QueueRuntimeMode { HardReserved, Weighted };

struct RateLimitSnapshot {
  double max_rate = 0;
  std::uint32_t burst = 0;
};

struct QueueRuntimeConfigSnapshot {
  QueueRuntimeMode mode = QueueRuntimeMode::Weighted;
  std::optional<std::uint32_t> max_workers;
  std::optional<std::uint32_t> min_workers;
  std::optional<std::uint32_t> weight;
  std::optional<std::uint32_t> global_max_workers;
  std::uint64_t poll_interval_ms = 0;
  std::uint64_t deadline_duration_secs = 0;
  std::uint64_t priority_aging_interval_secs = 0;
  std::optional<std::uint16_t> claimers;
  std::optional<std::uint64_t> claim_batch_size;
  std::optional<bool> dlq_enabled;
  std::optional<RateLimitSnapshot> rate_limit;
};

struct QueueRuntimeSnapshot {
  std::string queue;
  std::uint32_t in_flight = 0;
  std::optional<std::uint32_t> overflow_held;
  QueueRuntimeConfigSnapshot config;
};

// "hard_reserved" / "weighted".
std::string_view as_str(QueueRuntimeMode mode);

// Reads the JSON array a worker stored. Strict where the worker's format is
// fixed: a missing required member, a member given twice, a value of the
// wrong JSON type, an integer outside its field's range and an unknown mode
// all make the whole value unreadable (the error names where). Members of
// other names are ignored, whatever they hold and however often they are
// given; an optional member that is absent or null is none.
Result<std::vector<QueueRuntimeSnapshot>, std::string> read_queue_snapshots(std::string_view json_text);

// The same reading, always through the general JSON parser: the answer that
// read_queue_snapshots gives for every text, which it reaches faster for the
// plain text the server writes for jsonb.
Result<std::vector<QueueRuntimeSnapshot>, std::string> read_queue_snapshots_fully(std::string_view json_text);

// The admin API's form: every member always present, none as null, members
// in declaration order; a max_rate that is not finite is written as null.
void write_value(JsonWriter& w, const RateLimitSnapshot& rate_limit);
void write_value(JsonWriter& w, const QueueRuntimeConfigSnapshot& config);
void write_value(JsonWriter& w, const QueueRuntimeSnapshot& snapshot);

}  // namespace qel::admin
