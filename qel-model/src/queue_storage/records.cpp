/*
 * Turns result rows into typed records, so that the storage code works on members instead of
 * column lookups. Three of the readers hand (column, member) pairs to read_record, which finds
 * columns by name, so their statements may list them in any order; the receipt reader goes by
 * position instead. Either way the first field that cannot be read ends the call with its error,
 * and no half-filled record reaches the caller.
 */
#include "queue_storage/internal/records.h"

#include "queue_storage/internal/record_reader.h"

namespace qel::queue_storage {

db::DbResult<ReadyEntry> ReadyEntry::from_row(const db::Row& row) {
  using R = ReadyEntry;
  return read_record<R>(row, column("ready_slot", &R::ready_slot), column("ready_generation", &R::ready_generation),
                     column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue),
                     column("args", &R::args), column("priority", &R::priority), column("attempt", &R::attempt),
                     column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts),
                     column("lane_seq", &R::lane_seq), column("enqueue_shard", &R::enqueue_shard),
                     column("run_at", &R::run_at), column("attempted_at", &R::attempted_at),
                     column("created_at", &R::created_at), column("unique_key", &R::unique_key),
                     column("unique_states", &R::unique_states), column("payload", &R::payload));
}

// The waiting-lease delete in retry_set also returns heartbeat, deadline and callback columns;
// reading by name passes over them. The state member takes the JobState overload of read_field,
// which ignores the name given here.
db::DbResult<DeletedLease> DeletedLease::from_row(const db::Row& row) {
  using R = DeletedLease;
  return read_record<R>(row, column("ready_slot", &R::ready_slot), column("ready_generation", &R::ready_generation),
                     column("job_id", &R::job_id), column("queue", &R::queue), column("state", &R::state),
                     column("priority", &R::priority), column("attempt", &R::attempt),
                     column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts),
                     column("lane_seq", &R::lane_seq), column("enqueue_shard", &R::enqueue_shard),
                     column("attempted_at", &R::attempted_at));
}

// The select list must match indexes 0 to 11 exactly. Priority, attempt and max_attempts sit side
// by side with one type, so swapping two of them in the SQL would decode without an error into the
// wrong members.
db::DbResult<OpenClaimReceipt> OpenClaimReceipt::from_row(const db::Row& row) {
  OpenClaimReceipt r;
  QEL_TRY_ASSIGN(r.claim_slot, row.get<std::int32_t>(0));
  QEL_TRY_ASSIGN(r.run_lease, row.get<std::int64_t>(1));
  QEL_TRY_ASSIGN(r.ready_slot, row.get<std::int32_t>(2));
  QEL_TRY_ASSIGN(r.ready_generation, row.get<std::int64_t>(3));
  QEL_TRY_ASSIGN(r.queue, row.get<std::string>(4));
  QEL_TRY_ASSIGN(r.priority, row.get<std::int16_t>(5));
  QEL_TRY_ASSIGN(r.attempt, row.get<std::int16_t>(6));
  QEL_TRY_ASSIGN(r.max_attempts, row.get<std::int16_t>(7));
  QEL_TRY_ASSIGN(r.lane_seq, row.get<std::int64_t>(8));
  QEL_TRY_ASSIGN(r.claimed_at, row.get<Timestamp>(9));
  QEL_TRY_ASSIGN(r.receipt_id, row.get<std::int64_t>(10));
  QEL_TRY_ASSIGN(r.compact_batch, row.get<bool>(11));
  return r;
}

db::DbResult<AttemptStateRow> AttemptStateRow::from_row(const db::Row& row) {
  using R = AttemptStateRow;
  return read_record<R>(
      row, column("job_id", &R::job_id), column("run_lease", &R::run_lease), column("progress", &R::progress),
      column("callback_filter", &R::callback_filter), column("callback_on_complete", &R::callback_on_complete),
      column("callback_on_fail", &R::callback_on_fail), column("callback_transform", &R::callback_transform),
      column("callback_result", &R::callback_result));
}

}  // namespace qel::queue_storage
