/*
 * Carries out an operator's retry, cancel and discard of jobs on whichever engine holds them. Each
 * public function hands routing up to three forms of its action: one for the canonical tables, one
 * for queue storage and one for a mixed transition. Every form works on the transaction it is
 * given, so its statements take effect together. In the mixed form a single action first asks
 * which engine holds the id, while a bulk action runs on both engines and adds up the outcomes.
 * The view variants keep one session for the change and for the read that follows its commit.
 */
#include "admin/job_actions.h"

#include <fmt/format.h>

#include <iterator>
#include <set>
#include <type_traits>

#include "admin/internal/bulk_engine.h"
#include "admin/canonical_jobs.h"
#include "admin/internal/current_jobs.h"
#include "admin/job_reads.h"
#include "routing/routing.h"
#include "db/transaction.h"
#include "queue_storage/dlq_row.h"
#include "pooled_session.h"
#include "queue_storage/internal/queue_storage.h"

namespace qel::admin {

using routing::on_engine;
namespace {

using queue_storage::QueueStorage;

// ---- retry one job ----

ModelResult<JobRow> retry_canonical(db::Executor& tx, std::int64_t id) {
  // Built once, since the id is a bound parameter and the text never varies. The state test sits
  // in the changing statement itself, so no separate read can go stale before the change.
  static const std::string retry = change_canonical_jobs(
      "id = $1 AND state IN ('failed', 'cancelled', 'waiting_external')", kRetryValues, CanonicalTables::Hot);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(retry, db::Params().add(id)));
  // No row means either an unknown id or a job in a state outside the list; the statement does not
  // tell the two apart.
  if (result.empty()) return Err{ModelError::JobNotFound{id}};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return job;
}

// The storage reports a job it cannot retry as an empty optional, not as an error. It is turned
// into JobNotFound here so that both engines answer alike.
ModelResult<JobRow> retry_queued(db::Executor& tx, const QueueStorage& storage, std::int64_t id) {
  QEL_TRY_ASSIGN(auto job, storage.retry_job(tx, id));
  if (!job) return Err{ModelError::JobNotFound{id}};
  return std::move(*job);
}

// ---- cancel one job ----

ModelResult<JobRow> cancel_canonical(db::Executor& tx, std::int64_t id) {
  // Goes through the bulk form with a single id, so one cancel takes the same row locks and queues
  // the same notifications as many.
  QEL_TRY_ASSIGN(auto jobs, cancel_canonical_jobs(tx, {id}));
  if (jobs.empty()) return Err{ModelError::JobNotFound{id}};
  return std::move(jobs.front());
}

// Cancels inside the caller's transaction but only collects the claim cursor move in `advances`.
// The cursor must not pass the row before the cancel has committed, so cancel_on_engine applies
// the list afterwards.
ModelResult<JobRow> cancel_queued(db::Executor& tx, const QueueStorage& storage, std::int64_t id,
                                  std::vector<queue_storage::ClaimCursorAdvance>& advances) {
  QEL_TRY_ASSIGN(auto cancelled, storage.cancel_job(tx, id));
  if (!cancelled) return Err{ModelError::JobNotFound{id}};
  // Not every cancel has a cursor to move; without one the list stays as it was.
  if (cancelled->advance) advances.push_back(*cancelled->advance);
  return std::move(cancelled->job);
}

// ---- failed jobs in bulk ----

// `column` is "kind" or "queue", never outside text.
ModelResult<RetryFailedOutcome> retry_failed_canonical(db::Executor& tx, std::string_view column,
                                                       const std::string& value) {
  // The callback columns are cleared as the single retry clears them.
  QEL_TRY_DB_ASSIGN(auto result,
                    tx.query(change_canonical_jobs(fmt::format("{} = $1 AND state = 'failed'", column), kRetryValues,
                                                   CanonicalTables::Hot),
                             db::Params().add(value)));
  // A single statement both finds and changes the jobs, so matched equals retried here, unlike in
  // the queue-storage form.
  RetryFailedOutcome out;
  QEL_TRY_ASSIGN(out.retried, read_job_rows(result));
  out.matched = out.retried.size();
  return out;
}

// Works in two steps, first collecting the ids of failed jobs and then retrying them through the
// bulk form. A job that changes between the steps is counted as matched but is missing from
// retried: with 5 ids found and 4 retried, matched is 5.
ModelResult<RetryFailedOutcome> retry_failed_queued(db::Executor& tx, const QueueStorage& storage,
                                                    std::string_view column, const std::string& value) {
  // DISTINCT because a job may have more than one failed row, and it must be counted once in
  // matched. `column` is formatted into the text since an identifier cannot be a bound parameter;
  // the value is bound.
  QEL_TRY_DB_ASSIGN(auto candidates,
                    tx.query(fmt::format("SELECT DISTINCT job_id FROM {} WHERE {} = $1 AND state = 'failed' "
                                           "ORDER BY job_id ASC",
                                           storage.qualified("done_entries"), column),
                               db::Params().add(value)));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < candidates.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto id, candidates.row(i).get<std::int64_t>(0));
    ids.push_back(id);
  }
  QEL_TRY_ASSIGN(auto retried, retry_queued_jobs(tx, storage, ids));
  RetryFailedOutcome out;
  out.retried = std::move(retried);
  out.matched = ids.size();
  return out;
}

