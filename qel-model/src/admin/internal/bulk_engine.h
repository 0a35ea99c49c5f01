// The engine-specific forms behind the bulk actions, for the model's own
// actions that compose them into their transactions. They hand out the
// engine class, so they stay behind the public bulk_job_actions.h.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "admin/bulk_job_actions.h"
#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"
#include "pooled_session.h"
#include "queue_storage/internal/queue_storage.h"
#include "routing/routing.h"

namespace qel::admin {

// The canonical cancel on the caller's transaction: locks the jobs' base
// rows, cancels those not ended and queues the notifications, which are
// sent at the caller's commit.
ModelResult<std::vector<JobRow>> cancel_canonical_jobs(db::Executor& tx, const std::vector<std::int64_t>& ids);

// The queue-storage forms on the caller's transaction. Cancel takes each
// distinct id once, in the given order, and adds the claim cursors to move
// once the caller has committed; retry takes the distinct ids in ascending
// order and returns the retried jobs in that order. With `waiting_only`, the
// cancel leaves running jobs alone (a drain).
ModelResult<std::vector<JobRow>> cancel_queued_jobs(db::Executor& tx, const queue_storage::QueueStorage& storage,
                                                    const std::vector<std::int64_t>& ids,
                                                    std::vector<queue_storage::ClaimCursorAdvance>& advances,
                                                    bool waiting_only = false);
ModelResult<std::vector<JobRow>> retry_queued_jobs(db::Executor& tx, const queue_storage::QueueStorage& storage,
                                                   const std::vector<std::int64_t>& ids);
// The ids split by the engine that holds them during a mixed transition,
// each part in the order of `ids`: those the canonical tables hold, and
// the others, which only the substrate can hold.
struct IdsByEngine {
  std::vector<std::int64_t> canonical;
  std::vector<std::int64_t> queued;
};
ModelResult<IdsByEngine> split_by_engine(db::Executor& tx, const std::vector<std::int64_t>& ids);

// After the commit of a queue-storage cancel: moves the claim cursors of the
// substrate `schema` past the cancelled rows (best effort, never fails).
void advance_after_commit(db::Connection& session, const std::string& schema,
                          const std::vector<queue_storage::ClaimCursorAdvance>& advances);

// routing::on_engine for an action that cancels: the queue-storage and
// mixed forms, `queued(tx, storage, advances)`, add the claim cursors to
// move, and they move once the action has committed, on the same session.
template <class Canonical, class Queued, class Mixed>
auto cancel_on_engine(db::PooledConnection& session, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  std::vector<queue_storage::ClaimCursorAdvance> advances;
  std::string schema;
  auto out = routing::on_engine(
      session, std::forward<Canonical>(canonical),
      [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
        schema = storage.schema();
        return queued(tx, storage, advances);
      },
      [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
        schema = storage.schema();
        return mixed(tx, storage, advances);
      });
  if (out) advance_after_commit(*session, schema, advances);
  return out;
}
// The same on a session of its own from `pool`.
template <class Canonical, class Queued, class Mixed>
auto cancel_on_engine(db::Pool& pool, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  return on_borrowed_session(pool, [&](db::PooledConnection& session) {
    return cancel_on_engine(session, std::forward<Canonical>(canonical), std::forward<Queued>(queued),
                            std::forward<Mixed>(mixed));
  });
}

}  // namespace qel::admin
