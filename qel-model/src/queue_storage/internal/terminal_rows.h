// Terminal rows (done_entries) and deferred rows as the program carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "job/job_state.h"
#include "queue_storage/internal/job_fields.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

// One terminal row. Its lane key (ready_slot, ready_generation, queue,
// priority, enqueue_shard, lane_seq) is the address of the ready row the job
// was enqueued as, so `priority` is always that lane's priority. A negative
// lane_seq marks a row without a ready row behind it (a cancelled deferred
// job), which stores every column itself.
struct DoneEntry : JobFields, LanePosition {
  JobState state = JobState::Completed;
  Timestamp finalized_at{};

  // By column name; attempted_at, unique_key and unique_states may be NULL,
  // nothing else. Reads rows of the terminal-row projection and of
  // terminal_jobs.
  static db::DbResult<DoneEntry> from_row(const db::Row& row);
};

// One row of deferred_jobs (state scheduled or retryable).
struct DeferredEntry : JobFields {
  JobState state = JobState::Scheduled;
  std::optional<Timestamp> finalized_at;

  // By column name; attempted_at, finalized_at, unique_key and unique_states
  // may be NULL. Callers select COALESCE(payload, '{}'::jsonb) AS payload.
  static db::DbResult<DeferredEntry> from_row(const db::Row& row);
};

}  // namespace qel::queue_storage
