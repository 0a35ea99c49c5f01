// Retrying jobs: a job waiting for a callback, or one that ended failed or
// cancelled, goes back into its queue as a fresh ready job of the same id.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "db/transaction.h"
#include "queue_storage/queue_storage.h"
#include "queue_storage/record_reader.h"

namespace qel::queue_storage {

ModelResult<std::optional<JobRow>> QueueStorage::retry_job(db::Executor& db, std::int64_t job_id) const {
  const auto id = db::Params().add(job_id);
  std::optional<NewReadyEntry> entry;
  JobState left = JobState::WaitingExternal;

  // 1. A job waiting for a callback.
  QEL_TRY_DB_ASSIGN(
      auto lease_result,
      db.query(fmt::format("DELETE FROM {} WHERE job_id = $1 AND state = 'waiting_external' RETURNING "
                           "ready_slot, ready_generation, job_id, queue, state, priority, attempt, run_lease, "
                           "max_attempts, lane_seq, enqueue_shard, heartbeat_at, deadline_at, attempted_at, "
                           "callback_id, callback_timeout_at",
                           qualified("leases")),
               id));
  if (!lease_result.empty()) {
    QEL_TRY_DB_ASSIGN(auto leases, read_rows<DeletedLease>(lease_result));
    left = leases.front().state;
    QEL_TRY_ASSIGN(auto finished, finish_leases(db, std::move(leases)));
    if (finished.empty()) throw std::logic_error("deleted waiting lease");
    FinishedLease lease = std::move(finished.front());
    QEL_TRY_ASSIGN(auto payload, reencode_payload(lease.payload, lease.progress));
    entry = finished_lease_into_ready(std::move(lease), now_utc(), std::move(payload));
    entry->attempt = 0;
    entry->attempted_at.reset();
  } else {
    // 2. The newest failed or cancelled terminal row. The delete removes
    // exactly the row the subquery locked, by its key: two rows of one job
    // finalized at the same instant must not both go while one is counted.
    QEL_TRY_DB_ASSIGN(
        auto done_result,
        db.query(fmt::format("WITH picked AS (SELECT ready_slot, queue, priority, enqueue_shard, lane_seq FROM "
                             "{done} WHERE job_id = $1 AND state IN ('failed', 'cancelled') "
                             "ORDER BY finalized_at DESC LIMIT 1 FOR UPDATE SKIP LOCKED), "
                             "deleted AS (DELETE FROM {done} AS done USING picked WHERE done.ready_slot = "
                             "picked.ready_slot AND done.queue = picked.queue AND done.priority = picked.priority "
                             "AND done.enqueue_shard = picked.enqueue_shard AND done.lane_seq = picked.lane_seq "
                             "RETURNING done.*) {select}",
                             fmt::arg("done", qualified("done_entries")),
                             fmt::arg("select", select_terminal_rows("deleted"))),
                 id));
    if (done_result.empty()) return std::optional<JobRow>{};
    QEL_TRY_DB_ASSIGN(auto row, DoneEntry::from_row(done_result.row(0)));
    const std::vector<DoneEntry> removed{row};
    QEL_TRY(close_removed_terminal_claims(db, removed));
    QEL_TRY(record_removed_terminal_rows(db, terminal_delta_keys(removed)));
    left = row.state;
    // Back as a fresh job: no attempt made yet.
    NewReadyEntry e{std::move(row)};
    start_over(e, now_utc());
    entry = std::move(e);
  }

  QEL_TRY_ASSIGN(auto job, ready_row_into_job(*entry));
  const std::string queue = entry->queue;
  QEL_TRY(enqueue_jobs(db, {std::move(*entry)}, left));
  QEL_TRY(notify_queues(db, queue));
  return std::optional(std::move(job));
}

ModelResult<QueueStorage::RetriedJobs> QueueStorage::retry_jobs(db::Pool& pool,
                                                                const std::vector<std::int64_t>& job_ids) const {
  std::vector<std::int64_t> ids = job_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  RetriedJobs out;
  out.distinct_ids = ids.size();
  if (ids.empty()) return out;
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  for (const std::int64_t id : ids) {
    QEL_TRY_ASSIGN(auto job, retry_job(tx, id));
    if (job) out.jobs.push_back(std::move(*job));
  }
  QEL_TRY_DB(tx.commit());
  return out;
}

}  // namespace qel::queue_storage
