// Cancelling jobs: a job is ended where it currently is (a running or
// waiting lease, a receipt whose lease is not written yet, a deferred row, a
// waiting ready row) and gets a cancelled terminal row. Running jobs'
// workers hear of it on "qel:cancel" at commit.
//
// Every id of a call is handled by the same few statements, each over the
// whole set, so a bulk cancel or a drain costs what a single cancel costs
// plus the rows it writes. The waiting ready rows are found first, without
// a lock, and tombstoned last: that needs the claim gates of their lanes,
// which claimers skip while they are held, and the gates stay held only
// from there to the commit.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/internal/record_reader.h"

namespace qel::queue_storage {
namespace {

constexpr std::string_view kDeletedLeaseColumns =
    "ready_slot, ready_generation, job_id, queue, state, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at";

constexpr std::string_view kReadyEntryColumns =
    "ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, lane_seq, "
    "enqueue_shard, run_at, attempted_at, created_at, unique_key, unique_states";

db::Params attempt_params(const std::vector<AttemptRef>& refs) {
  std::vector<std::int64_t> job_ids, run_leases;
  for (const auto& [job_id, run_lease] : refs) {
    job_ids.push_back(job_id);
    run_leases.push_back(run_lease);
  }
  return db::Params().add(job_ids).add(run_leases);
}

// An open receipt and the job it belongs to (read after the receipt's own
// twelve columns).
struct FoundReceipt {
  std::int64_t job_id = 0;
  OpenClaimReceipt receipt;
};

// The terminal rows just written, as the jobs a cancel answers with.
ModelResult<void> answer_with(std::vector<DoneEntry>& rows,
                              std::map<std::int64_t, QueueStorage::CancelledJob>& cancelled) {
  for (DoneEntry& row : rows) {
    const std::int64_t id = row.job_id;
    QEL_TRY_ASSIGN(auto job, QueueStorage::lease_row_into_job(std::move(row)));
    cancelled.emplace(id, QueueStorage::CancelledJob{std::move(job), std::nullopt});
  }
  return {};
}

}  // namespace

ModelResult<void> QueueStorage::notify_cancel(db::Executor& db, std::int64_t job_id, std::int64_t run_lease) const {
  QEL_TRY_DB(db.query("SELECT pg_notify('qel:cancel', $1)",
                      db::Params().add(fmt::format(R"({{"job_id":{},"run_lease":{}}})", job_id, run_lease))));
  return {};
}

ModelResult<void> QueueStorage::notify_cancels(db::Executor& db, const std::vector<AttemptRef>& told) const {
  if (told.empty()) return {};
  if (told.size() == 1) return notify_cancel(db, told.front().first, told.front().second);
  // The same text notify_cancel writes, one notification per attempt, in
  // the given order.
  QEL_TRY_DB(db.query_prepared(
      "SELECT count(pg_notify('qel:cancel', format('{\"job_id\":%s,\"run_lease\":%s}', told.job_id, "
      "told.run_lease))) FROM unnest($1::bigint[], $2::bigint[]) WITH ORDINALITY AS told(job_id, run_lease, n)",
      attempt_params(told)));
  return {};
}

std::string QueueStorage::open_receipts_statement(const CurrentAttemptRule& rule) const {
  // Per job, its newest cancellable receipt: a row claim or an item of a
  // compact claim batch. The twelve columns of OpenClaimReceipt, then the job.
  // Every read is bounded by the ids asked: row claims through their job
  // index (the ids as one array, through an init plan, so each partition's
  // index is read once for all of them); compact batches hold no job index,
  // so they are reached from the jobs' ready rows by lane, which is where a
  // claim took each item from. A batch's items are unnested once, and the
  // ids are matched through one hashed set (kept a test rather than a join,
  // which the planner, misjudging both sides' sizes, ran as a rescan per item).
  const std::string ids = "ANY(CAST((SELECT $1::bigint[]) AS bigint[]))";
  return fmt::format(
      "WITH asked AS MATERIALIZED (SELECT DISTINCT unnest($1::bigint[]) AS job_id), "
      "ready_lanes AS MATERIALIZED (SELECT DISTINCT ready_slot, ready_generation, queue, enqueue_shard "
      "FROM {ready} WHERE job_id = {ids}), "
      "claim_batches AS MATERIALIZED (SELECT batches.* FROM {batches} AS batches "
      "WHERE (batches.ready_slot, batches.ready_generation, batches.queue, batches.enqueue_shard) IN "
      "(SELECT ready_slot, ready_generation, queue, enqueue_shard FROM ready_lanes)), "
      "row_receipt AS (SELECT claims.claim_slot, claims.run_lease, claims.ready_slot, "
      "claims.ready_generation, claims.queue, claims.priority, claims.attempt, claims.max_attempts, "
      "claims.lane_seq, claims.claimed_at, claims.receipt_id, false AS compact_batch, claims.job_id "
      "FROM {claims} AS claims WHERE claims.job_id = {ids} AND {row_open}), "
      "batch_receipt AS (SELECT claim_batches.claim_slot, items.run_lease, claim_batches.ready_slot, "
      "claim_batches.ready_generation, claim_batches.queue, claim_batches.priority, items.attempt, "
      "items.max_attempts, items.lane_seq, claim_batches.claimed_at, items.receipt_id, "
      "true AS compact_batch, items.job_id FROM claim_batches CROSS JOIN LATERAL "
      "unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids, "
      "claim_batches.lane_seqs, claim_batches.attempts, claim_batches.max_attempts) "
      "AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts) "
      "WHERE (items.job_id IN (SELECT job_id FROM asked)) IS TRUE AND {batch_open}) "
      "SELECT DISTINCT ON (receipt.job_id) receipt.* FROM (SELECT * FROM row_receipt UNION ALL "
      "SELECT * FROM batch_receipt) AS receipt ORDER BY receipt.job_id, receipt.run_lease DESC",
      fmt::arg("ids", ids), fmt::arg("ready", qualified("ready_entries")),
      fmt::arg("claims", qualified("lease_claims")), fmt::arg("row_open", rule.row_claim_cancellable),
      fmt::arg("batches", qualified("lease_claim_batches")), fmt::arg("batch_open", rule.batch_item_cancellable));
}

std::string QueueStorage::waiting_rows_statement(const CurrentAttemptRule& rule) const {
  // The waiting ready row of each job of $1 (its newest): at or after its
  // lane's claim cursor, not tombstoned, no later attempt anywhere. Read
  // without a lock. The ids come through an init plan, so that the planner
  // neither weighs each of thousands of ids nor joins them row by row to
  // every partition: each partition's job index is read once for the whole
  // array. A claimed row is behind its cursor, so a cancel of running jobs
  // stops there once the claim's record shows. A cursor is a sequence, which
  // a claim moves before it commits: a row behind it with no claim record in
  // sight may be one a claim in flight is taking, so it stays a candidate,
  // and the check under the lanes' locks (which waits for that claim) decides
  // on it. Cursors are read once per lane, and a tombstone is looked
  // for in its row's partition only (the fenced form prunes per row). The
  // later attempts are read the same way, by job, into sets that the rows
  // left are checked against in one pass each. Compact claim batches hold no
  // job index: those of the candidates' lanes are read once, and a job
  // named by one of their items has its claim record in sight, like a row
  // claim's; only such jobs' rows are then searched item by item.
  const std::string ids = "ANY(CAST((SELECT $1::bigint[]) AS bigint[]))";
  auto by_job = [&](std::string_view name, std::string_view table) {
    return fmt::format("{} AS MATERIALIZED (SELECT job_id, run_lease FROM {} WHERE job_id = {})", name,
                       qualified(table), ids);
  };
  return fmt::format(
      "WITH candidates AS MATERIALIZED (SELECT ready.* FROM {ready} AS ready WHERE ready.job_id = {ids}), "
      "lanes AS MATERIALIZED (SELECT claims.queue, claims.priority, claims.enqueue_shard, "
      "{schema}.sequence_next_value(claims.seq_name) AS claim_cursor FROM {heads} AS claims "
      "WHERE (claims.queue, claims.priority, claims.enqueue_shard) IN "
      "(SELECT queue, priority, enqueue_shard FROM candidates)), "
      "{leases}, {claims}, {done}, {deferred}, {dlq}, "
      "claim_batch_rows AS MATERIALIZED (SELECT batches.* FROM {batches} AS batches "
      "WHERE (batches.ready_slot, batches.ready_generation, batches.queue, batches.enqueue_shard) IN "
      "(SELECT ready_slot, ready_generation, queue, enqueue_shard FROM candidates)), "
      "claim_batch_items AS MATERIALIZED (SELECT items.job_id FROM claim_batch_rows AS batches "
      "CROSS JOIN LATERAL unnest(batches.job_ids) AS items(job_id)), "
      "open_rows AS MATERIALIZED (SELECT ready.* FROM candidates AS ready JOIN lanes ON lanes.queue = ready.queue "
      "AND lanes.priority = ready.priority AND lanes.enqueue_shard = ready.enqueue_shard "
      "WHERE (ready.lane_seq >= lanes.claim_cursor OR NOT (ready.job_id IN (SELECT job_id FROM lease_rows) "
      "OR ready.job_id IN (SELECT job_id FROM row_claims) OR ready.job_id IN (SELECT job_id FROM done_rows) "
      "OR ready.job_id IN (SELECT job_id FROM deferred_rows) OR ready.job_id IN (SELECT job_id FROM dlq_rows) "
      "OR ready.job_id IN (SELECT job_id FROM claim_batch_items))) "
      "AND {not_cancelled}) "
      "SELECT DISTINCT ON (job_id) {cols}, COALESCE(payload, '{{}}'::jsonb) AS payload FROM open_rows AS ready "
      "WHERE {not_superseded} ORDER BY job_id, lane_seq DESC",
      fmt::arg("cols", kReadyEntryColumns), fmt::arg("ready", qualified("ready_entries")), fmt::arg("ids", ids),
      fmt::arg("heads", qualified("queue_claim_heads")), fmt::arg("schema", sql_schema_),
      fmt::arg("not_cancelled", rule.ready_not_cancelled_fenced), fmt::arg("leases", by_job("lease_rows", "leases")),
      fmt::arg("claims", by_job("row_claims", "lease_claims")), fmt::arg("done", by_job("done_rows", "done_entries")),
      fmt::arg("deferred", by_job("deferred_rows", "deferred_jobs")),
      fmt::arg("dlq", by_job("dlq_rows", "dlq_entries")), fmt::arg("batches", qualified("lease_claim_batches")),
      fmt::arg("not_superseded", rule.ready_not_superseded_narrowed));
}

std::string QueueStorage::queue_waiting_candidates_statement() const {
  // Each lane's cursor read once; the rows at or after it through the lane
  // index of each ready partition. A row a claim has taken since is dropped
  // by cancel_set, which reads the rows again by job.
  return fmt::format(
      "WITH lanes AS MATERIALIZED (SELECT queue, priority, enqueue_shard, "
      "{schema}.sequence_next_value(seq_name) AS claim_cursor FROM {heads} WHERE queue = $1) "
      "SELECT ready.job_id FROM lanes JOIN {ready} AS ready ON ready.queue = lanes.queue "
      "AND ready.priority = lanes.priority AND ready.enqueue_shard = lanes.enqueue_shard "
      "AND ready.lane_seq >= lanes.claim_cursor "
      "UNION SELECT job_id FROM {deferred} WHERE queue = $1 AND state IN ('scheduled', 'retryable') "
      "UNION SELECT job_id FROM {leases} WHERE queue = $1 AND state = 'waiting_external' "
      "ORDER BY 1",
      fmt::arg("schema", sql_schema_), fmt::arg("heads", qualified("queue_claim_heads")),
      fmt::arg("ready", qualified("ready_entries")), fmt::arg("deferred", qualified("deferred_jobs")),
      fmt::arg("leases", qualified("leases")));
}

ModelResult<std::vector<std::int64_t>> QueueStorage::queue_waiting_candidates(db::Executor& db,
                                                                              const std::string& queue) const {
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql_->queue_waiting_candidates, db::Params().add(queue)));
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto id, result.row(i).get<std::int64_t>(0));
    ids.push_back(id);
  }
  return ids;
}

