/*
 * Retries and cancels lists of jobs by id in whichever engine holds them. The pool forms borrow a
 * session and call the session forms, which hand the router one callback for the canonical tables,
 * one for queue storage and one for a mixed transition. The mixed callback splits the ids by
 * holder, runs both engines' changes in one transaction and merges the rows. Cancels in queue
 * storage also collect claim cursor advances, which advance_after_commit applies separately. The
 * view forms run the change first and then read the views on the same session.
 */
#include "admin/bulk_job_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "admin/canonical_jobs.h"
#include "admin/internal/bulk_engine.h"
#include "admin/descriptors.h"
#include "admin/job_reads.h"
#include "routing/routing.h"
#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "pooled_session.h"
#include "util/log.h"

namespace qel::admin {

using routing::on_engine;
namespace {

using queue_storage::QueueStorage;

// The state of each job among `ids` that has a base row, read under a row
// lock on that row, in id order so that two bulk cancels cannot deadlock.
// A lock taken through the view qel.jobs locks nothing, and a worker that
// claims one of these jobs meanwhile must wait for this transaction, so
// that the notification is decided on what the worker will find.
ModelResult<std::map<std::int64_t, JobState>> lock_base_rows(db::Executor& tx, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, JobState> states;
  // The tables are visited in a fixed order as well. Id order inside each table would not by
  // itself give two cancels a common lock order across both.
  for (const char* table : {"qel.jobs_hot", "qel.scheduled_jobs"}) {
    QEL_TRY_DB_ASSIGN(auto result,
                      tx.query(fmt::format("SELECT id, state FROM {} WHERE id = ANY($1) ORDER BY id FOR UPDATE", table),
                               db::Params().add(ids)));
    for (int i = 0; i < result.rows(); ++i) {
      const auto row = result.row(i);
      QEL_TRY_DB_ASSIGN(auto id, row.get<std::int64_t>("id"));
      QEL_TRY_DB_ASSIGN(auto state, read_state_column(row));
      // An id without a base row gets no entry, and the callers rely on that to tell held jobs
      // from unknown ones.
      states.emplace(id, state);
    }
  }
  return states;
}

// A job in any other state, such as running or completed, does not match the condition and is
// simply missing from the answer. No worker is notified here.
ModelResult<std::vector<JobRow>> retry_canonical_jobs(db::Executor& tx, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<JobRow>{};
  // The text depends on constants alone, so it is built once, on the first call. Hot is enough
  // because none of the three states belongs to qel.scheduled_jobs.
  static const std::string retry = change_canonical_jobs(
      "id = ANY($1) AND state IN ('failed', 'cancelled', 'waiting_external')", kRetryValues, CanonicalTables::Hot);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(retry, db::Params().add(ids)));
  return read_job_rows(result);
}

// The jobs of both engines in the order of their first mention in `ids`.
std::vector<JobRow> in_order_of(const std::vector<std::int64_t>& ids, std::vector<JobRow> canonical,
                                std::vector<JobRow> queued) {
  std::map<std::int64_t, JobRow> by_id;
  for (auto* part : {&canonical, &queued}) {
    // The canonical rows go in first and emplace keeps an existing entry, so if both engines
    // returned the same id the canonical row would win.
    for (auto& job : *part) by_id.emplace(job.id, std::move(job));
  }
  std::vector<JobRow> jobs;
  jobs.reserve(by_id.size());
  for (const std::int64_t id : ids) {
    // Each row is moved out and its entry erased, so a repeated id finds nothing the second time
    // instead of pushing an emptied row. With ids 7, 3, 7 and rows for 3 and 7, the result is 7,
    // 3. An id without a row is skipped.
    if (auto it = by_id.find(id); it != by_id.end()) {
      jobs.push_back(std::move(it->second));
      by_id.erase(it);
    }
  }
  return jobs;
}

}  // namespace

// Whatever the canonical tables do not hold counts as queued, including an id that matches no job
// at all. Order and repeats survive: ids 5, 2, 5 with only 2 held give canonical 2 and queued 5,
// 5.
ModelResult<IdsByEngine> split_by_engine(db::Executor& tx, const std::vector<std::int64_t>& ids) {
  QEL_TRY_ASSIGN(const auto held, canonical_ids(tx, ids));
  IdsByEngine split;
  for (const std::int64_t id : ids) (held.contains(id) ? split.canonical : split.queued).push_back(id);
  return split;
}

