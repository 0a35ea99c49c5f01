// Cancelling jobs: a job is ended where it currently is (a waiting ready
// row, a lease, a receipt whose lease is not written yet, a deferred row)
// and gets a cancelled terminal row. Running jobs' workers hear of it on
// "qel:cancel" at commit.
#include <fmt/format.h>

#include <set>

#include "db/transaction.h"
#include "queue_storage/queue_storage.h"
#include "queue_storage/record_reader.h"

namespace qel::queue_storage {
namespace {

constexpr std::string_view kDeletedLeaseColumns =
    "ready_slot, ready_generation, job_id, queue, state, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at";

constexpr std::string_view kReadyEntryColumns =
    "ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, run_at, attempted_at, created_at, unique_key, unique_states";

}  // namespace

ModelResult<void> QueueStorage::notify_cancel(db::Executor& db, std::int64_t job_id, std::int64_t run_lease) const {
  QEL_TRY_DB(db.query("SELECT pg_notify('qel:cancel', $1)",
                      db::Params().add(fmt::format(R"({{"job_id":{},"run_lease":{}}})", job_id, run_lease))));
  return {};
}

ModelResult<std::optional<QueueStorage::CancelledJob>> QueueStorage::cancel_job(db::Executor& db,
                                                                                std::int64_t job_id) const {
  using Out = std::optional<CancelledJob>;
  const auto id = db::Params().add(job_id);

  // A claim holds its lane's claim head until it commits its receipts.
  // Waiting for the heads of the job's lanes first means the statement
  // below sees every claim that was in flight, so a job a worker has just
  // taken is never cancelled as waiting behind the worker's back.
  QEL_TRY_DB(db.query(
      fmt::format("SELECT 1 FROM {heads} AS heads WHERE (heads.queue, heads.priority, "
                  "heads.enqueue_shard) IN (SELECT queue, priority, enqueue_shard FROM {ready} "
                  "WHERE job_id = $1) ORDER BY heads.queue, heads.priority, heads.enqueue_shard "
                  "FOR UPDATE OF heads",
                  fmt::arg("heads", qualified("queue_claim_heads")), fmt::arg("ready", qualified("ready_entries"))),
      id));

  // 1. A waiting ready row: at or after its lane's claim cursor, not
  // tombstoned, and not taken by a claim whose cursor move is still to come
  // (a later attempt of the job exists anywhere).
  std::string later_attempt;
  for (const char* table : {"leases", "lease_claims", "done_entries", "deferred_jobs", "dlq_entries"}) {
    later_attempt += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM {} AS later WHERE later.job_id = ready.job_id AND later.run_lease > "
        "ready.run_lease)",
        qualified(table));
  }
  later_attempt += fmt::format(
      " AND NOT EXISTS (SELECT 1 FROM {} AS claim_batches CROSS JOIN LATERAL unnest(claim_batches.job_ids, "
      "claim_batches.run_leases) AS items(job_id, run_lease) WHERE claim_batches.ready_slot = ready.ready_slot "
      "AND claim_batches.ready_generation = ready.ready_generation AND claim_batches.queue = ready.queue "
      "AND claim_batches.enqueue_shard = ready.enqueue_shard AND items.job_id = ready.job_id "
      "AND items.run_lease > ready.run_lease)",
      qualified("lease_claim_batches"));
  QEL_TRY_DB_ASSIGN(
      auto ready_result,
      db.query(
          fmt::format("WITH target AS (SELECT ready.* FROM {ready} AS ready JOIN {heads} AS claims "
                      "ON claims.queue = ready.queue AND claims.priority = ready.priority "
                      "AND claims.enqueue_shard = ready.enqueue_shard WHERE ready.job_id = $1 "
                      "AND ready.lane_seq >= {schema}.sequence_next_value(claims.seq_name) "
                      "AND NOT EXISTS (SELECT 1 FROM {tombs} AS tomb WHERE tomb.queue = ready.queue "
                      "AND tomb.priority = ready.priority AND tomb.enqueue_shard = ready.enqueue_shard "
                      "AND tomb.lane_seq = ready.lane_seq AND tomb.ready_slot = ready.ready_slot "
                      "AND tomb.ready_generation = ready.ready_generation){later} "
                      "ORDER BY ready.lane_seq DESC LIMIT 1 FOR UPDATE OF ready SKIP LOCKED), "
                      "tombstone AS (INSERT INTO {tombs} (ready_slot, ready_generation, queue, priority, "
                      "enqueue_shard, lane_seq, job_id) SELECT ready_slot, ready_generation, queue, priority, "
                      "enqueue_shard, lane_seq, job_id FROM target ON CONFLICT DO NOTHING) "
                      "SELECT {cols}, COALESCE(payload, '{{}}'::jsonb) AS payload FROM target",
                      fmt::arg("ready", qualified("ready_entries")), fmt::arg("heads", qualified("queue_claim_heads")),
                      fmt::arg("schema", sql_schema_), fmt::arg("tombs", qualified("ready_tombstones")),
                      fmt::arg("later", later_attempt), fmt::arg("cols", kReadyEntryColumns)),
          id));
  if (!ready_result.empty()) {
    QEL_TRY_DB_ASSIGN(auto ready, ReadyEntry::from_row(ready_result.row(0)));
    ClaimCursorAdvance advance{ready.queue, ready.priority, ready.enqueue_shard, ready.lane_seq + 1, ready.lane_seq};
    RawJson payload = ready.payload;
    std::vector<DoneEntry> done{ready_entry_into_done(std::move(ready), JobState::Cancelled, now_utc(), payload)};
    QEL_TRY(insert_done_entries(db, done, JobState::Available));
    QEL_TRY_ASSIGN(auto job, lease_row_into_job(std::move(done.front())));
    return Out(CancelledJob{std::move(job), std::move(advance)});
  }

