#include "storage/terminal_counters.h"

#include "routing/routing.h"

namespace qel::storage {

ModelResult<std::optional<RebuiltCounters>> rebuild_active_terminal_counters(db::Pool& pool) {
  using Out = std::optional<RebuiltCounters>;
  return routing::on_engine(
      pool, [](db::Transaction&) -> ModelResult<Out> { return Out{}; },
      [](db::Transaction& tx, const queue_storage::QueueStorage& storage) -> ModelResult<Out> {
        QEL_TRY_ASSIGN(const auto rows, storage.rebuild_terminal_counters_locked(tx));
        return Out(RebuiltCounters{storage.schema(), rows});
      });
}

}  // namespace qel::storage