std::string QueueStorage::tombstone_waiting_statement(const CurrentAttemptRule& rule, bool receipts) const {
  // The rows $1..$8 found waiting, tombstoned unless they stopped waiting
  // since. Under the gates' locks every claim of their lanes has committed,
  // and only a claim or another tombstone ends a waiting row; so the rows
  // are not searched for again, only checked by key: the lane's cursor, the
  // claim's own record of the row, and a tombstone. A claim in receipts
  // mode writes an attempt batch over the rows it takes (the test claimers
  // themselves skip rows by); a direct claim writes the later attempt
  // itself, which the current-attempt rule looks for by job. A tombstone is
  // keyed by its row, so one made since (committed or not) is a conflict,
  // and its row is not returned: probing for it first would cost a look
  // into every partition per row. The attempt batches are fenced for the
  // same reason: as a per-row probe they prune to the row's partition.
  const std::string not_taken =
      receipts ? fmt::format("NOT EXISTS (SELECT 1 FROM {attempts} AS attempts "
                             "WHERE attempts.ready_slot = ready.ready_slot "
                             "AND attempts.ready_generation = ready.ready_generation AND attempts.queue = ready.queue "
                             "AND attempts.priority = ready.priority AND attempts.enqueue_shard = ready.enqueue_shard "
                             "AND attempts.first_lane_seq <= ready.lane_seq AND attempts.next_lane_seq > ready.lane_seq "
                             "AND attempts.lane_ranges @> int8range(ready.lane_seq, ready.lane_seq + 1) OFFSET 0)",
                             fmt::arg("attempts", qualified("ready_claim_attempt_batches")))
               : rule.ready_not_superseded;
  return fmt::format(
      "WITH found AS (SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[], $4::smallint[], $5::smallint[], "
      "$6::bigint[], $7::bigint[], $8::bigint[]) AS found(ready_slot, ready_generation, queue, priority, "
      "enqueue_shard, lane_seq, job_id, run_lease)), "
      "lanes AS MATERIALIZED (SELECT claims.queue, claims.priority, claims.enqueue_shard, "
      "{schema}.sequence_next_value(claims.seq_name) AS claim_cursor FROM {heads} AS claims "
      "WHERE (claims.queue, claims.priority, claims.enqueue_shard) IN "
      "(SELECT queue, priority, enqueue_shard FROM found)), "
      "still AS (SELECT ready.* FROM found AS ready JOIN lanes ON lanes.queue = ready.queue "
      "AND lanes.priority = ready.priority AND lanes.enqueue_shard = ready.enqueue_shard "
      "WHERE ready.lane_seq >= lanes.claim_cursor AND {not_taken}) "
      "INSERT INTO {tombs} (ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id) "
      "SELECT ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id FROM still "
      "ON CONFLICT DO NOTHING RETURNING job_id",
      fmt::arg("schema", sql_schema_), fmt::arg("heads", qualified("queue_claim_heads")),
      fmt::arg("not_taken", not_taken), fmt::arg("tombs", qualified("ready_tombstones")));
}