  // 2. A running or waiting lease.
  QEL_TRY_DB_ASSIGN(auto lease_result, db.query(fmt::format("DELETE FROM {} WHERE job_id = $1 AND state IN ('running', "
                                                            "'waiting_external') RETURNING {}",
                                                            qualified("leases"), kDeletedLeaseColumns),
                                                id));
  if (!lease_result.empty()) {
    QEL_TRY_DB_ASSIGN(auto leases, read_rows<DeletedLease>(lease_result));
    const DeletedLease first = leases.front();
    QEL_TRY(close_receipt_claims(db, {AttemptRef{first.job_id, first.run_lease}}, "cancelled"));
    QEL_TRY_ASSIGN(auto finished, finish_leases(db, std::move(leases)));
    if (finished.empty()) throw std::logic_error("deleted running lease");
    FinishedLease lease = std::move(finished.front());
    QEL_TRY_ASSIGN(auto payload, reencode_payload(lease.payload, lease.progress));
    std::vector<DoneEntry> done{lease_into_done(std::move(lease), JobState::Cancelled, now_utc(), std::move(payload))};
    QEL_TRY(insert_done_entries(db, done, first.state));
    QEL_TRY(notify_cancel(db, first.job_id, first.run_lease));
    QEL_TRY_ASSIGN(auto job, lease_row_into_job(std::move(done.front())));
    return Out(CancelledJob{std::move(job), std::nullopt});
  }

