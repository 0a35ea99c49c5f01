// Substrate rows read back into records, each by column name (one by
// position). A missing column, NULL in a field that is not optional, or a
// value of another SQL type fails the read.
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

// One row of ready_entries as cancelling and finishing leases read it. The
// statements that feed it select COALESCE(payload, '{}'::jsonb) AS payload.
struct ReadyEntry : JobFields, LanePosition {
  static db::DbResult<ReadyEntry> from_row(const db::Row& row);
};

// One leases row returned by a lease delete. Further columns of the delete
// (heartbeat_at, callback_id, ...) are ignored.
struct DeletedLease : LanePosition {
  std::int64_t job_id = 0;
  std::string queue;
  JobState state = JobState::Running;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  std::optional<Timestamp> attempted_at;

  static db::DbResult<DeletedLease> from_row(const db::Row& row);
};

// The open receipt of a claimed attempt, read by position: claim_slot,
// run_lease, ready_slot, ready_generation, queue, priority, attempt,
// max_attempts, lane_seq, claimed_at, receipt_id, compact_batch.
struct OpenClaimReceipt {
  std::int32_t claim_slot = 0;
  std::int64_t run_lease = 0;
  std::int32_t ready_slot = 0;
  std::int64_t ready_generation = 0;
  std::string queue;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int16_t max_attempts = 0;
  std::int64_t lane_seq = 0;
  Timestamp claimed_at{};
  std::int64_t receipt_id = 0;
  // False for a row receipt in lease_claims, true for an item of a compact
  // batch in lease_claim_batches.
  bool compact_batch = false;

  static db::DbResult<OpenClaimReceipt> from_row(const db::Row& row);
};

// An attempt_state row as a lease's clean-up deletes it.
struct AttemptStateRow {
  std::int64_t job_id = 0;
  std::int64_t run_lease = 0;
  std::optional<RawJson> progress;
  std::optional<std::string> callback_filter;
  std::optional<std::string> callback_on_complete;
  std::optional<std::string> callback_on_fail;
  std::optional<std::string> callback_transform;
  std::optional<RawJson> callback_result;

  static db::DbResult<AttemptStateRow> from_row(const db::Row& row);
};

}  // namespace qel::queue_storage