// Works in three steps that must stay in this order within one transaction: lock the rows and note
// their states, cancel them, then notify the workers of those that were running or waiting. The
// cancel returns rows already marked cancelled, so the earlier state can only come from the first
// step.
ModelResult<std::vector<JobRow>> cancel_canonical_jobs(db::Executor& tx, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<JobRow>{};
  QEL_TRY_ASSIGN(const auto before, lock_base_rows(tx, ids));
  if (before.empty()) return std::vector<JobRow>{};
  std::vector<std::int64_t> locked;
  // Only ids that were found and locked go on to the cancel, so each job it returns has an entry
  // in `before`.
  for (const auto& [id, state] : before) locked.push_back(id);
  // Both tables are searched, since scheduled and retryable jobs can be cancelled too. A job that
  // has already ended is left as it is and not returned.
  static const std::string cancel = change_canonical_jobs(
      "id = ANY($1) AND state NOT IN ('completed', 'failed', 'cancelled')", kCancelValues, CanonicalTables::Both);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(cancel, db::Params().add(locked)));
  QEL_TRY_ASSIGN(auto jobs, read_job_rows(result));
  std::vector<std::int64_t> told_ids;
  std::vector<std::int64_t> told_leases;
  for (const auto& job : jobs) {
    // No check against end() is needed, because the statement was given just the keys of this map.
    const auto it = before.find(job.id);
    if (it->second == JobState::Running || it->second == JobState::WaitingExternal) {
      told_ids.push_back(job.id);
      // kCancelValues leaves run_lease alone, so the returned row still carries the lease of the
      // attempt being cancelled.
      told_leases.push_back(job.run_lease);
    }
  }
  if (!told_ids.empty()) {
    // One statement sends every notification. unnest pairs the two arrays by position, so they
    // must be filled together; job 12 with lease 3 gives {"job_id":12,"run_lease":3}. PostgreSQL
    // delivers the messages at commit, so a rollback tells no worker anything.
    QEL_TRY_DB(tx.query("SELECT pg_notify('qel:cancel', format('{\"job_id\":%s,\"run_lease\":%s}', job_id, run_lease)) "
                        "FROM unnest($1::bigint[], $2::bigint[]) AS told(job_id, run_lease)",
                        db::Params().add(told_ids).add(told_leases)));
  }
  return jobs;
}

// Rows come back in the order cancel_set gives them. Advances are appended to the caller's list,
// which is not cleared first, and `waiting_only` is passed through unchanged.
ModelResult<std::vector<JobRow>> cancel_queued_jobs(db::Executor& tx, const QueueStorage& storage,
                                                    const std::vector<std::int64_t>& ids,
                                                    std::vector<queue_storage::ClaimCursorAdvance>& advances,
                                                    bool waiting_only) {
  // An id given twice is one request: the caller's order, first mention.
  std::vector<std::int64_t> distinct;
  std::set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    // insert() reports whether the id was new, so 8, 2, 8 becomes 8, 2.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::vector<JobRow> jobs;
  if (distinct.empty()) return jobs;
  // Every id in the same few statements: one cancel per id would cost
  // about sixteen round trips each and hold the lanes' claim gates longer.
  QEL_TRY_ASSIGN(auto cancelled, storage.cancel_set(tx, distinct, waiting_only));
  jobs.reserve(cancelled.size());
  for (auto& c : cancelled) {
    jobs.push_back(std::move(c.job));
    // Not every cancelled job brings an advance; those without one add only their row.
    if (c.advance) advances.push_back(std::move(*c.advance));
  }
  return jobs;
}

ModelResult<std::vector<JobRow>> retry_queued_jobs(db::Executor& tx, const QueueStorage& storage,
                                                   const std::vector<std::int64_t>& ids) {
  // The set both drops repeats and sorts, so 9, 4, 9 reaches retry_set as 4, 9.
  const std::set<std::int64_t> ascending(ids.begin(), ids.end());
  if (ascending.empty()) return std::vector<JobRow>{};
  return storage.retry_set(tx, std::vector<std::int64_t>(ascending.begin(), ascending.end()));
}

// Takes a plain session and the schema's name, not the transaction's storage object. It returns
// nothing, so a caller does not learn here whether the cursors moved.
void advance_after_commit(db::Connection& session, const std::string& schema,
                          const std::vector<queue_storage::ClaimCursorAdvance>& advances) {
  if (advances.empty()) return;
  // The schema was a safe identifier when the transaction decided on it.
  if (auto storage = QueueStorage::for_schema(schema)) storage->advance_claim_cursors(session, advances);
}

ModelResult<std::vector<JobRow>> bulk_retry_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids) {
  // Tested before borrowing, so an empty list never waits for a pooled session.
  if (ids.empty()) return std::vector<JobRow>{};
  // The argument is a session, so this call picks the other overload and does not recurse.
  return on_borrowed_session(pool, [&](db::PooledConnection& session) { return bulk_retry_jobs(session, ids); });
}