  // 3. A claim whose receipt is open and whose lease is not written yet.
  if (config_.lease_claim_receipts) {
    std::string batch_open = fmt::format(
        "NOT EXISTS (SELECT 1 FROM {closures} AS closures WHERE closures.claim_slot = claim_batches.claim_slot "
        "AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease) "
        "AND NOT EXISTS (SELECT 1 FROM {closure_batches} AS closure_batches WHERE closure_batches.claim_slot = "
        "claim_batches.claim_slot AND closure_batches.receipt_ranges @> items.receipt_id)",
        fmt::arg("closures", qualified("lease_claim_closures")),
        fmt::arg("closure_batches", qualified("lease_claim_closure_batches")));
    for (const char* table : {"leases", "done_entries", "deferred_jobs", "dlq_entries"}) {
      batch_open += fmt::format(
          " AND NOT EXISTS (SELECT 1 FROM {} AS other WHERE other.job_id = items.job_id AND other.run_lease = "
          "items.run_lease)",
          qualified(table));
    }
    const std::string receipt_sql =
            fmt::format("WITH row_receipt AS (SELECT claims.claim_slot, claims.run_lease, claims.ready_slot, "
                        "claims.ready_generation, claims.queue, claims.priority, claims.attempt, claims.max_attempts, "
                        "claims.lane_seq, claims.claimed_at, claims.receipt_id, false AS compact_batch "
                        "FROM {claims} AS claims WHERE claims.job_id = $1 AND NOT {closed} "
                        "ORDER BY claims.run_lease DESC LIMIT 1 FOR UPDATE OF claims SKIP LOCKED), "
                        "batch_receipt AS (SELECT claim_batches.claim_slot, items.run_lease, claim_batches.ready_slot, "
                        "claim_batches.ready_generation, claim_batches.queue, claim_batches.priority, items.attempt, "
                        "items.max_attempts, items.lane_seq, claim_batches.claimed_at, items.receipt_id, "
                        "true AS compact_batch FROM {batches} AS claim_batches CROSS JOIN LATERAL "
                        "unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids, "
                        "claim_batches.lane_seqs, claim_batches.attempts, claim_batches.max_attempts) "
                        "AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts) "
                        "WHERE items.job_id = $1 AND {batch_open} "
                        "ORDER BY items.run_lease DESC LIMIT 1 FOR UPDATE OF claim_batches SKIP LOCKED) "
                        "SELECT * FROM (SELECT * FROM row_receipt UNION ALL SELECT * FROM batch_receipt) AS receipt "
                        "ORDER BY run_lease DESC LIMIT 1",
                        fmt::arg("claims", qualified("lease_claims")),
                        fmt::arg("closed", claim_closed_predicate("claims")),
                        fmt::arg("batches", qualified("lease_claim_batches")), fmt::arg("batch_open", batch_open));
    QEL_TRY_DB_ASSIGN(auto receipt_result, db.query(receipt_sql, id));
    // A worker completing this attempt holds its completion lock from its
    // receipt check to its commit, and its closure is not visible before
    // that. Taking the lock and then reading the receipt again (a new
    // statement sees the worker's commit) decides on the receipt as the
    // worker left it; a receipt the worker closed meanwhile is not ours to
    // cancel.
    std::optional<std::int64_t> locked_lease;
    while (!receipt_result.empty()) {
      QEL_TRY_DB_ASSIGN(const auto run_lease, receipt_result.row(0).get<std::int64_t>("run_lease"));
      if (locked_lease == run_lease) break;
      QEL_TRY(lock_receipt_completions(db, {AttemptRef{job_id, run_lease}}));
      locked_lease = run_lease;
      QEL_TRY_DB_ASSIGN(receipt_result, db.query(receipt_sql, id));
    }
    if (!receipt_result.empty()) {
      QEL_TRY_DB_ASSIGN(const auto receipt, OpenClaimReceipt::from_row(receipt_result.row(0)));
      QEL_TRY_DB_ASSIGN(
          auto row_result,
          db.query(fmt::format("SELECT {}, COALESCE(payload, '{{}}'::jsonb) AS payload FROM {} WHERE job_id = $1 "
                               "AND ready_slot = $2 AND ready_generation = $3 AND queue = $4 AND lane_seq = $5",
                               kReadyEntryColumns, qualified("ready_entries")),
                   db::Params()
                       .add(job_id)
                       .add(receipt.ready_slot)
                       .add(receipt.ready_generation)
                       .add(receipt.queue)
                       .add(receipt.lane_seq)));
      if (row_result.empty()) return Out{};
      QEL_TRY_DB_ASSIGN(auto ready, ReadyEntry::from_row(row_result.row(0)));
      DoneEntry d;
      d.ready_slot = receipt.ready_slot;
      d.ready_generation = receipt.ready_generation;
      d.job_id = job_id;
      d.kind = std::move(ready.kind);
      d.queue = receipt.queue;
      d.args = std::move(ready.args);
      d.state = JobState::Cancelled;
      // The ready row's lane, not the priority the claim may have aged: the
      // terminal row is read back and counted under its lane.
      d.priority = ready.priority;
      d.attempt = receipt.attempt;
      d.run_lease = receipt.run_lease;
      d.max_attempts = receipt.max_attempts;
      d.lane_seq = receipt.lane_seq;
      d.enqueue_shard = ready.enqueue_shard;
      d.run_at = ready.run_at;
      d.attempted_at = receipt.claimed_at;
      d.finalized_at = now_utc();
      d.created_at = ready.created_at;
      d.unique_key = std::move(ready.unique_key);
      d.unique_states = std::move(ready.unique_states);
      d.payload = std::move(ready.payload);
      std::vector<DoneEntry> done{std::move(d)};
      QEL_TRY(insert_done_entries(db, done, JobState::Running));
      if (receipt.compact_batch) {
        QEL_TRY_DB(
            db.query(fmt::format("INSERT INTO {} (claim_slot, ready_slot, ready_generation, outcome, closed_count, "
                                 "receipt_ids, receipt_ranges, closed_at) VALUES ($1, $2, $3, 'cancelled', 1, "
                                 "ARRAY[$4::bigint], int8multirange(int8range($4::bigint, $4::bigint + 1, '[)')), "
                                 "clock_timestamp())",
                                 qualified("lease_claim_closure_batches")),
                     db::Params()
                         .add(receipt.claim_slot)
                         .add(receipt.ready_slot)
                         .add(receipt.ready_generation)
                         .add(receipt.receipt_id)));
      } else {
        QEL_TRY_DB(
            db.query(fmt::format("WITH inserted AS (INSERT INTO {} (claim_slot, job_id, run_lease, outcome, closed_at) "
                                 "VALUES ($1, $2, $3, 'cancelled', clock_timestamp()) "
                                 "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING "
                                 "RETURNING claim_slot, job_id, run_lease, closed_at), {} SELECT count(*) FROM marked",
                                 qualified("lease_claim_closures"), mark_closed_cte()),
                     db::Params().add(receipt.claim_slot).add(job_id).add(receipt.run_lease)));
      }
      QEL_TRY_DB(db.execute(fmt::format("DELETE FROM {} WHERE job_id = $1 AND run_lease = $2", qualified("leases")),
                            db::Params().add(job_id).add(receipt.run_lease)));
      QEL_TRY(notify_cancel(db, job_id, receipt.run_lease));
      QEL_TRY_ASSIGN(auto job, lease_row_into_job(std::move(done.front())));
      return Out(CancelledJob{std::move(job), std::nullopt});
    }
  }

