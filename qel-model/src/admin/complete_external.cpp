#include "admin/complete_external.h"

#include <fmt/format.h>

#include <stdexcept>

#include "admin/canonical_jobs.h"
#include "routing/routing.h"
#include "db/transaction.h"
#include "queue_storage/queue_storage.h"

namespace qel::admin {

using routing::on_engine;
namespace {

using queue_storage::QueueStorage;

ModelError callback_not_found(const db::Uuid& callback_id) {
  return ModelError::CallbackNotFound{db::PgType<db::Uuid>::encode(callback_id)};
}

db::Params attempt_params(const db::Uuid& callback_id, std::optional<std::int64_t> run_lease) {
  return db::Params().add(callback_id).add(run_lease);
}

ModelResult<JobRow> complete_canonical(db::Executor& tx, const db::Uuid& callback_id,
                                       std::optional<std::int64_t> run_lease) {
  // Waiting and running jobs are always in qel.jobs_hot.
  static const std::string complete = change_canonical_jobs(
      "callback_id = $1 AND state IN ('waiting_external', 'running') AND ($2::bigint IS NULL OR run_lease = $2)",
      kCompleteValues, CanonicalTables::Hot);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(complete, attempt_params(callback_id, run_lease)));
  if (result.empty()) return Err{callback_not_found(callback_id)};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return job;
}

ModelResult<JobRow> complete_queued(db::Executor& tx, const QueueStorage& storage, const db::Uuid& callback_id,
                                    std::optional<std::int64_t> run_lease) {
  QEL_TRY_DB_ASSIGN(
      auto deleted,
      tx.query(fmt::format("DELETE FROM {} WHERE callback_id = $1 AND state IN ('waiting_external', 'running') "
                           "AND ($2::bigint IS NULL OR run_lease = $2) RETURNING ready_slot, ready_generation, job_id, "
                           "queue, state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, "
                           "heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at",
                           storage.qualified("leases")),
               attempt_params(callback_id, run_lease)));
  if (deleted.empty()) return Err{callback_not_found(callback_id)};
  // Completing one of several attempts would delete the others' leases
  // without a row to show for them: refuse, and the caller's rollback
  // restores every lease.
  if (deleted.rows() > 1) return Err{ModelError::UniqueConflict{std::string(kCallbackIdOneAttempt)}};
  QEL_TRY_DB_ASSIGN(auto lease, queue_storage::DeletedLease::from_row(deleted.row(0)));
  const JobState from_state = lease.state;
  QEL_TRY(storage.close_receipt_claims(tx, {queue_storage::AttemptRef{lease.job_id, lease.run_lease}}, "completed"));
  QEL_TRY_ASSIGN(auto finished, storage.finish_leases(tx, {std::move(lease)}));
  if (finished.empty()) throw std::logic_error("deleted callback lease");
  queue_storage::FinishedLease done_lease = std::move(finished.front());
  QEL_TRY_ASSIGN(auto payload, QueueStorage::reencode_payload(done_lease.payload, done_lease.progress));
  std::vector<queue_storage::DoneEntry> done{
      QueueStorage::lease_into_done(std::move(done_lease), JobState::Completed, now_utc(), std::move(payload))};
  QEL_TRY(storage.insert_done_entries(tx, done, from_state));
  return QueueStorage::lease_row_into_job(std::move(done.front()));
}

}  // namespace

ModelResult<JobRow> complete_external(db::Pool& pool, const db::Uuid& callback_id,
                                      const std::optional<Json>& /*payload: accepted, never stored*/,
                                      std::optional<std::int64_t> run_lease) {
  return on_engine(
      pool, [&](db::Transaction& tx) { return complete_canonical(tx, callback_id, run_lease); },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return complete_queued(tx, storage, callback_id, run_lease);
      },
      // The attempt of a job enqueued before the transition is in the
      // canonical tables; any other, in the substrate.
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<JobRow> {
        auto canonical = complete_canonical(tx, callback_id, run_lease);
        if (canonical || !canonical.error().as<ModelError::CallbackNotFound>()) {
          return canonical;
        }
        return complete_queued(tx, storage, callback_id, run_lease);
      });
}

}  // namespace qel::admin