// Failed rows already pruned cannot be retried; this count lets the caller report them beside the
// retried ones.
ModelResult<std::uint64_t> pruned_failed_count(db::Executor& tx, const QueueStorage& storage,
                                                const std::string& queue) {
  // The rollups are kept under the stripe names of the queue, so all of them are summed. COALESCE
  // turns the null sum of no rows into 0, and the cast is needed because sum over bigint yields
  // numeric.
  QEL_TRY_DB_ASSIGN(auto pruned, tx.query(fmt::format("SELECT COALESCE(sum(pruned_failed_count), 0)::bigint FROM {} "
                                                        "WHERE queue = ANY($1)",
                                                        storage.qualified("queue_terminal_rollups")),
                                            db::Params().add(storage.stripe_names(queue))));
  QEL_TRY_DB_ASSIGN(auto row, pruned.first());
  QEL_TRY_DB_ASSIGN(auto count, row.get<std::int64_t>(0));
  // A negative sum is clamped to 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// A plain delete on the caller's transaction; the result is the number of rows removed.
ModelResult<std::uint64_t> discard_canonical(db::Executor& tx, const std::string& kind) {
  // Failed jobs are never in qel.scheduled_jobs.
  QEL_TRY_DB_ASSIGN(auto n, tx.execute("DELETE FROM qel.jobs_hot WHERE kind = $1 AND state = 'failed'",
                                         db::Params().add(kind)));
  return n;
}

// Deletes the kind's failed terminal rows and all its dead-letter rows, then settles what those
// rows leave behind: their claims, the terminal counts and the unique claims. The bookkeeping
// works from the deleted rows' contents, so both deletes return full rows. All of it must stay in
// one transaction, or claims and counts would disagree with the tables.
ModelResult<std::uint64_t> discard_queued(db::Executor& tx, const QueueStorage& storage, const std::string& kind) {
  // The deleted rows pass through select_terminal_rows so that they come back in the shape
  // DoneEntry::from_row reads.
  QEL_TRY_DB_ASSIGN(auto done_result,
                    tx.query(fmt::format("WITH deleted AS (DELETE FROM {} WHERE kind = $1 AND state = 'failed' "
                                         "RETURNING *) {}",
                                         storage.qualified("done_entries"), storage.select_terminal_rows("deleted")),
                             db::Params().add(kind)));
  std::vector<queue_storage::DoneEntry> done;
  for (int i = 0; i < done_result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, queue_storage::DoneEntry::from_row(done_result.row(i)));
    done.push_back(std::move(row));
  }
  // There is no state filter here: every dead-letter row of the kind goes. The doubled braces are
  // the format escape for an empty JSON object, which stands in for a null payload.
  QEL_TRY_DB_ASSIGN(auto dlq_result,
                    tx.query(fmt::format("DELETE FROM {} WHERE kind = $1 RETURNING job_id, kind, queue, args, state, "
                                         "priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
                                         "finalized_at, created_at, unique_key, unique_states, "
                                         "COALESCE(payload, '{{}}'::jsonb) AS payload, dlq_reason, dlq_at, "
                                         "original_run_lease",
                                         storage.qualified("dlq_entries")),
                             db::Params().add(kind)));
  std::vector<dlq::DlqRow> dead;
  for (int i = 0; i < dlq_result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, dlq::DlqRow::from_row(dlq_result.row(i)));
    dead.push_back(std::move(row));
  }
  QEL_TRY(storage.close_removed_terminal_claims(tx, done));
  // The deleted dead-letter rows' receipts stay closed, as the dead-letter
  // purge keeps them.
  std::vector<queue_storage::AttemptRef> dead_attempts;
  for (const auto& row : dead) dead_attempts.emplace_back(row.job_id, row.run_lease);
  QEL_TRY(storage.close_removed_attempt_claims(tx, dead_attempts));
  // Only the rows from done_entries enter this count correction; the dead-letter rows are not part
  // of it.
  QEL_TRY(storage.record_removed_terminal_rows(tx, QueueStorage::terminal_delta_keys(done)));

  // A job whose stale failed row went, but which waits or runs again from
  // another row, keeps the unique claim of its live attempt.
  std::vector<std::int64_t> removed_ids;
  for (const auto& row : done) removed_ids.push_back(row.job_id);
  for (const auto& row : dead) removed_ids.push_back(row.job_id);
  // Jobs that still have a live trace. The query runs after both deletes in the same transaction,
  // so the rows just removed cannot make a job look alive.
  std::set<std::int64_t> live;
  // With nothing deleted there is no id to look up, and the query is skipped.
  if (!removed_ids.empty()) {
    QEL_TRY_DB_ASSIGN(auto live_result,
                      tx.query(current_jobs_prelude(storage) +
                                   "\nSELECT DISTINCT job_id FROM current_jobs WHERE job_id = ANY($1) AND state IN "
                                   "('scheduled', 'available', 'running', 'retryable', 'waiting_external')",
                               db::Params().add(removed_ids)));
    for (int i = 0; i < live_result.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto id, live_result.row(i).get<std::int64_t>(0));
      live.insert(id);
    }
  }
  // Brings the unique claim in line with the removed row's state, unless the job lives on.
  // Skipping live jobs matters: releasing their claim would let a duplicate be enqueued beside
  // them.
  auto release = [&](std::int64_t job_id, const std::optional<db::Bytes>& key,
                     const std::optional<std::string>& states, JobState state) -> ModelResult<void> {
    if (live.contains(job_id)) return {};
    return storage.sync_unique_claim(tx, job_id, key, states, state, std::nullopt);
  };
  for (const auto& row : done) QEL_TRY(release(row.job_id, row.unique_key, row.unique_states, row.state));
  for (const auto& row : dead) QEL_TRY(release(row.job_id, row.unique_key, row.unique_states, row.state));
  // Counts deleted rows, not distinct jobs: a job with two failed rows adds 2.
  return static_cast<std::uint64_t>(done.size() + dead.size());
}

