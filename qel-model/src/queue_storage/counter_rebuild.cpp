// Rebuilding the striped live counts of terminal rows from done_entries.
#include <fmt/format.h>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "util/log.h"

namespace qel::queue_storage {
namespace {

auto logger() { return log::target("qel_model::queue_storage"); }

using log::elapsed_ms;

}  // namespace

ModelResult<std::int64_t> QueueStorage::rebuild_terminal_counters(db::Pool& pool) const {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  // Any failure drops the transaction, which rolls it back: the previous
  // counts, deltas and trust marker stay.
  const auto started = std::chrono::steady_clock::now();
  QEL_TRY_ASSIGN(const auto written, rebuild_terminal_counters_locked(tx));
  QEL_TRY_DB(tx.commit());
  logger()->info("Terminal counters rebuilt schema={} counter_rows={} elapsed_ms={}", schema(), written,
                 elapsed_ms(started));
  return written;
}

// Logs each long step as it ends: on a busy substrate the locks can take a
// while to get, and the recount reads every terminal row.
ModelResult<std::int64_t> QueueStorage::rebuild_terminal_counters_locked(db::Executor& db) const {
  const auto started = std::chrono::steady_clock::now();
  logger()->info("Rebuilding terminal counters schema={}", schema());
  // Rebuilds of one schema (here and in the migrations) queue on this key
  // before taking the table locks, always in the same order.
  QEL_TRY_DB(db.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                      db::Params().add("qel.queue_storage.rebuild_terminal_counters:" + schema())));
  // From here to the commit nobody completes, deletes or folds terminal rows
  // of this substrate, so the recount and the empty ledger agree.
  QEL_TRY_DB(
      db.execute(fmt::format("LOCK TABLE {}, {}, {}, {}, {} IN ACCESS EXCLUSIVE MODE", qualified("done_entries"),
                             qualified("receipt_completion_batches"), qualified("receipt_completion_tombstones"),
                             qualified("queue_terminal_count_deltas"), qualified("queue_terminal_live_counts"))));
  logger()->info("Terminal counter rebuild holds its locks schema={} waited_ms={}", schema(), elapsed_ms(started));
  QEL_TRY_DB(db.execute(fmt::format("TRUNCATE TABLE {}, {}", qualified("queue_terminal_live_counts"),
                                    qualified("queue_terminal_count_deltas"))));
  QEL_TRY_DB_ASSIGN(
      const auto recount,
      db.query(fmt::format(
          "WITH inserted AS (INSERT INTO {} (ready_slot, queue, priority, enqueue_shard, counter_bucket, "
          "live_terminal_count) "
          "SELECT ready_slot, queue, priority, enqueue_shard, "
          "mod(mod(job_id, 256::bigint) + 256::bigint, 256::bigint)::smallint AS counter_bucket, count(*)::bigint "
          "FROM {} GROUP BY 1, 2, 3, 4, 5 RETURNING live_terminal_count) "
          "SELECT count(*)::bigint AS counter_rows, COALESCE(sum(live_terminal_count), 0)::bigint AS terminal_rows "
          "FROM inserted",
          qualified("queue_terminal_live_counts"), qualified("done_entries"))));
  QEL_TRY_DB_ASSIGN(const auto counts, recount.first());
  QEL_TRY_DB_ASSIGN(const auto written, counts.get<std::int64_t>("counter_rows"));
  QEL_TRY_DB_ASSIGN(const auto terminal_rows, counts.get<std::int64_t>("terminal_rows"));
  logger()->info("Terminal rows recounted schema={} terminal_rows={} counter_rows={} elapsed_ms={}", schema(),
                 terminal_rows, written, elapsed_ms(started));
  QEL_TRY_DB(db.execute(fmt::format("UPDATE {} SET terminal_counter_trusted_at = now() WHERE singleton = TRUE",
                                    qualified("queue_ring_state"))));
  return written;
}

}  // namespace qel::queue_storage
