// Terminal rows (done_entries) and deferred rows as the program carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

// One terminal row, fields in the column order of done_entries. Its lane key
// (ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq)
// is the address of the ready row the job was enqueued as, so `priority` is
// always that lane's priority. A negative lane_seq marks a row without a
// ready row behind it (a cancelled deferred job), which stores every column
// itself.
struct DoneEntry {
  std::int32_t ready_slot = 0;
  std::int64_t ready_generation = 0;
  std::int64_t job_id = 0;
  std::string kind;
  std::string queue;
  RawJson args;
  JobState state = JobState::Completed;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  std::int64_t lane_seq = 0;
  std::int16_t enqueue_shard = 0;
  Timestamp run_at{};
  std::optional<Timestamp> attempted_at;
  Timestamp finalized_at{};
  Timestamp created_at{};
  std::optional<db::Bytes> unique_key;
  std::optional<std::string> unique_states;
  RawJson payload;

  // By column name; attempted_at, unique_key and unique_states may be NULL,
  // nothing else. Reads rows of the terminal-row projection and of
  // terminal_jobs.
  static db::DbResult<DoneEntry> from_row(const db::Row& row);
};

// One row of deferred_jobs (state scheduled or retryable).
struct DeferredEntry {
  std::int64_t job_id = 0;
  std::string kind;
  std::string queue;
  RawJson args;
  JobState state = JobState::Scheduled;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  Timestamp run_at{};
  std::optional<Timestamp> attempted_at;
  std::optional<Timestamp> finalized_at;
  Timestamp created_at{};
  std::optional<db::Bytes> unique_key;
  std::optional<std::string> unique_states;
  RawJson payload;

  // By column name; attempted_at, finalized_at, unique_key and unique_states
  // may be NULL. Callers select COALESCE(payload, '{}'::jsonb) AS payload.
  static db::DbResult<DeferredEntry> from_row(const db::Row& row);
};

}  // namespace qel::queue_storage
