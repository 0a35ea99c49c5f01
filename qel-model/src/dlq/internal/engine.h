// What the dead-letter functions share inside the model: the engine
// decision they all make and the one statement another read sends along
// with its own. Both hand out the engine class, so they stay behind the
// public dlq.h.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "db/pool.h"
#include "db/query_result.h"
#include "dlq/dlq.h"
#include "error.h"
#include "queue_storage/internal/queue_storage.h"
#include "routing/routing.h"

namespace qel::dlq {

// Runs `queued(tx, storage)` in a transaction that decided on queue storage
// (routing::on_engine); refused on the canonical engine.
template <class Queued>
auto on_queue_storage(db::Pool& pool, Queued&& queued)
    -> std::invoke_result_t<Queued, db::Transaction&, const queue_storage::QueueStorage&> {
  using Out = std::invoke_result_t<Queued, db::Transaction&, const queue_storage::QueueStorage&>;
  return routing::on_engine(
      pool, [](db::Transaction&) -> Out { return Err{no_dead_letter_queue()}; }, std::forward<Queued>(queued));
}

// get_dlq_entry's statement (its one parameter the job id), for a caller
// that sends it along with others, and the reading of its answer.
std::string dlq_entry_sql(const queue_storage::QueueStorage& storage);
ModelResult<std::optional<DlqRow>> dlq_entry_from(const db::QueryResult& result);

}  // namespace qel::dlq