// ---- during a mixed transition ----

// A single action on the engine that holds the job.
template <class Canonical, class Queued>
auto on_holder(db::Executor& tx, std::int64_t id, Canonical&& canonical, Queued&& queued)
    -> std::invoke_result_t<Canonical> {
  // Asked on the action's own transaction, just before the chosen form runs. An id that neither
  // engine holds falls to the queue-storage form, which then answers JobNotFound.
  QEL_TRY_ASSIGN(const auto held, canonical_ids(tx, {id}));
  return held.empty() ? queued() : canonical();
}

// Both engines' failed jobs: each engine's outcome, the canonical first;
// only the substrate prunes failed rows.
ModelResult<RetryFailedOutcome> both_engines(RetryFailedOutcome canonical, ModelResult<RetryFailedOutcome> queued) {
  // An error from the substrate is passed on in place of the canonical outcome, so a half-done
  // retry is not reported as a success.
  if (!queued) return queued;
  RetryFailedOutcome out = std::move(canonical);
  out.retried.insert(out.retried.end(), std::make_move_iterator(queued->retried.begin()),
                     std::make_move_iterator(queued->retried.end()));
  // For example, 3 canonical jobs matched and retried plus 5 queued ones matched with 4 retried
  // give matched 8 and 7 retried jobs.
  out.matched += queued->matched;
  out.pruned_failed_count = queued->pruned_failed_count;
  return out;
}

// The single actions on `where`: the pool (a session of their own) or a
// session the caller keeps for what it reads after the commit.
template <class Where>
ModelResult<JobRow> retry_at(Where& where, std::int64_t id) {
  // `where` selects the on_engine overload, so the same three forms serve both a pool and a kept
  // session.
  return on_engine(
      where, [&](db::Transaction& tx) { return retry_canonical(tx, id); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return retry_queued(tx, storage, id); },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return on_holder(
            tx, id, [&] { return retry_canonical(tx, id); }, [&] { return retry_queued(tx, storage, id); });
      });
}

