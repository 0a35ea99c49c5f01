/*
 * Recounts through routing::on_engine, which gets two callbacks: the canonical one returns an
 * empty result, the queue storage one recounts on the transaction it is handed and pairs the row
 * count with the schema.
 */
#include "storage/terminal_counters.h"

#include "routing/routing.h"
#include "util/log.h"

namespace qel::storage {

ModelResult<std::optional<RebuiltCounters>> rebuild_active_terminal_counters(db::Pool& pool) {
  using Out = std::optional<RebuiltCounters>;
  const auto started = std::chrono::steady_clock::now();
  auto rebuilt = routing::on_engine(
      pool, [](db::Transaction&) -> ModelResult<Out> { return Out{}; },
      [](db::Transaction& tx, const queue_storage::QueueStorage& storage) -> ModelResult<Out> {
        QEL_TRY_ASSIGN(const auto rows, storage.rebuild_terminal_counters_locked(tx));
        return Out(RebuiltCounters{storage.schema(), rows});
      });
  // Nothing rebuilt (every job canonical) logs nothing: the caller says so.
  const auto logger = log::target("qel_model::storage");
  // The first test rules out a failure, the second an empty result; both still reach the caller
  // unchanged.
  if (rebuilt && *rebuilt) {
    logger->info("Terminal counters rebuilt schema={} counter_rows={} elapsed_ms={}", (*rebuilt)->schema,
                 (*rebuilt)->rows, log::elapsed_ms(started));
  }
  return rebuilt;
}

}  // namespace qel::storage