ModelResult<std::vector<QueueStorage::CancelledJob>> QueueStorage::cancel_set(
    db::Executor& db, const std::vector<std::int64_t>& job_ids, bool waiting_only) const {
  std::map<std::int64_t, CancelledJob> cancelled;
  std::vector<AttemptRef> told;

  // Running or waiting leases. A job whose worker completes it meanwhile
  // has its lease deleted by that worker; the delete waits for it and then
  // finds nothing.
  auto cancel_leases = [&](const std::vector<std::int64_t>& ids) -> ModelResult<void> {
    QEL_TRY_DB_ASSIGN(auto lease_result,
                      db.query_prepared(fmt::format("DELETE FROM {} WHERE job_id IN (SELECT unnest($1::bigint[])) "
                                                    "AND state IN ({}) RETURNING {}",
                                                    qualified("leases"),
                                                    waiting_only ? "'waiting_external'"
                                                                 : "'running', 'waiting_external'",
                                                    kDeletedLeaseColumns),
                                        db::Params().add(ids)));
    if (lease_result.empty()) return {};
    QEL_TRY_DB_ASSIGN(auto leases, read_rows<DeletedLease>(lease_result));
    // The first deleted lease of each job stands for it.
    std::map<std::int64_t, std::size_t> first;
    for (std::size_t i = 0; i < leases.size(); ++i) first.emplace(leases[i].job_id, i);
    std::vector<AttemptRef> refs;
    std::map<std::int64_t, JobState> left;
    for (const auto& [job_id, i] : first) {
      refs.emplace_back(job_id, leases[i].run_lease);
      left.emplace(job_id, leases[i].state);
    }
    QEL_TRY(close_receipt_claims(db, refs, "cancelled"));
    QEL_TRY_ASSIGN(auto finished, finish_leases(db, std::move(leases)));
    std::map<JobState, std::vector<DoneEntry>> done;
    for (const auto& [job_id, i] : first) {
      if (i >= finished.size()) throw std::logic_error("deleted running lease");
      FinishedLease& lease = finished[i];
      QEL_TRY_ASSIGN(auto payload, reencode_payload(lease.payload, lease.progress));
      done[left.at(job_id)].push_back(
          lease_into_done(std::move(lease), JobState::Cancelled, now_utc(), std::move(payload)));
    }
    for (auto& [from, rows] : done) {
      QEL_TRY(insert_done_entries(db, rows, from));
      QEL_TRY(answer_with(rows, cancelled));
    }
    told.insert(told.end(), refs.begin(), refs.end());
    return {};
  };
  // Claims whose receipt is open and whose lease is not written yet.
  auto cancel_receipts = [&](const std::vector<std::int64_t>& ids) -> ModelResult<void> {
    if (!config_.lease_claim_receipts || waiting_only) return {};
    QEL_TRY_ASSIGN(auto receipt_refs, cancel_open_receipts(db, ids, cancelled));
    told.insert(told.end(), receipt_refs.begin(), receipt_refs.end());
    return {};
  };
  // A job that has a running attempt: its lease, else its open receipt.
  auto cancel_running = [&](std::vector<std::int64_t> ids) -> ModelResult<void> {
    if (ids.empty()) return {};
    QEL_TRY(cancel_leases(ids));
    std::erase_if(ids, [&](std::int64_t id) { return cancelled.contains(id); });
    if (!ids.empty()) QEL_TRY(cancel_receipts(ids));
    return {};
  };

  // Scheduled or retryable deferred rows.
  auto cancel_deferred = [&](const std::vector<std::int64_t>& ids) -> ModelResult<void> {
    if (ids.empty()) return {};
    QEL_TRY_DB_ASSIGN(
        auto deferred_result,
        db.query_prepared(fmt::format("DELETE FROM {} WHERE job_id IN (SELECT unnest($1::bigint[])) AND state IN "
                                      "('scheduled', 'retryable') RETURNING job_id, kind, queue, args, state, "
                                      "priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
                                      "finalized_at, created_at, unique_key, unique_states, "
                                      "COALESCE(payload, '{{}}'::jsonb) AS payload",
                                      qualified("deferred_jobs")),
                          db::Params().add(ids)));
    if (!deferred_result.empty()) {
      QEL_TRY_DB_ASSIGN(auto rows, read_rows<DeferredEntry>(deferred_result));
      QEL_TRY_ASSIGN(const RingPosition ring, ring_state(db));
      std::set<std::pair<std::string, std::int16_t>> lanes;
      for (const DeferredEntry& row : rows) lanes.emplace(row.queue, row.priority);
      for (const auto& [queue, priority] : lanes) QEL_TRY(ensure_lane(db, queue, priority, 0));
      std::map<JobState, std::vector<DoneEntry>> done;
      std::set<std::int64_t> settled;
      for (DeferredEntry& deferred : rows) {
        if (!settled.insert(deferred.job_id).second) continue;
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
        done[deferred.state].push_back(std::move(d));
      }
      for (auto& [from, entries] : done) {
        QEL_TRY(insert_done_entries(db, entries, from));
        QEL_TRY(answer_with(entries, cancelled));
      }
    }
    return {};
  };
  // A job that is not waiting: its running attempt, else its deferred row.
  auto cancel_elsewhere = [&](std::vector<std::int64_t> ids) -> ModelResult<void> {
    QEL_TRY(cancel_running(ids));
    std::erase_if(ids, [&](std::int64_t id) { return cancelled.contains(id); });
    return cancel_deferred(ids);
  };

  // Waiting ready rows first, read without a lock: their jobs need none of
  // the other places, and a bulk cancel or a drain is mostly made of them.
  QEL_TRY_DB_ASSIGN(auto found_result, db.query_prepared(sql_->waiting_rows, db::Params().add(job_ids)));
  QEL_TRY_DB_ASSIGN(auto found, read_rows<ReadyEntry>(found_result));
  std::vector<std::int64_t> open_ids = job_ids;
  {
    std::set<std::int64_t> waiting;
    for (const ReadyEntry& ready : found) waiting.insert(ready.job_id);
    std::erase_if(open_ids, [&](std::int64_t id) { return waiting.contains(id); });
  }
  QEL_TRY(cancel_elsewhere(std::move(open_ids)));

  // The waiting ready rows found. Every claim holds its lane's gate shared
  // until it commits its receipts, and claimers pass over a lane whose gate
  // is taken; so the gates of the rows' lanes are taken exclusively (in one
  // order, so that two cancels cannot deadlock), which waits for every claim
  // in flight and keeps new ones off these lanes until the commit.
  // Claimers skip those lanes from the lock to the commit, so all that
  // happens there is a check by key of the rows already read, their
  // tombstones and their terminal rows. A row a claim took between the read
  // and the lock is its job's running attempt now (or, if that attempt has
  // already ended, what it left: a deferred row), and is cancelled as one.
  if (!found.empty()) {
    std::vector<std::int32_t> slots;
    std::vector<std::int64_t> generations, lane_seqs, ids_of, run_leases;
    std::vector<std::string> queues;
    std::vector<std::int16_t> priorities, shards;
    for (const ReadyEntry& ready : found) {
      slots.push_back(ready.ready_slot);
      generations.push_back(ready.ready_generation);
      queues.push_back(ready.queue);
      priorities.push_back(ready.priority);
      shards.push_back(ready.enqueue_shard);
      lane_seqs.push_back(ready.lane_seq);
      ids_of.push_back(ready.job_id);
      run_leases.push_back(ready.run_lease);
    }
    QEL_TRY_DB(db.query_prepared(
        fmt::format("WITH gates AS MATERIALIZED (SELECT DISTINCT {schema}.claim_lane_key(lane.queue, lane.priority, "
                    "lane.enqueue_shard) AS gate FROM unnest($1::text[], $2::smallint[], $3::smallint[]) "
                    "AS lane(queue, priority, enqueue_shard) ORDER BY gate) "
                    "SELECT count(pg_catalog.pg_advisory_xact_lock(gate, 1)) FROM gates",
                    fmt::arg("schema", sql_schema_)),
        db::Params().add(queues).add(priorities).add(shards)));
    QEL_TRY_DB_ASSIGN(auto tombstoned_result,
                      db.query_prepared(config_.lease_claim_receipts ? sql_->tombstone_waiting_receipts
                                                                     : sql_->tombstone_waiting_direct,
                                        db::Params()
                                            .add(slots)
                                            .add(generations)
                                            .add(queues)
                                            .add(priorities)
                                            .add(shards)
                                            .add(lane_seqs)
                                            .add(ids_of)
                                            .add(run_leases)));
    std::set<std::int64_t> tombstoned;
    for (int i = 0; i < tombstoned_result.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto id, tombstoned_result.row(i).get<std::int64_t>(0));
      tombstoned.insert(id);
    }
    std::vector<DoneEntry> done;
    std::vector<ClaimCursorAdvance> advances;
    std::vector<std::int64_t> taken;
    for (ReadyEntry& ready : found) {
      if (!tombstoned.contains(ready.job_id)) {
        taken.push_back(ready.job_id);
        continue;
      }
      advances.push_back({ready.queue, ready.priority, ready.enqueue_shard, ready.lane_seq + 1, ready.lane_seq});
      RawJson payload = ready.payload;
      done.push_back(ready_entry_into_done(std::move(ready), JobState::Cancelled, now_utc(), std::move(payload)));
    }
    QEL_TRY(insert_done_entries(db, done, JobState::Available));
    for (std::size_t i = 0; i < done.size(); ++i) {
      const std::int64_t id = done[i].job_id;
      QEL_TRY_ASSIGN(auto job, lease_row_into_job(std::move(done[i])));
      cancelled.emplace(id, CancelledJob{std::move(job), std::move(advances[i])});
    }
    QEL_TRY(cancel_elsewhere(std::move(taken)));
  }

  QEL_TRY(notify_cancels(db, told));

  std::vector<CancelledJob> out;
  out.reserve(cancelled.size());
  for (const std::int64_t id : job_ids) {
    auto it = cancelled.find(id);
    if (it == cancelled.end()) continue;
    out.push_back(std::move(it->second));
    cancelled.erase(it);
  }
  return out;
}

