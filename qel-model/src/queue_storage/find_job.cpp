// Finding a job: every trace the job left in the substrate becomes a
// candidate job row, and the one of the current attempt is chosen.
#include <fmt/format.h>

#include "dlq/dlq_row.h"
#include "queue_storage/queue_storage.h"

namespace qel::queue_storage {
namespace {

int state_rank(JobState state) {
  switch (state) {
    case JobState::Running:
    case JobState::WaitingExternal:
      return 4;
    case JobState::Scheduled:
    case JobState::Retryable:
      return 3;
    case JobState::Available:
      return 2;
    default:
      return 1;
  }
}

Timestamp activity_time(const JobRow& job) {
  for (const auto* t : {&job.finalized_at, &job.heartbeat_at, &job.deadline_at, &job.attempted_at}) {
    if (*t) return **t;
  }
  return job.run_at;
}

// Greater key wins; on a full tie the later candidate does.
bool at_least(const JobRow& later, const JobRow& best) {
  if (later.run_lease != best.run_lease) return later.run_lease > best.run_lease;
  const Timestamp a = activity_time(later), b = activity_time(best);
  if (a != b) return a > b;
  return state_rank(later.state) >= state_rank(best.state);
}

}  // namespace

ModelResult<std::optional<JobRow>> QueueStorage::find_job(db::Executor& db, std::int64_t job_id) const {
  const std::string closed = claim_closed_predicate("claims");
  auto attempt_join = [&](std::string_view src) {
    return fmt::format("LEFT JOIN {} AS attempt ON attempt.job_id = {}.job_id AND attempt.run_lease = {}.run_lease ",
                       qualified("attempt_state"), src, src);
  };
  constexpr std::string_view kReadyColumns =
      "ready.kind, ready.queue, ready.args, ready.run_at, NULL::timestamptz AS finalized_at, ready.created_at, "
      "ready.unique_key, ready.unique_states, attempt.callback_filter, attempt.callback_on_complete, "
      "attempt.callback_on_fail, attempt.callback_transform, COALESCE(ready.payload, '{}'::jsonb) AS payload, "
      "attempt.progress, attempt.callback_result";

  const std::string ready_sql = fmt::format(
      "SELECT job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
      "created_at, unique_key, unique_states, COALESCE(payload, '{{}}'::jsonb) AS payload FROM {} "
      "WHERE job_id = $1 ORDER BY run_lease DESC, attempted_at DESC NULLS LAST, run_at DESC",
      qualified("ready_entries"));
  const std::string deferred_sql = fmt::format(
      "SELECT job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
      "finalized_at, created_at, unique_key, unique_states, COALESCE(payload, '{{}}'::jsonb) AS payload FROM {} "
      "WHERE job_id = $1",
      qualified("deferred_jobs"));
  const std::string lease_sql = fmt::format(
      "SELECT lease.ready_slot, lease.ready_generation, lease.job_id, lease.state, lease.priority, lease.attempt, "
      "lease.run_lease, lease.max_attempts, lease.lane_seq, COALESCE(attempt.heartbeat_at, lease.heartbeat_at) AS "
      "heartbeat_at, lease.deadline_at, lease.attempted_at, lease.callback_id, lease.callback_timeout_at, {cols} "
      "FROM {leases} AS lease {join}{attempt}WHERE lease.job_id = $1 ORDER BY lease.run_lease DESC",
      fmt::arg("cols", kReadyColumns), fmt::arg("leases", qualified("leases")),
      // A lease keeps its lane's priority only in direct mode; the ready row
      // is found by address and job, never by priority.
      fmt::arg("join", fmt::format("JOIN {} AS ready ON ready.ready_slot = lease.ready_slot AND "
                                   "ready.ready_generation = lease.ready_generation AND ready.queue = lease.queue "
                                   "AND ready.enqueue_shard = lease.enqueue_shard AND ready.lane_seq = "
                                   "lease.lane_seq AND ready.job_id = lease.job_id ",
                                   qualified("ready_entries"))),
      fmt::arg("attempt", attempt_join("lease")));
  const std::string row_claim_sql = fmt::format(
      "SELECT claims.ready_slot, claims.ready_generation, claims.job_id, 'running'::qel.job_state AS state, "
      "claims.priority, claims.attempt, claims.run_lease, claims.max_attempts, claims.lane_seq, "
      "attempt.heartbeat_at, claims.deadline_at, claims.claimed_at AS attempted_at, NULL::uuid AS callback_id, "
      "NULL::timestamptz AS callback_timeout_at, {cols} FROM {claims_table} AS claims "
      "JOIN {ready} AS ready ON ready.ready_slot = claims.ready_slot AND ready.ready_generation = "
      "claims.ready_generation AND ready.queue = claims.queue AND ready.enqueue_shard = claims.enqueue_shard "
      "AND ready.lane_seq = claims.lane_seq AND ready.job_id = claims.job_id {attempt}"
      "WHERE claims.job_id = $1 AND NOT {closed} AND NOT EXISTS (SELECT 1 FROM {leases} AS lease "
      "WHERE lease.job_id = claims.job_id AND lease.run_lease = claims.run_lease) ORDER BY claims.run_lease DESC",
      fmt::arg("cols", kReadyColumns), fmt::arg("claims_table", qualified("lease_claims")),
      fmt::arg("ready", qualified("ready_entries")), fmt::arg("attempt", attempt_join("claims")),
      fmt::arg("closed", closed), fmt::arg("leases", qualified("leases")));
  std::string batch_sql = fmt::format(
      "SELECT claim_batches.ready_slot, claim_batches.ready_generation, items.job_id, "
      "'running'::qel.job_state AS state, claim_batches.priority, items.attempt, items.run_lease, "
      "items.max_attempts, items.lane_seq, attempt.heartbeat_at, claim_batches.deadline_at, "
      "claim_batches.claimed_at AS attempted_at, NULL::uuid AS callback_id, "
      "NULL::timestamptz AS callback_timeout_at, {cols} FROM {batches} AS claim_batches "
      "CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids, "
      "claim_batches.lane_seqs, claim_batches.attempts, claim_batches.max_attempts) "
      "AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts) "
      "JOIN {ready} AS ready ON ready.ready_slot = claim_batches.ready_slot AND ready.ready_generation = "
      "claim_batches.ready_generation AND ready.queue = claim_batches.queue AND ready.enqueue_shard = "
      "claim_batches.enqueue_shard AND ready.lane_seq = items.lane_seq AND ready.job_id = items.job_id "
      "{attempt}WHERE items.job_id = $1 "
      "AND NOT EXISTS (SELECT 1 FROM {closures} AS closures WHERE closures.claim_slot = claim_batches.claim_slot "
      "AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease) "
      "AND NOT EXISTS (SELECT 1 FROM {closure_batches} AS closure_batches WHERE closure_batches.claim_slot = "
      "claim_batches.claim_slot AND closure_batches.receipt_ranges @> items.receipt_id)",
      fmt::arg("cols", kReadyColumns), fmt::arg("batches", qualified("lease_claim_batches")),
      fmt::arg("ready", qualified("ready_entries")), fmt::arg("attempt", attempt_join("items")),
      fmt::arg("closures", qualified("lease_claim_closures")),
      fmt::arg("closure_batches", qualified("lease_claim_closure_batches")));
  for (const char* table : {"leases", "done_entries", "deferred_jobs", "dlq_entries"}) {
    batch_sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM {} AS other WHERE other.job_id = items.job_id AND other.run_lease = "
        "items.run_lease)",
        qualified(table));
  }
  batch_sql += " ORDER BY items.run_lease DESC";
  const std::string batch_claim_sql = std::move(batch_sql);
  const std::string terminal_sql = fmt::format(
      "SELECT ready_slot, ready_generation, job_id, kind, queue, args, state, priority, attempt, run_lease, "
      "max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, created_at, unique_key, "
      "unique_states, payload FROM {} AS done WHERE done.job_id = $1 "
      "ORDER BY done.run_lease DESC, done.finalized_at DESC",
      qualified("terminal_jobs"));
  const std::string dlq_sql = fmt::format(
      "SELECT job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
      "finalized_at, created_at, unique_key, unique_states, COALESCE(payload, '{{}}'::jsonb) AS payload, "
      "dlq_reason, dlq_at, original_run_lease FROM {} WHERE job_id = $1 ORDER BY dlq_at DESC",
      qualified("dlq_entries"));

  const auto params = db::Params().add(job_id);
  std::optional<JobRow> best;
  auto offer = [&](JobRow job) {
    if (!best || at_least(job, *best)) best = std::move(job);
  };
  // Every row of the statement, read as Record and converted.
  auto collect = [&](const std::string& sql, auto read, auto convert) -> ModelResult<void> {
    // Run for every job view: planned once per session.
    QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql, params));
    for (int i = 0; i < result.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto record, read(result.row(i)));
      QEL_TRY_ASSIGN(auto job, convert(std::move(record)));
      offer(std::move(job));
    }
    return {};
  };
  QEL_TRY(collect(ready_sql, JobFields::from_row, ready_row_into_job));
  QEL_TRY(collect(deferred_sql, DeferredEntry::from_row, deferred_row_into_job));
  for (const std::string* sql : {&lease_sql, &row_claim_sql, &batch_claim_sql}) {
    QEL_TRY(collect(*sql, LeasedJobRow::from_row, merge_callback_result));
  }
  QEL_TRY(collect(terminal_sql, DoneEntry::from_row, lease_row_into_job));
  QEL_TRY(collect(dlq_sql, dlq::DlqRow::from_row, dlq_row_into_job));
  return best;
}

}  // namespace qel::queue_storage
