// Which storage engine holds the live jobs, decided once per operation.
//
// Every administration operation has a canonical form (the view qel.jobs and
// the canonical tables) and a queue-storage form (the active substrate). The
// decision is read anew on every call and never remembered: a storage
// transition can change it between two calls. An operation makes it exactly
// once, through `route`, `route_on` or `route_read`, and passes control to
// one of its two forms, which stand side by side in its source file.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <type_traits>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "queue_storage/queue_storage.h"

namespace qel::admin {

// The handle on the active substrate (default slot counts, receipts on), or
// nothing while the canonical engine holds every job. A schema name that is
// not a safe identifier is a Validation error.
ModelResult<std::optional<queue_storage::QueueStorage>> active_queue_storage(db::Pool& pool);
// The same decision on the caller's executor, so that it is made inside the
// caller's transaction.
ModelResult<std::optional<queue_storage::QueueStorage>> registered_queue_storage(db::Executor& db);

// Runs `canonical()` or `queued(storage)` after one routing decision on the
// pool. Both forms return the same ModelResult type.
template <class Canonical, class Queued>
auto route(db::Pool& pool, Canonical&& canonical, Queued&& queued) -> std::invoke_result_t<Canonical> {
  auto storage = active_queue_storage(pool);
  if (!storage) return Err{std::move(storage).error()};
  if (!*storage) return canonical();
  return queued(**storage);
}

// The same on the caller's executor.
template <class Canonical, class Queued>
auto route_on(db::Executor& db, Canonical&& canonical, Queued&& queued) -> std::invoke_result_t<Canonical> {
  auto storage = registered_queue_storage(db);
  if (!storage) return Err{std::move(storage).error()};
  if (!*storage) return canonical();
  return queued(**storage);
}

// The decision of a read whose canonical form is a fixed list of
// statements, with their answers when the decision is canonical.
struct RoutedRead {
  std::optional<queue_storage::QueueStorage> storage;
  std::vector<db::QueryResult> canonical;  // one per statement, in order
};
ModelResult<RoutedRead> route_read_on(db::Executor& db, std::span<const db::Statement> canonical_reads);

// route_read_on's round trip for a caller that sends the statements and
// waits for their answers itself: the routing read followed by
// `canonical_reads` (whose parameters must outlive the sending), or nothing
// while the last decision was queue storage, when sending them along would
// not pay; and the decision with the canonical answers read from the
// statements' outcomes.
std::optional<std::vector<db::Statement>> routed_statements(std::span<const db::Statement> canonical_reads);
ModelResult<RoutedRead> routed_read_from(std::vector<db::DbResult<db::QueryResult>>&& outcomes);

// A read of fixed statements whose answer comes from their outcomes alone,
// so that a caller can send them and wait for the answers its own way (an
// event loop that must not block), then decode. `decode` gives nothing when
// the outcomes do not settle the answer (the decision was queue storage):
// the read is then made through its ordinary function.
template <class T>
struct FixedRead {
  std::vector<db::Statement> statements;
  std::function<std::optional<ModelResult<T>>(std::vector<db::DbResult<db::QueryResult>>&&)> decode;
};

// For a read whose canonical form is the statements `canonical_reads`:
// `canonical(results)` with their answers, or `queued(storage)`, after one
// routing decision on the caller's executor. Outside a transaction the
// statements travel with the routing read while the last decision this
// process made was canonical, so that a canonical read costs one round
// trip; their answers are dropped when this call's decision is queue
// storage.
template <class Canonical, class Queued>
auto route_reads(db::Executor& db, std::span<const db::Statement> canonical_reads, Canonical&& canonical,
                 Queued&& queued) -> std::invoke_result_t<Canonical, std::vector<db::QueryResult>&&> {
  auto routed = route_read_on(db, canonical_reads);
  if (!routed) return Err{std::move(routed).error()};
  if (routed->storage) return queued(*routed->storage);
  return canonical(std::move(routed->canonical));
}

// The same for one canonical statement: `canonical(result)`.
template <class Canonical, class Queued>
auto route_read(db::Executor& db, const db::Statement& canonical_read, Canonical&& canonical, Queued&& queued)
    -> std::invoke_result_t<Canonical, db::QueryResult&&> {
  return route_reads(
      db, std::span<const db::Statement>(&canonical_read, 1),
      [&](std::vector<db::QueryResult>&& results) { return canonical(std::move(results.front())); },
      std::forward<Queued>(queued));
}

}  // namespace qel::admin