template <class Where>
ModelResult<JobRow> cancel_at(Where& where, std::int64_t id) {
  // Shared by the queue-storage and mixed forms. `advances` belongs to cancel_on_engine, which
  // outlives the transaction; if the job turns out to be canonical, the list stays empty.
  auto queued = [&](db::Transaction& tx, const QueueStorage& storage,
                    std::vector<queue_storage::ClaimCursorAdvance>& advances) {
    return cancel_queued(tx, storage, id, advances);
  };
  return cancel_on_engine(
      where, [&](db::Transaction& tx) { return cancel_canonical(tx, id); }, queued,
      [&](db::Transaction& tx, const QueueStorage& storage, std::vector<queue_storage::ClaimCursorAdvance>& advances) {
        return on_holder(
            tx, id, [&] { return cancel_canonical(tx, id); }, [&] { return queued(tx, storage, advances); });
      });
}

// `act(session)` and the changed job's view, on one borrowed session.
template <class Act>
ModelResult<JobDetail> with_view(db::Pool& pool, Act&& act) {
  // `act` has finished its transaction when it returns, so the view is read from committed data on
  // the same session, without borrowing a second one. If `act` fails, its error is returned and no
  // view is read.
  return on_borrowed_session(pool, [&](db::PooledConnection& session) -> ModelResult<JobDetail> {
    QEL_TRY_ASSIGN(auto job, act(session));
    // One job goes in, so the first view is the one for it.
    return std::move(views_after_change(*session, {job}).front());
  });
}

}  // namespace

ModelResult<JobRow> retry_job(db::Pool& pool, std::int64_t id) { return retry_at(pool, id); }

ModelResult<JobRow> cancel_job(db::Pool& pool, std::int64_t id) { return cancel_at(pool, id); }

ModelResult<JobDetail> retry_job_view(db::Pool& pool, std::int64_t id) {
  return with_view(pool, [id](db::PooledConnection& session) { return retry_at(session, id); });
}

ModelResult<JobDetail> cancel_job_view(db::Pool& pool, std::int64_t id) {
  return with_view(pool, [id](db::PooledConnection& session) { return cancel_at(session, id); });
}

// Leaves pruned_failed_count unset on both engines; only the retry by queue reads it.
ModelResult<RetryFailedOutcome> retry_failed_by_kind(db::Pool& pool, const std::string& kind) {
  auto queued = [&](db::Transaction& tx, const QueueStorage& storage) {
    return retry_failed_queued(tx, storage, "kind", kind);
  };
  return on_engine(
      pool, [&](db::Transaction& tx) { return retry_failed_canonical(tx, "kind", kind); }, queued,
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<RetryFailedOutcome> {
        // The canonical part runs first, and its failure returns before the substrate is touched.
        QEL_TRY_ASSIGN(auto canonical, retry_failed_canonical(tx, "kind", kind));
        return both_engines(std::move(canonical), queued(tx, storage));
      });
}

ModelResult<RetryFailedOutcome> retry_failed_by_queue(db::Pool& pool, const std::string& queue) {
  auto queued = [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<RetryFailedOutcome> {
    QEL_TRY_ASSIGN(auto out, retry_failed_queued(tx, storage, "queue", queue));
    // Read on the same transaction as the retry, and only once the retry has succeeded.
    QEL_TRY_ASSIGN(out.pruned_failed_count, pruned_failed_count(tx, storage, queue));
    return out;
  };
  return on_engine(
      pool, [&](db::Transaction& tx) { return retry_failed_canonical(tx, "queue", queue); }, queued,
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<RetryFailedOutcome> {
        QEL_TRY_ASSIGN(auto canonical, retry_failed_canonical(tx, "queue", queue));
        return both_engines(std::move(canonical), queued(tx, storage));
      });
}

// In the mixed form the result is the sum of both deletes, for example 2 canonical rows and 3
// substrate rows give 5. An error in either one is returned instead of a partial count.
ModelResult<std::uint64_t> discard_failed(db::Pool& pool, const std::string& kind) {
  return on_engine(
      pool, [&](db::Transaction& tx) { return discard_canonical(tx, kind); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return discard_queued(tx, storage, kind); },
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::uint64_t> {
        QEL_TRY_ASSIGN(const auto canonical, discard_canonical(tx, kind));
        QEL_TRY_ASSIGN(const auto queued, discard_queued(tx, storage, kind));
        return canonical + queued;
      });
}

}  // namespace qel::admin
