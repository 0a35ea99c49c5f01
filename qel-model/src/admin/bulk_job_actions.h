// Retrying or cancelling a list of jobs by id in one call, whichever engine
// holds them. Ids that match no job, or jobs in a state the action does not
// apply to, are left out of the result; nothing is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"
#include "queue_storage/queue_storage.h"
#include "routing/routing.h"

namespace qel::admin {

// The columns a retry resets and a cancel clears, as the SET list of an
// UPDATE on qel.jobs: the single and the bulk forms change exactly the
// same columns. The callback columns go too, so that a late callback of an
// ended attempt cannot complete the next one.
inline constexpr std::string_view kRetrySet =
    "state = 'available', attempt = 0, run_at = now(), finalized_at = NULL, heartbeat_at = NULL, "
    "deadline_at = NULL, callback_id = NULL, callback_timeout_at = NULL, callback_filter = NULL, "
    "callback_on_complete = NULL, callback_on_fail = NULL, callback_transform = NULL";
inline constexpr std::string_view kCancelSet =
    "state = 'cancelled', finalized_at = now(), callback_id = NULL, callback_timeout_at = NULL, "
    "callback_filter = NULL, callback_on_complete = NULL, callback_on_fail = NULL, callback_transform = NULL";

// The failed, cancelled and waiting jobs among `ids` back to available with
// attempt 0. Canonical: one statement, rows in the database's order; queue
// storage: one transaction, ascending id.
ModelResult<std::vector<JobRow>> bulk_retry_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids);
// Cancels the jobs among `ids` that have not ended. Every running or
// waiting job's worker hears "qel:cancel" with its run lease at commit, as
// with a single cancel. Canonical: rows in the database's order; queue
// storage: the ids' order, each id once.
ModelResult<std::vector<JobRow>> bulk_cancel_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids);

// The canonical cancel on the caller's transaction: locks the jobs' base
// rows, cancels those not ended and queues the notifications, which are
// sent at the caller's commit.
ModelResult<std::vector<JobRow>> cancel_canonical_jobs(db::Executor& tx, const std::vector<std::int64_t>& ids);

// The queue-storage forms on the caller's transaction. Cancel takes each
// distinct id once, in the given order, and adds the claim cursors to move
// once the caller has committed; retry takes the distinct ids in ascending
// order and returns the retried jobs in that order.
ModelResult<std::vector<JobRow>> cancel_queued_jobs(db::Executor& tx, const queue_storage::QueueStorage& storage,
                                                    const std::vector<std::int64_t>& ids,
                                                    std::vector<queue_storage::ClaimCursorAdvance>& advances);
ModelResult<std::vector<JobRow>> retry_queued_jobs(db::Executor& tx, const queue_storage::QueueStorage& storage,
                                                   const std::vector<std::int64_t>& ids);
// After the commit of a queue-storage cancel: moves the claim cursors of the
// substrate `schema` past the cancelled rows (best effort, never fails).
void advance_after_commit(db::Pool& pool, const std::string& schema,
                          const std::vector<queue_storage::ClaimCursorAdvance>& advances);

// routing::on_engine for an action that cancels: the queue-storage form,
// `queued(tx, storage, advances)`, adds the claim cursors to move, and they
// move once the action has committed.
template <class Canonical, class Queued>
auto cancel_on_engine(db::Pool& pool, Canonical&& canonical, Queued&& queued)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  std::vector<queue_storage::ClaimCursorAdvance> advances;
  std::string schema;
  auto out = routing::on_engine(pool, std::forward<Canonical>(canonical),
                                [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
                                  schema = storage.schema();
                                  return queued(tx, storage, advances);
                                });
  if (out) advance_after_commit(pool, schema, advances);
  return out;
}

}  // namespace qel::admin
