#include "admin/routing.h"

namespace qel::admin {
namespace {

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