ModelResult<std::vector<JobRow>> bulk_cancel_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<JobRow>{};
  return on_borrowed_session(pool, [&](db::PooledConnection& session) { return bulk_cancel_jobs(session, ids); });
}

// The three callbacks are, in order, the canonical engine, queue storage and the mixed transition.
// The router supplies the transaction to each, and the storage to the last two.
ModelResult<std::vector<JobRow>> bulk_retry_jobs(db::PooledConnection& session, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<JobRow>{};
  return on_engine(
      session,
      [&](db::Transaction& tx) { return retry_canonical_jobs(tx, ids); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return retry_queued_jobs(tx, storage, ids); },
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::vector<JobRow>> {
        QEL_TRY_ASSIGN(const auto split, split_by_engine(tx, ids));
        // Either half may be empty; both retry functions then return at once without a statement.
        QEL_TRY_ASSIGN(auto jobs, retry_canonical_jobs(tx, split.canonical));
        QEL_TRY_ASSIGN(auto queued, retry_queued_jobs(tx, storage, split.queued));
        jobs.insert(jobs.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
        // The canonical rows arrive in the database's order, so appending the queued ones is not
        // enough and the whole list is sorted.
        std::sort(jobs.begin(), jobs.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
        return jobs;
      });
}

// Differs from the retry in its router, which also hands the queue-storage and mixed callbacks a
// list to fill with claim cursor advances.
ModelResult<std::vector<JobRow>> bulk_cancel_jobs(db::PooledConnection& session,
                                                  const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<JobRow>{};
  return cancel_on_engine(
      session, [&](db::Transaction& tx) { return cancel_canonical_jobs(tx, ids); },
      [&](db::Transaction& tx, const QueueStorage& storage, std::vector<queue_storage::ClaimCursorAdvance>& advances) {
        return cancel_queued_jobs(tx, storage, ids, advances);
      },
      [&](db::Transaction& tx, const QueueStorage& storage, std::vector<queue_storage::ClaimCursorAdvance>& advances)
          -> ModelResult<std::vector<JobRow>> {
        QEL_TRY_ASSIGN(const auto split, split_by_engine(tx, ids));
        QEL_TRY_ASSIGN(auto canonical, cancel_canonical_jobs(tx, split.canonical));
        QEL_TRY_ASSIGN(auto queued, cancel_queued_jobs(tx, storage, split.queued, advances));
        // Ordered by the original `ids`, not by the two halves, since splitting loses how
        // canonical and queued ids were interleaved.
        return in_order_of(ids, std::move(canonical), std::move(queued));
      });
}

std::vector<JobDetail> views_after_change(db::Connection& session, const std::vector<JobRow>& rows) {
  auto views = job_views(session, rows);
  if (views) return std::move(views).value();
  log::target("qel_ui::error")->error("job views after a committed change error={}", views.error().message());
  std::vector<JobDetail> bare;
  // The fallback keeps one entry per row, in the order of `rows`, so the caller still sees every
  // changed job.
  for (const auto& row : rows) bare.push_back(JobDetail::build(row, {}, {}, std::nullopt));
  return bare;
}

namespace {
// `act(session, ids)` and the changed jobs' views, on one borrowed session;
// no borrow for no ids.
template <class Act>
ModelResult<std::vector<JobDetail>> with_views(db::Pool& pool, const std::vector<std::int64_t>& ids, Act&& act) {
  if (ids.empty()) return std::vector<JobDetail>{};
  return on_borrowed_session(pool, [&](db::PooledConnection& session) -> ModelResult<std::vector<JobDetail>> {
    // A failed change returns its error here, before any view is read.
    QEL_TRY_ASSIGN(auto jobs, act(session, ids));
    // When nothing matched there is nothing to describe, so the view read is skipped.
    if (jobs.empty()) return std::vector<JobDetail>{};
    return views_after_change(*session, jobs);
  });
}
}  // namespace

ModelResult<std::vector<JobDetail>> bulk_retry_job_views(db::Pool& pool, const std::vector<std::int64_t>& ids) {
  // Calls the session form on the session with_views borrowed. The pool form would borrow a second
  // one while the first is still held.
  return with_views(pool, ids, [](db::PooledConnection& s, const auto& i) { return bulk_retry_jobs(s, i); });
}

ModelResult<std::vector<JobDetail>> bulk_cancel_job_views(db::Pool& pool, const std::vector<std::int64_t>& ids) {
  return with_views(pool, ids, [](db::PooledConnection& s, const auto& i) { return bulk_cancel_jobs(s, i); });
}

}  // namespace qel::admin
