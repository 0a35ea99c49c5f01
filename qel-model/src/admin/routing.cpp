#include "admin/routing.h"

#include <array>
#include <atomic>

#include "db/connection.h"

namespace qel::admin {
namespace {

// Whether the last decision was canonical: a guess at the next one, which
// only chooses whether a canonical statement is sent before the decision is
// known. Every call still reads its own decision.
std::atomic<bool> last_canonical{true};

ModelResult<std::optional<queue_storage::QueueStorage>> handle_for(std::optional<std::string> schema) {
  using Out = std::optional<queue_storage::QueueStorage>;
  if (!schema) return Out{};
  QEL_TRY_ASSIGN(auto storage, queue_storage::QueueStorage::for_schema(std::move(*schema)));
  return Out(std::move(storage));
}

}  // namespace

ModelResult<std::optional<queue_storage::QueueStorage>> active_queue_storage(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  return registered_queue_storage(*conn);
}

ModelResult<std::optional<queue_storage::QueueStorage>> registered_queue_storage(db::Executor& db) {
  QEL_TRY_ASSIGN(auto schema, queue_storage::active_schema(db));
  return handle_for(std::move(schema));
}

}  // namespace qel::admin

namespace qel::admin {

ModelResult<RoutedRead> route_read_on(db::Executor& db, const db::Statement& canonical_read) {
  // Inside a transaction a statement that fails spoils it, so nothing is
  // sent that the decision may not need.
  if (last_canonical.load(std::memory_order_relaxed) && db.session().is_idle()) {
    const db::Params none;
    const std::array<db::Statement, 2> both = {db::Statement{queue_storage::kActiveSchemaQuery, &none},
                                               canonical_read};
    auto out = db.query_together(both);
    if (!out[0]) return Err{ModelError::from_database_error(out[0].error())};
    QEL_TRY_ASSIGN(auto schema, queue_storage::active_schema_of(*out[0]));
    QEL_TRY_ASSIGN(auto storage, handle_for(std::move(schema)));
    last_canonical.store(!storage, std::memory_order_relaxed);
    if (storage) return RoutedRead{std::move(storage), std::nullopt};
    if (!out[1]) return Err{ModelError::from_database_error(out[1].error())};
    return RoutedRead{std::nullopt, std::move(*out[1])};
  }
  QEL_TRY_ASSIGN(auto storage, registered_queue_storage(db));
  last_canonical.store(!storage, std::memory_order_relaxed);
  if (storage) return RoutedRead{std::move(storage), std::nullopt};
  const auto& params = *canonical_read.params;
  QEL_TRY_DB_ASSIGN(auto result, canonical_read.prepared ? db.query_prepared(canonical_read.sql, params)
                                                         : db.query(canonical_read.sql, params));
  return RoutedRead{std::nullopt, std::move(result)};
}

}  // namespace qel::admin
