// The fields a job carries in every substrate table that holds it whole
// (ready, deferred, terminal and dead-letter rows), and the position of a
// ready row in its queue's ring. Records of those tables are built from
// these blocks, so that moving a job from one table to another copies the
// block instead of its members one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

struct JobFields {
  std::int64_t job_id = 0;
  std::string kind;
  // The physical queue name (a stripe name where stripes are used).
  std::string queue;
  RawJson args;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  Timestamp run_at{};
  std::optional<Timestamp> attempted_at;
  Timestamp created_at{};
  std::optional<db::Bytes> unique_key;
  // One character "0"/"1" per job state, in state order.
  std::optional<std::string> unique_states;
  RawJson payload;

  // By column name; attempted_at, unique_key and unique_states may be NULL.
  static db::DbResult<JobFields> from_row(const db::Row& row);
};

// Where a job's ready row stands, besides its queue and priority.
struct LanePosition {
  std::int32_t ready_slot = 0;
  std::int64_t ready_generation = 0;
  std::int64_t lane_seq = 0;
  std::int16_t enqueue_shard = 0;
};

}  // namespace qel::queue_storage
