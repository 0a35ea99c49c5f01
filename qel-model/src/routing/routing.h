// Which storage engine holds the jobs, decided inside the transaction that
// acts on them.
//
// Every operation on jobs has a canonical form (the view qel.jobs and the
// canonical tables) and a queue-storage form (the active substrate), of the
// same signature. The operation begins its transaction, takes the lock on
// the view qel.jobs and the shared routing lock (both held to its end, in
// the order producers take them), reads the routing, and runs one form in
// that same transaction. A storage transition step takes the routing lock
// exclusively, so no step commits between the decision and the action: the
// action reaches the engine it decided on, and the step waits for it.
//
// The decision is read anew by every operation and never remembered.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "error.h"
#include "queue_storage/internal/queue_storage.h"

namespace qel::routing {

// The engine that holds the jobs, as one transaction found it.
struct Engine {
  // The active substrate (default slot counts, receipts on); nothing while
  // the canonical engine holds every job.
  std::optional<queue_storage::QueueStorage> queue_storage;
  // A mixed transition: new jobs go to the substrate, and the canonical
  // tables may still hold jobs enqueued before it.
  bool mixed = false;
};

// A transaction that has taken the locks and made the decision.
struct EngineTransaction {
  db::Transaction tx;
  Engine engine;
};
// Begins on a pooled session and decides, in one round trip.
ModelResult<EngineTransaction> begin_on_engine(db::Pool& pool);
// The same on a session the caller borrowed and keeps.
ModelResult<EngineTransaction> begin_on_engine(db::Connection& session);
// The decision on the caller's executor (one round trip): inside its
// transaction, the locks are held to its end; on a bare session (a read of
// one decision, such as a preview) they last for the decision alone.
ModelResult<Engine> decide_engine(db::Executor& db);

namespace detail {
// Runs the form of the engine `begun` decided on, and commits.
template <class Canonical, class Queued, class Mixed>
auto act_on_engine(ModelResult<EngineTransaction> begun, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  if (!begun) return Err{std::move(begun).error()};
  auto& [tx, engine] = *begun;
  auto out = !engine.queue_storage ? std::forward<Canonical>(canonical)(tx)
             : engine.mixed        ? std::forward<Mixed>(mixed)(tx, std::as_const(*engine.queue_storage))
                                   : std::forward<Queued>(queued)(tx, std::as_const(*engine.queue_storage));
  if (!out || !tx.is_open()) return out;
  if (auto committed = tx.commit(); !committed) return Err{ModelError::from_database_error(committed.error())};
  return out;
}
}  // namespace detail

// The one way an operation routes: begins, decides, runs `canonical(tx)`,
// `queued(tx, storage)` or, during a mixed transition, `mixed(tx, storage)`
// in that transaction, and commits when the form succeeded (a form that
// ends with reads may send them with the commit itself, through
// commit_together). A mixed form reaches the jobs of both engines: new jobs
// are in the substrate, and the canonical tables still hold the jobs
// enqueued before the transition (ids are unique across the two). Every
// form returns the same ModelResult type; a failed form changes nothing.
template <class Canonical, class Queued, class Mixed>
auto on_engine(db::Pool& pool, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  return detail::act_on_engine(begin_on_engine(pool), std::forward<Canonical>(canonical), std::forward<Queued>(queued),
                   std::forward<Mixed>(mixed));
}
// The same on a session the caller borrowed and keeps, for an operation
// that reads more on it after the commit (the views of what it changed)
// without borrowing again.
template <class Canonical, class Queued, class Mixed>
auto on_engine(db::PooledConnection& session, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  return detail::act_on_engine(begin_on_engine(*session), std::forward<Canonical>(canonical), std::forward<Queued>(queued),
                   std::forward<Mixed>(mixed));
}

// The same on the caller's executor, for an operation that neither begins
// nor commits: it decides there (inside the caller's transaction the locks
// hold to its end; on a bare session, for a read of one decision such as a
// preview, they last for the decision alone) and runs the form there.
template <class Canonical, class Queued, class Mixed>
auto on_engine(db::Executor& db, Canonical&& canonical, Queued&& queued, Mixed&& mixed)
    -> std::invoke_result_t<Canonical, db::Executor&> {
  auto engine = decide_engine(db);
  if (!engine) return Err{std::move(engine).error()};
  if (!engine->queue_storage) return std::forward<Canonical>(canonical)(db);
  if (engine->mixed) return std::forward<Mixed>(mixed)(db, std::as_const(*engine->queue_storage));
  return std::forward<Queued>(queued)(db, std::as_const(*engine->queue_storage));
}

// The same for an operation whose queue-storage form already reaches every
// job it may touch during a mixed transition (it reads or acts on the
// substrate alone).
template <class Canonical, class Queued>
auto on_engine(db::Pool& pool, Canonical&& canonical, Queued&& queued)
    -> std::invoke_result_t<Canonical, db::Transaction&> {
  return on_engine(pool, std::forward<Canonical>(canonical), queued, queued);
}

}  // namespace qel::routing
