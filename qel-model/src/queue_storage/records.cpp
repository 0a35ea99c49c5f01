#include "queue_storage/records.h"

#include "job/job_row.h"

namespace qel::queue_storage {

db::DbResult<ReadyEntry> ReadyEntry::from_row(const db::Row& row) {
  ReadyEntry e;
  QEL_TRY_ASSIGN(e.ready_slot, row.get<std::int32_t>("ready_slot"));
  QEL_TRY_ASSIGN(e.ready_generation, row.get<std::int64_t>("ready_generation"));
  QEL_TRY_ASSIGN(e.job_id, row.get<std::int64_t>("job_id"));
  QEL_TRY_ASSIGN(e.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(e.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(e.args, row.get<RawJson>("args"));
  QEL_TRY_ASSIGN(e.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(e.attempt, row.get<std::int16_t>("attempt"));
  QEL_TRY_ASSIGN(e.run_lease, row.get<std::int64_t>("run_lease"));
  QEL_TRY_ASSIGN(e.max_attempts, row.get<std::int16_t>("max_attempts"));
  QEL_TRY_ASSIGN(e.lane_seq, row.get<std::int64_t>("lane_seq"));
  QEL_TRY_ASSIGN(e.enqueue_shard, row.get<std::int16_t>("enqueue_shard"));
  QEL_TRY_ASSIGN(e.run_at, row.get<Timestamp>("run_at"));
  QEL_TRY_ASSIGN(e.attempted_at, row.get<std::optional<Timestamp>>("attempted_at"));
  QEL_TRY_ASSIGN(e.created_at, row.get<Timestamp>("created_at"));
  QEL_TRY_ASSIGN(e.unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(e.unique_states, row.get<std::optional<std::string>>("unique_states"));
  QEL_TRY_ASSIGN(e.payload, row.get<RawJson>("payload"));
  return e;
}

db::DbResult<DeletedLease> DeletedLease::from_row(const db::Row& row) {
  DeletedLease l;
  QEL_TRY_ASSIGN(l.ready_slot, row.get<std::int32_t>("ready_slot"));
  QEL_TRY_ASSIGN(l.ready_generation, row.get<std::int64_t>("ready_generation"));
  QEL_TRY_ASSIGN(l.job_id, row.get<std::int64_t>("job_id"));
  QEL_TRY_ASSIGN(l.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(l.state, read_state_column(row));
  QEL_TRY_ASSIGN(l.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(l.attempt, row.get<std::int16_t>("attempt"));
  QEL_TRY_ASSIGN(l.run_lease, row.get<std::int64_t>("run_lease"));
  QEL_TRY_ASSIGN(l.max_attempts, row.get<std::int16_t>("max_attempts"));
  QEL_TRY_ASSIGN(l.lane_seq, row.get<std::int64_t>("lane_seq"));
  QEL_TRY_ASSIGN(l.enqueue_shard, row.get<std::int16_t>("enqueue_shard"));
  QEL_TRY_ASSIGN(l.attempted_at, row.get<std::optional<Timestamp>>("attempted_at"));
  return l;
}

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

db::DbResult<ReadyLookupRow> ReadyLookupRow::from_row(const db::Row& row) {
  ReadyLookupRow r;
  QEL_TRY_ASSIGN(r.job_id, row.get<std::int64_t>("job_id"));
  QEL_TRY_ASSIGN(r.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(r.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(r.args, row.get<RawJson>("args"));
  QEL_TRY_ASSIGN(r.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(r.attempt, row.get<std::int16_t>("attempt"));
  QEL_TRY_ASSIGN(r.run_lease, row.get<std::int64_t>("run_lease"));
  QEL_TRY_ASSIGN(r.max_attempts, row.get<std::int16_t>("max_attempts"));
  QEL_TRY_ASSIGN(r.run_at, row.get<Timestamp>("run_at"));
  QEL_TRY_ASSIGN(r.attempted_at, row.get<std::optional<Timestamp>>("attempted_at"));
  QEL_TRY_ASSIGN(r.created_at, row.get<Timestamp>("created_at"));
  QEL_TRY_ASSIGN(r.unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(r.payload, row.get<RawJson>("payload"));
  return r;
}

db::DbResult<AttemptStateRow> AttemptStateRow::from_row(const db::Row& row) {
  AttemptStateRow a;
  QEL_TRY_ASSIGN(a.job_id, row.get<std::int64_t>("job_id"));
  QEL_TRY_ASSIGN(a.run_lease, row.get<std::int64_t>("run_lease"));
  QEL_TRY_ASSIGN(a.progress, row.get<std::optional<RawJson>>("progress"));
  QEL_TRY_ASSIGN(a.callback_filter, row.get<std::optional<std::string>>("callback_filter"));
  QEL_TRY_ASSIGN(a.callback_on_complete, row.get<std::optional<std::string>>("callback_on_complete"));
  QEL_TRY_ASSIGN(a.callback_on_fail, row.get<std::optional<std::string>>("callback_on_fail"));
  QEL_TRY_ASSIGN(a.callback_transform, row.get<std::optional<std::string>>("callback_transform"));
  QEL_TRY_ASSIGN(a.callback_result, row.get<std::optional<RawJson>>("callback_result"));
  return a;
}

db::DbResult<LeaseReadyRow> LeaseReadyRow::from_row(const db::Row& row) {
  LeaseReadyRow r;
  QEL_TRY_ASSIGN(r.ready_slot, row.get<std::int32_t>("ready_slot"));
  QEL_TRY_ASSIGN(r.ready_generation, row.get<std::int64_t>("ready_generation"));
  QEL_TRY_ASSIGN(r.job_id, row.get<std::int64_t>("job_id"));
  QEL_TRY_ASSIGN(r.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(r.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(r.args, row.get<RawJson>("args"));
  QEL_TRY_ASSIGN(r.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(r.lane_seq, row.get<std::int64_t>("lane_seq"));
  QEL_TRY_ASSIGN(r.enqueue_shard, row.get<std::int16_t>("enqueue_shard"));
  QEL_TRY_ASSIGN(r.run_at, row.get<Timestamp>("run_at"));
  QEL_TRY_ASSIGN(r.created_at, row.get<Timestamp>("created_at"));
  QEL_TRY_ASSIGN(r.unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(r.unique_states, row.get<std::optional<std::string>>("unique_states"));
  QEL_TRY_ASSIGN(r.payload, row.get<RawJson>("payload"));
  return r;
}

}  // namespace qel::queue_storage
