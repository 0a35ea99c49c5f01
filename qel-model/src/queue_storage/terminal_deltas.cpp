// Terminal-count deltas: signed changes appended to the ledger in the same
// transaction as the terminal rows they describe.
#include <fmt/format.h>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {

// Gives one key per row and keeps duplicates, because record_removed_terminal_rows subtracts one
// for each key it is given. Priority and shard have the same type and are filled by position, so
// their order here matters.
std::vector<TerminalDeltaKey> QueueStorage::terminal_delta_keys(const std::vector<DoneEntry>& rows) {
  std::vector<TerminalDeltaKey> keys;
  keys.reserve(rows.size());
  for (const DoneEntry& r : rows) {
    keys.push_back({r.queue, r.ready_generation, r.ready_slot, r.priority, r.enqueue_shard, counter_bucket(r.job_id)});
  }
  return keys;
}

// Folds equal keys into one negative delta before writing: keys A, A, B become A -2 and B -1, two
// ledger rows instead of three.
ModelResult<void> QueueStorage::record_removed_terminal_rows(db::Executor& db,
                                                             const std::vector<TerminalDeltaKey>& keys) const {
  if (keys.empty()) return {};
  TerminalDeltas deltas;
  for (const TerminalDeltaKey& key : keys) deltas[key] -= 1;
  return record_terminal_deltas(db, deltas);
}

// Takes deltas of either sign, +1 per row from insert_done_entries and -1 per row from removals.
// The seven vectors run in parallel: index i of each describes the same key.
ModelResult<void> QueueStorage::record_terminal_deltas(db::Executor& db, const TerminalDeltas& deltas) const {
  std::vector<std::int32_t> slots;
  std::vector<std::int64_t> generations, values;
  std::vector<std::string> queues;
  std::vector<std::int16_t> priorities, shards, buckets;
  for (const auto& [key, delta] : deltas) {
    if (delta == 0) continue;  // the ledger refuses zero deltas
    slots.push_back(key.ready_slot);
    generations.push_back(key.ready_generation);
    queues.push_back(key.queue);
    priorities.push_back(key.priority);
    shards.push_back(key.enqueue_shard);
    buckets.push_back(key.counter_bucket);
    values.push_back(delta);
  }
  // Also reached when every delta was zero, in which case no statement is sent.
  if (values.empty()) return {};
  // Changes are appended as new rows, with no update of earlier ones, through the caller's
  // executor, so they share its transaction. The ORDER BY fixes the order by key, whatever order
  // the map was walked in.
  QEL_TRY_DB(db.execute(
      fmt::format("INSERT INTO {} (ready_slot, ready_generation, queue, priority, enqueue_shard, counter_bucket, "
                  "terminal_delta) "
                  "SELECT d.ready_slot, d.ready_generation, d.queue, d.priority, d.enqueue_shard, d.counter_bucket, "
                  "d.terminal_delta "
                  "FROM unnest($1::int[], $2::bigint[], $3::text[], $4::smallint[], $5::smallint[], $6::smallint[], "
                  "$7::bigint[]) AS d(ready_slot, ready_generation, queue, priority, enqueue_shard, counter_bucket, "
                  "terminal_delta) "
                  "ORDER BY d.ready_slot, d.ready_generation, d.queue, d.priority, d.enqueue_shard, d.counter_bucket",
                  qualified("queue_terminal_count_deltas")),
      db::Params().add(slots).add(generations).add(queues).add(priorities).add(shards).add(buckets).add(values)));
  return {};
}

}  // namespace qel::queue_storage
