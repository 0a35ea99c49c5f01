/*
 * Completes, fails or extends a job attempt that an outside system names by callback id. Each
 * public function passes on_holder a canonical and a queue-storage form, and the router runs the
 * fitting one in a transaction. The canonical forms are single statements on qel.jobs_hot. In
 * queue storage, ending an attempt takes several steps, shared by completion and failure in
 * end_queued_attempt: delete the lease, close its receipt, then write the terminal row. Both
 * engines answer with the same errors when no attempt matches or several do.
 */
#include "admin/complete_external.h"

#include <fmt/format.h>

#include <stdexcept>

#include "admin/canonical_jobs.h"
#include "routing/routing.h"
#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"

namespace qel::admin {

namespace {

using queue_storage::QueueStorage;

ModelError callback_not_found(const db::Uuid& callback_id) {
  return ModelError::CallbackNotFound{db::PgType<db::Uuid>::encode(callback_id)};
}

// One callback id names one attempt. The canonical table's unique index
// allows no second; a substrate can hold one, and then nothing is changed.
ModelError several_attempts() { return ModelError::UniqueConflict{std::string(kCallbackIdOneAttempt)}; }

// An absent lease is bound as NULL, which makes the `$2::bigint IS NULL` test true and so switches
// the lease check off. With a lease of 4, only an attempt still running under lease 4 matches.
db::Params attempt_params(const db::Uuid& callback_id, std::optional<std::int64_t> run_lease) {
  return db::Params().add(callback_id).add(run_lease);
}

// The one job row a canonical callback statement returned.
ModelResult<JobRow> the_attempt(const db::QueryResult& result, const db::Uuid& callback_id) {
  // No row can mean an unknown id, an attempt that has ended or a lease that does not match; the
  // caller gets the same error for each.
  if (result.empty()) return Err{callback_not_found(callback_id)};
  if (result.rows() > 1) return Err{several_attempts()};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return job;
}

// Waiting and running jobs are always in qel.jobs_hot, so the canonical
// forms name it alone.
ModelResult<JobRow> complete_canonical(db::Executor& tx, const db::Uuid& callback_id,
                                       std::optional<std::int64_t> run_lease) {
  // Running is accepted besides waiting_external, so a callback that arrives before the job has
  // gone into waiting still completes it.
  static const std::string complete = change_canonical_jobs(
      "callback_id = $1 AND state IN ('waiting_external', 'running') AND ($2::bigint IS NULL OR run_lease = $2)",
      kCompleteValues, CanonicalTables::Hot);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(complete, attempt_params(callback_id, run_lease)));
  return the_attempt(result, callback_id);
}

ModelResult<JobRow> fail_canonical(db::Executor& tx, const db::Uuid& callback_id, const std::string& error) {
  // kFailValues already uses $2 for the error text, so the lease moves to $3 here. Changing the
  // numbering in one place breaks the other.
  static const std::string fail = change_canonical_jobs(
      "callback_id = $1 AND state IN ('waiting_external', 'running') AND ($3::bigint IS NULL OR run_lease = $3)",
      kFailValues, CanonicalTables::Hot);
  // The lease is always NULL, so a failure matches by callback id alone. The NULL is added with
  // its type, bigint.
  QEL_TRY_DB_ASSIGN(auto result, tx.query(fail, db::Params().add(callback_id).add(error).add_null(db::oid::kInt8)));
  return the_attempt(result, callback_id);
}

// The row stays in its table, so a plain UPDATE does instead of the delete and insert of the other
// forms. Only a waiting job matches; a running one gives callback_not_found.
ModelResult<JobRow> heartbeat_canonical(db::Executor& tx, const db::Uuid& callback_id, double seconds) {
  QEL_TRY_DB_ASSIGN(auto result,
                    tx.query("UPDATE qel.jobs_hot SET callback_timeout_at = now() + make_interval(secs => $2) "
                             "WHERE callback_id = $1 AND state = 'waiting_external' RETURNING *",
                             db::Params().add(callback_id).add(seconds)));
  return the_attempt(result, callback_id);
}

// Ends the queue-storage attempt whose callback id is `callback_id` with
// `outcome`: removes its lease, closes its receipt with `closure`, and writes
// its terminal row, whose payload `final_payload(folded payload, attempt,
// finalized_at)` gives.
template <class FinalPayload>
ModelResult<JobRow> end_queued_attempt(db::Executor& tx, const QueueStorage& storage, const db::Uuid& callback_id,
                                       std::optional<std::int64_t> run_lease, JobState outcome,
                                       std::string_view closure, FinalPayload final_payload) {
  // The deletion is both the test and the claim. Of two callbacks for one attempt, the second
  // waits on the row lock, then finds the lease gone and gets callback_not_found. The returned
  // columns are what DeletedLease::from_row is given to read, so the two must change together.
  QEL_TRY_DB_ASSIGN(
      auto deleted,
      tx.query(fmt::format("DELETE FROM {} WHERE callback_id = $1 AND state IN ('waiting_external', 'running') "
                           "AND ($2::bigint IS NULL OR run_lease = $2) RETURNING ready_slot, ready_generation, job_id, "
                           "queue, state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, "
                           "heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at",
                           storage.qualified("leases")),
               attempt_params(callback_id, run_lease)));
  if (deleted.empty()) return Err{callback_not_found(callback_id)};
  // Ending one of several attempts would delete the others' leases without
  // a row to show for them: refuse, and the caller's rollback restores
  // every lease.
  if (deleted.rows() > 1) return Err{several_attempts()};
  QEL_TRY_DB_ASSIGN(auto lease, queue_storage::DeletedLease::from_row(deleted.row(0)));
  // State and attempt are copied now because the lease is moved into finish_leases below, while
  // both are still needed after that.
  const JobState from_state = lease.state;
  const std::int16_t attempt = lease.attempt;
  // Names the attempt by job id and run lease together, so it must also come before the lease is
  // moved away.
  QEL_TRY(storage.close_receipt_claims(tx, {queue_storage::AttemptRef{lease.job_id, lease.run_lease}},
                                       closure));
  QEL_TRY_ASSIGN(auto finished, storage.finish_leases(tx, {std::move(lease)}));
  // One lease went in, so an empty answer is a broken invariant and not something the caller could
  // handle; hence an exception instead of an error value.
  if (finished.empty()) throw std::logic_error("deleted callback lease");
  queue_storage::FinishedLease done_lease = std::move(finished.front());
  // Joins the progress kept beside the payload into one document. It must happen before done_lease
  // is moved into the terminal entry.
  QEL_TRY_ASSIGN(auto folded, QueueStorage::reencode_payload(done_lease.payload, done_lease.progress));
  // Read once and used for both the payload and the terminal row, so an error entry's time agrees
  // with the job's finalized_at.
  const Timestamp finalized_at = now_utc();
  QEL_TRY_ASSIGN(auto payload, final_payload(std::move(folded), attempt, finalized_at));
  std::vector<queue_storage::DoneEntry> done{
      QueueStorage::lease_into_done(std::move(done_lease), outcome, finalized_at, std::move(payload))};
  // from_state is the state before the attempt ended, which the new entry no longer shows. The
  // insert has to precede the return, which moves the entry out.
  QEL_TRY(storage.insert_done_entries(tx, done, from_state));
  return QueueStorage::lease_row_into_job(std::move(done.front()));
}

ModelResult<JobRow> complete_queued(db::Executor& tx, const QueueStorage& storage, const db::Uuid& callback_id,
                                    std::optional<std::int64_t> run_lease) {
  // A completion adds nothing to the payload, so the folded document is stored as it is.
  return end_queued_attempt(tx, storage, callback_id, run_lease, JobState::Completed, "completed",
                            [](RawJson folded, std::int16_t, Timestamp) -> ModelResult<RawJson> { return folded; });
}

// The time of an error entry as the canonical form's now() renders in jsonb.
std::string error_entry_time(Timestamp t) {
  // Relies on format_rfc3339 ending its text in Z: 12:30:00Z becomes 12:30:00+00:00.
  auto text = format_rfc3339(t);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

ModelResult<JobRow> fail_queued(db::Executor& tx, const QueueStorage& storage, const db::Uuid& callback_id,
                                const std::string& error) {
  // Passes no run lease, as the canonical failure does, so whichever attempt holds the callback id
  // is ended.
  return end_queued_attempt(
      tx, storage, callback_id, std::nullopt, JobState::Failed, "failed",
      [&](RawJson folded, std::int16_t attempt, Timestamp at) -> ModelResult<RawJson> {
        // The payload is parsed so that the new entry can join the errors of earlier attempts,
        // which stay in front of it.
        QEL_TRY_ASSIGN(auto payload, queue_storage::QueueStoragePayload::from_json(folded));
        Json entry = Json::object();
        entry["error"] = error;
        // The number of the attempt being ended, as it stood in the deleted lease.
        entry["attempt"] = attempt;
        entry["at"] = error_entry_time(at);
        entry["terminal"] = true;
        payload.errors.push_back(RawJson::from(entry));
        return payload.to_json();
      });
}

ModelResult<JobRow> heartbeat_queued(db::Executor& tx, const QueueStorage& storage, const db::Uuid& callback_id,
                                     double seconds) {
  // The new timeout counts from the current time and replaces the old one; it is not added to it.
  // With 30 seconds at 12:00:00 the timeout becomes 12:00:30, even if the old one was later.
  QEL_TRY_DB_ASSIGN(auto moved, tx.query(fmt::format("UPDATE {} SET callback_timeout_at = clock_timestamp() + "
                                                     "make_interval(secs => $2) WHERE callback_id = $1 AND state = "
                                                     "'waiting_external' RETURNING job_id, run_lease",
                                                     storage.qualified("leases")),
                                         db::Params().add(callback_id).add(seconds)));
  if (moved.empty()) return Err{callback_not_found(callback_id)};
  // The update has already touched every match by now, so the error must lead to a rollback for
  // the timeouts to stay as they were.
  if (moved.rows() > 1) return Err{several_attempts()};
  QEL_TRY_DB_ASSIGN(auto job_id, moved.row(0).get<std::int64_t>(0));
  // The lease row is only part of a job, so the full row is read back in the same transaction,
  // where the new timeout is visible.
  QEL_TRY_ASSIGN(auto job, storage.find_job(tx, job_id));
  if (!job) return Err{callback_not_found(callback_id)};
  return std::move(*job);
}

// Routes a callback: the canonical form, the queue-storage form, or during
// a mixed transition the canonical form and, when the canonical tables hold
// no such attempt (its job was enqueued after the transition began), the
// queue-storage form.
template <class Canonical, class Queued>
ModelResult<JobRow> on_holder(db::Pool& pool, Canonical canonical, Queued queued) {
  return routing::on_engine(
      pool, [&](db::Transaction& tx) { return canonical(tx); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return queued(tx, storage); },
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<JobRow> {
        ModelResult<JobRow> job = canonical(tx);
        // Only callback_not_found leads on to queue storage; a success or any other error is
        // final. Matching no row is not an SQL error, so the transaction is still usable for the
        // second attempt.
        if (job || !job.error().as<ModelError::CallbackNotFound>()) return job;
        return queued(tx, storage);
      });
}

}  // namespace

// With `run_lease` given, a callback meant for an earlier attempt cannot complete a later one;
// without it, the callback id alone decides.
ModelResult<JobRow> complete_external(db::Pool& pool, const db::Uuid& callback_id,
                                      const std::optional<Json>& /*payload: accepted, never stored*/,
                                      std::optional<std::int64_t> run_lease) {
  return on_holder(
      pool, [&](db::Executor& tx) { return complete_canonical(tx, callback_id, run_lease); },
      [&](db::Executor& tx, const QueueStorage& storage) {
        return complete_queued(tx, storage, callback_id, run_lease);
      });
}

ModelResult<JobRow> fail_external(db::Pool& pool, const db::Uuid& callback_id, const std::string& error) {
  return on_holder(
      pool, [&](db::Executor& tx) { return fail_canonical(tx, callback_id, error); },
      [&](db::Executor& tx, const QueueStorage& storage) { return fail_queued(tx, storage, callback_id, error); });
}

// Keeps a waiting attempt alive by moving its timeout to `timeout_seconds` from now. The job's
// state and run lease do not change, so it can be repeated until the attempt is completed or
// failed.
ModelResult<JobRow> heartbeat_external(db::Pool& pool, const db::Uuid& callback_id, double timeout_seconds) {
  return on_holder(
      pool, [&](db::Executor& tx) { return heartbeat_canonical(tx, callback_id, timeout_seconds); },
      [&](db::Executor& tx, const QueueStorage& storage) {
        return heartbeat_queued(tx, storage, callback_id, timeout_seconds);
      });
}

}  // namespace qel::admin
