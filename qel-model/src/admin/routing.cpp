#include "admin/routing.h"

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

std::optional<std::vector<db::Statement>> routed_statements(std::span<const db::Statement> canonical_reads) {
  if (!last_canonical.load(std::memory_order_relaxed)) return std::nullopt;
  static const db::Params none;
  std::vector<db::Statement> all;
  all.reserve(canonical_reads.size() + 1);
  all.push_back({queue_storage::kActiveSchemaQuery, &none});
  all.insert(all.end(), canonical_reads.begin(), canonical_reads.end());
  return all;
}

ModelResult<RoutedRead> routed_read_from(std::vector<db::DbResult<db::QueryResult>>&& outcomes) {
  RoutedRead routed;
  if (!outcomes[0]) return Err{ModelError::from_database_error(outcomes[0].error())};
  QEL_TRY_ASSIGN(auto schema, queue_storage::active_schema_of(*outcomes[0]));
  QEL_TRY_ASSIGN(routed.storage, handle_for(std::move(schema)));
  last_canonical.store(!routed.storage, std::memory_order_relaxed);
  if (routed.storage) return routed;
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    if (!outcomes[i]) return Err{ModelError::from_database_error(outcomes[i].error())};
    routed.canonical.push_back(std::move(*outcomes[i]));
  }
  return routed;
}

ModelResult<RoutedRead> route_read_on(db::Executor& db, std::span<const db::Statement> canonical_reads) {
  // Inside a transaction a statement that fails spoils it, so nothing is
  // sent that the decision may not need.
  if (db.session().is_idle()) {
    if (auto all = routed_statements(canonical_reads)) return routed_read_from(db.query_together(*all));
  }
  RoutedRead routed;
  QEL_TRY_ASSIGN(routed.storage, registered_queue_storage(db));
  last_canonical.store(!routed.storage, std::memory_order_relaxed);
  if (routed.storage) return routed;
  for (const auto& read : canonical_reads) {
    QEL_TRY_DB_ASSIGN(auto result,
                      read.prepared ? db.query_prepared(read.sql, *read.params) : db.query(read.sql, *read.params));
    routed.canonical.push_back(std::move(result));
  }
  return routed;
}

}  // namespace qel::admin