ModelResult<std::vector<AttemptRef>> QueueStorage::cancel_open_receipts(
    db::Executor& db, const std::vector<std::int64_t>& job_ids, std::map<std::int64_t, CancelledJob>& cancelled) const {
  const db::Params ids = db::Params().add(job_ids);
  auto read = [&]() -> ModelResult<std::vector<FoundReceipt>> {
    QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql_->open_receipts, ids));
    std::vector<FoundReceipt> found;
    for (int i = 0; i < result.rows(); ++i) {
      FoundReceipt f;
      QEL_TRY_DB_ASSIGN(f.receipt, OpenClaimReceipt::from_row(result.row(i)));
      QEL_TRY_DB_ASSIGN(f.job_id, result.row(i).get<std::int64_t>("job_id"));
      found.push_back(std::move(f));
    }
    return found;
  };
  // A worker completing an attempt holds its completion lock from its
  // receipt check to its commit, and its closure is not visible before
  // that. Taking the locks and then reading the receipts again (a new
  // statement sees the workers' commits) decides on each receipt as its
  // worker left it; a receipt a worker closed meanwhile is not ours to
  // cancel. Concurrent cancels of one attempt wait for each other the same
  // way, and the later one finds the receipt closed.
  QEL_TRY_ASSIGN(auto found, read());
  std::set<AttemptRef> locked;
  for (int round = 0; round < 4 && !found.empty(); ++round) {
    std::vector<AttemptRef> to_lock;
    for (const FoundReceipt& f : found) {
      if (!locked.contains({f.job_id, f.receipt.run_lease})) to_lock.emplace_back(f.job_id, f.receipt.run_lease);
    }
    if (to_lock.empty()) break;
    QEL_TRY(lock_receipt_completions(db, to_lock));
    locked.insert(to_lock.begin(), to_lock.end());
    QEL_TRY_ASSIGN(found, read());
  }
  std::erase_if(found, [&](const FoundReceipt& f) { return !locked.contains({f.job_id, f.receipt.run_lease}); });
  if (found.empty()) return std::vector<AttemptRef>{};

  // The ready rows the receipts were claimed from.
  std::vector<std::int64_t> ids_of, generations, lane_seqs;
  std::vector<std::int32_t> slots;
  std::vector<std::string> queues;
  for (const FoundReceipt& f : found) {
    ids_of.push_back(f.job_id);
    slots.push_back(f.receipt.ready_slot);
    generations.push_back(f.receipt.ready_generation);
    queues.push_back(f.receipt.queue);
    lane_seqs.push_back(f.receipt.lane_seq);
  }
  QEL_TRY_DB_ASSIGN(
      auto row_result,
      db.query_prepared(
          fmt::format("SELECT {cols}, COALESCE(payload, '{{}}'::jsonb) AS payload FROM unnest($1::bigint[], "
                      "$2::int[], $3::bigint[], $4::text[], $5::bigint[]) AS r(want_job, want_slot, want_generation, "
                      "want_queue, want_seq) JOIN {ready} AS ready ON ready.job_id = r.want_job "
                      "AND ready.ready_slot = r.want_slot AND ready.ready_generation = r.want_generation "
                      "AND ready.queue = r.want_queue AND ready.lane_seq = r.want_seq",
                      fmt::arg("cols", kReadyEntryColumns), fmt::arg("ready", qualified("ready_entries"))),
          db::Params().add(ids_of).add(slots).add(generations).add(queues).add(lane_seqs)));
  QEL_TRY_DB_ASSIGN(auto ready_rows, read_rows<ReadyEntry>(row_result));
  std::map<std::int64_t, ReadyEntry> ready_of;
  for (ReadyEntry& r : ready_rows) ready_of.emplace(r.job_id, std::move(r));

  std::vector<DoneEntry> done;
  std::vector<AttemptRef> refs;
  std::vector<std::int32_t> batch_claim_slots, batch_ready_slots, row_claim_slots;
  std::vector<std::int64_t> batch_generations, batch_receipts, row_jobs, row_leases;
  for (const FoundReceipt& f : found) {
    auto ready_it = ready_of.find(f.job_id);
    // A receipt without its ready row is left as it is.
    if (ready_it == ready_of.end()) continue;
    ReadyEntry& ready = ready_it->second;
    const OpenClaimReceipt& receipt = f.receipt;
    DoneEntry d;
    d.ready_slot = receipt.ready_slot;
    d.ready_generation = receipt.ready_generation;
    d.job_id = f.job_id;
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
    done.push_back(std::move(d));
    refs.emplace_back(f.job_id, receipt.run_lease);
    if (receipt.compact_batch) {
      batch_claim_slots.push_back(receipt.claim_slot);
      batch_ready_slots.push_back(receipt.ready_slot);
      batch_generations.push_back(receipt.ready_generation);
      batch_receipts.push_back(receipt.receipt_id);
    } else {
      row_claim_slots.push_back(receipt.claim_slot);
      row_jobs.push_back(f.job_id);
      row_leases.push_back(receipt.run_lease);
    }
  }
  if (done.empty()) return refs;
  QEL_TRY(insert_done_entries(db, done, JobState::Running));
  if (!batch_receipts.empty()) {
    QEL_TRY_DB(db.query_prepared(
        fmt::format("INSERT INTO {} (claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids, "
                    "receipt_ranges, closed_at) SELECT c.claim_slot, c.ready_slot, c.ready_generation, 'cancelled', "
                    "1, ARRAY[c.receipt_id], int8multirange(int8range(c.receipt_id, c.receipt_id + 1, '[)')), "
                    "clock_timestamp() FROM unnest($1::int[], $2::int[], $3::bigint[], $4::bigint[]) "
                    "AS c(claim_slot, ready_slot, ready_generation, receipt_id)",
                    qualified("lease_claim_closure_batches")),
        db::Params().add(batch_claim_slots).add(batch_ready_slots).add(batch_generations).add(batch_receipts)));
  }
  if (!row_jobs.empty()) {
    QEL_TRY_DB(db.query_prepared(
        fmt::format("WITH inserted AS (INSERT INTO {} (claim_slot, job_id, run_lease, outcome, closed_at) "
                    "SELECT c.claim_slot, c.job_id, c.run_lease, 'cancelled', clock_timestamp() "
                    "FROM unnest($1::int[], $2::bigint[], $3::bigint[]) AS c(claim_slot, job_id, run_lease) "
                    "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING "
                    "RETURNING claim_slot, job_id, run_lease, closed_at), {} SELECT count(*) FROM marked",
                    qualified("lease_claim_closures"), mark_closed_cte()),
        db::Params().add(row_claim_slots).add(row_jobs).add(row_leases)));
  }
  // A lease a worker may have written for one of these attempts meanwhile.
  QEL_TRY_DB(db.query_prepared(fmt::format("DELETE FROM {} AS leases USING unnest($1::bigint[], $2::bigint[]) "
                                           "AS r(job_id, run_lease) WHERE leases.job_id = r.job_id "
                                           "AND leases.run_lease = r.run_lease",
                                           qualified("leases")),
                               attempt_params(refs)));
  QEL_TRY(answer_with(done, cancelled));
  return refs;
}

