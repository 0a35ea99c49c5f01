// Retrying jobs: a job waiting for a callback, or one that ended failed or
// cancelled, goes back into its queue as a fresh ready job of the same id.
// Every id of a call is handled by the same few statements, each over the
// whole set, and each given the ids as one array (kIdsAtOnce): planning a
// statement that weighs thousands of ids one by one cost more than running it.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/internal/record_reader.h"

namespace qel::queue_storage {

ModelResult<std::vector<JobRow>> QueueStorage::retry_set(db::Executor& db,
                                                         const std::vector<std::int64_t>& job_ids) const {
  // The jobs to put back, by the state they leave.
  std::map<JobState, std::vector<NewReadyEntry>> entries;
  std::vector<std::int64_t> open_ids = job_ids;

  // 1. Jobs waiting for a callback.
  QEL_TRY_DB_ASSIGN(
      auto lease_result,
      db.query_prepared(fmt::format("DELETE FROM {} WHERE job_id = {} AND state = 'waiting_external' "
                                    "RETURNING ready_slot, ready_generation, job_id, queue, state, priority, attempt, "
                                    "run_lease, max_attempts, lane_seq, enqueue_shard, heartbeat_at, deadline_at, "
                                    "attempted_at, callback_id, callback_timeout_at",
                                    qualified("leases"), kIdsAtOnce),
                        db::Params().add(open_ids)));
  if (!lease_result.empty()) {
    QEL_TRY_DB_ASSIGN(auto leases, read_rows<DeletedLease>(lease_result));
    std::map<std::int64_t, std::size_t> first;
    for (std::size_t i = 0; i < leases.size(); ++i) first.emplace(leases[i].job_id, i);
    QEL_TRY_ASSIGN(auto finished, finish_leases(db, std::move(leases)));
    for (const auto& [job_id, i] : first) {
      if (i >= finished.size()) throw std::logic_error("deleted waiting lease");
      FinishedLease& lease = finished[i];
      QEL_TRY_ASSIGN(auto payload, reencode_payload(lease.payload, lease.progress));
      const JobState left = lease.lease.state;
      NewReadyEntry entry = finished_lease_into_ready(std::move(lease), now_utc(), std::move(payload));
      entry.attempt = 0;
      entry.attempted_at.reset();
      entries[left].push_back(std::move(entry));
    }
    std::erase_if(open_ids, [&](std::int64_t id) { return first.contains(id); });
  }

  // 2. The newest failed or cancelled terminal row of each other job. The
  // delete removes exactly the rows the subquery locked, by their keys: two
  // rows of one job finalized at the same instant must not both go while
  // one is counted.
  if (!open_ids.empty()) {
    QEL_TRY_DB_ASSIGN(
        auto done_result,
        db.query_prepared(
            fmt::format("WITH candidates AS (SELECT ready_slot, queue, priority, enqueue_shard, lane_seq, job_id, "
                        "finalized_at FROM {done} WHERE job_id = {ids} AND state IN ('failed', "
                        "'cancelled') FOR UPDATE SKIP LOCKED), "
                        "picked AS (SELECT DISTINCT ON (job_id) * FROM candidates ORDER BY job_id, finalized_at DESC), "
                        "deleted AS (DELETE FROM {done} AS done USING picked WHERE done.ready_slot = "
                        "picked.ready_slot AND done.queue = picked.queue AND done.priority = picked.priority "
                        "AND done.enqueue_shard = picked.enqueue_shard AND done.lane_seq = picked.lane_seq "
                        "RETURNING done.*) {select}",
                        fmt::arg("done", qualified("done_entries")), fmt::arg("ids", kIdsAtOnce),
                        fmt::arg("select", select_terminal_rows("deleted"))),
            db::Params().add(open_ids)));
    if (!done_result.empty()) {
      QEL_TRY_DB_ASSIGN(auto removed, read_rows<DoneEntry>(done_result));
      QEL_TRY(close_removed_terminal_claims(db, removed));
      QEL_TRY(record_removed_terminal_rows(db, terminal_delta_keys(removed)));
      for (DoneEntry& row : removed) {
        const JobState left = row.state;
        // Back as a fresh job: no attempt made yet.
        NewReadyEntry e{std::move(row)};
        start_over(e, now_utc());
        entries[left].push_back(std::move(e));
      }
    }
  }

  std::vector<JobRow> jobs;
  std::vector<std::string> queues;
  for (auto& [left, group] : entries) {
    for (const NewReadyEntry& e : group) {
      QEL_TRY_ASSIGN(auto job, ready_row_into_job(e));
      jobs.push_back(std::move(job));
      queues.push_back(e.queue);
    }
    QEL_TRY(enqueue_jobs(db, std::move(group), left));
  }
  QEL_TRY(notify_queue_list(db, queues));
  std::sort(jobs.begin(), jobs.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
  return jobs;
}

ModelResult<std::optional<JobRow>> QueueStorage::retry_job(db::Executor& db, std::int64_t job_id) const {
  QEL_TRY_ASSIGN(auto jobs, retry_set(db, {job_id}));
  if (jobs.empty()) return std::optional<JobRow>{};
  return std::optional(std::move(jobs.front()));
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
  QEL_TRY_ASSIGN(out.jobs, retry_set(tx, ids));
  QEL_TRY_DB(tx.commit());
  return out;
}

}  // namespace qel::queue_storage