  // 4. A scheduled or retryable deferred row.
  QEL_TRY_DB_ASSIGN(
      auto deferred_result,
      db.query(fmt::format("DELETE FROM {} WHERE job_id = $1 AND state IN ('scheduled', 'retryable') RETURNING "
                           "job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, "
                           "attempted_at, finalized_at, created_at, unique_key, unique_states, "
                           "COALESCE(payload, '{{}}'::jsonb) AS payload",
                           qualified("deferred_jobs")),
               id));
  if (!deferred_result.empty()) {
    QEL_TRY_DB_ASSIGN(auto deferred, DeferredEntry::from_row(deferred_result.row(0)));
    QEL_TRY_ASSIGN(const RingPosition ring, ring_state(db));
    QEL_TRY(ensure_lane(db, deferred.queue, deferred.priority, 0));
    DoneEntry d;
    d.ready_slot = ring.slot;
    d.ready_generation = ring.generation;
    d.job_id = deferred.job_id;
    d.kind = std::move(deferred.kind);
    d.queue = std::move(deferred.queue);
    d.args = std::move(deferred.args);
    d.state = JobState::Cancelled;
    d.priority = deferred.priority;
    d.attempt = deferred.attempt;
    d.run_lease = deferred.run_lease;
    d.max_attempts = deferred.max_attempts;
    // No ready row stands behind this row; a negative position says so.
    d.lane_seq = -deferred.job_id;
    d.enqueue_shard = 0;
    d.run_at = deferred.run_at;
    d.attempted_at = deferred.attempted_at;
    d.finalized_at = now_utc();
    d.created_at = deferred.created_at;
    d.unique_key = std::move(deferred.unique_key);
    d.unique_states = std::move(deferred.unique_states);
    d.payload = std::move(deferred.payload);
    std::vector<DoneEntry> done{std::move(d)};
    QEL_TRY(insert_done_entries(db, done, deferred.state));
    QEL_TRY_ASSIGN(auto job, lease_row_into_job(std::move(done.front())));
    return Out(CancelledJob{std::move(job), std::nullopt});
  }
  return Out{};
}

ModelResult<std::vector<JobRow>> QueueStorage::cancel_jobs(db::Pool& pool,
                                                           const std::vector<std::int64_t>& job_ids) const {
  std::vector<JobRow> jobs;
  if (job_ids.empty()) return jobs;
  std::vector<ClaimCursorAdvance> advances;
  {
    QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
    // An id given twice is one request: the caller's order, first mention.
    std::set<std::int64_t> seen;
    for (const std::int64_t id : job_ids) {
      if (!seen.insert(id).second) continue;
      QEL_TRY_ASSIGN(auto cancelled, cancel_job(tx, id));
      if (!cancelled) continue;
      jobs.push_back(std::move(cancelled->job));
      if (cancelled->advance) advances.push_back(std::move(*cancelled->advance));
    }
    QEL_TRY_DB(tx.commit());
  }
  advance_claim_cursors(pool, advances);
  return jobs;
}

}  // namespace qel::queue_storage