ModelResult<std::optional<QueueStorage::CancelledJob>> QueueStorage::cancel_job(db::Executor& db,
                                                                                std::int64_t job_id) const {
  QEL_TRY_ASSIGN(auto jobs, cancel_set(db, {job_id}));
  if (jobs.empty()) return std::optional<CancelledJob>{};
  return std::optional(std::move(jobs.front()));
}

ModelResult<std::vector<JobRow>> QueueStorage::cancel_jobs(db::Pool& pool,
                                                           const std::vector<std::int64_t>& job_ids) const {
  std::vector<JobRow> jobs;
  if (job_ids.empty()) return jobs;
  // An id given twice is one request: the caller's order, first mention.
  std::vector<std::int64_t> distinct;
  std::set<std::int64_t> seen;
  for (const std::int64_t id : job_ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::vector<ClaimCursorAdvance> advances;
  {
    QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
    QEL_TRY_ASSIGN(auto cancelled, cancel_set(tx, distinct));
    QEL_TRY_DB(tx.commit());
    jobs.reserve(cancelled.size());
    for (CancelledJob& c : cancelled) {
      jobs.push_back(std::move(c.job));
      if (c.advance) advances.push_back(std::move(*c.advance));
    }
  }
  advance_claim_cursors(pool, advances);
  return jobs;
}

}  // namespace qel::queue_storage
