// Claim-cursor moves after commit: guarded compare-and-move statements, in
// one lane order for everyone, retried a few times and then only logged.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "db/transaction.h"
#include "queue_storage/queue_storage.h"
#include "util/log.h"

namespace qel::queue_storage {

std::vector<ClaimCursorAdvance> QueueStorage::merge_cursor_advances(const std::vector<ClaimCursorAdvance>& advances) {
  struct Lane {
    std::optional<std::int64_t> unconditional;
    std::map<std::int64_t, std::int64_t> guarded;  // expected -> largest next
  };
  std::map<LaneKey, Lane> lanes;
  for (const ClaimCursorAdvance& a : advances) {
    Lane& lane = lanes[LaneKey{a.queue, a.priority, a.enqueue_shard}];
    if (!a.expected_next_seq) {
      lane.unconditional = std::max(lane.unconditional.value_or(a.next_seq), a.next_seq);
    } else {
      auto [it, inserted] = lane.guarded.emplace(*a.expected_next_seq, a.next_seq);
      if (!inserted) it->second = std::max(it->second, a.next_seq);
    }
  }
  std::vector<ClaimCursorAdvance> merged;
  for (const auto& [key, lane] : lanes) {
    if (lane.unconditional) {
      merged.push_back({key.queue, key.priority, key.enqueue_shard, *lane.unconditional, std::nullopt});
      continue;
    }
    for (const auto& [expected, next] : lane.guarded) {
      merged.push_back({key.queue, key.priority, key.enqueue_shard, next, expected});
    }
  }
  return merged;
}

void QueueStorage::advance_claim_cursors(db::Pool& pool, const std::vector<ClaimCursorAdvance>& advances) const {
  const auto merged = merge_cursor_advances(advances);
  if (merged.empty()) return;
  const std::string sql = fmt::format(
      "WITH head AS MATERIALIZED (\nSELECT seq_name\nFROM {1}\nWHERE queue = $1\nAND priority = $2\n"
      "AND enqueue_shard = $3\nFOR UPDATE\n)\nSELECT {0}.set_sequence_next(seq_name, $4)\nFROM head\n"
      "WHERE $5::bigint IS NULL\nOR {0}.sequence_next_value(seq_name) = $5",
      sql_schema_, qualified("queue_claim_heads"));
  auto attempt = [&]() -> ModelResult<void> {
    QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
    for (const ClaimCursorAdvance& a : merged) {
      QEL_TRY_DB(tx.query(
          sql,
          db::Params().add(a.queue).add(a.priority).add(a.enqueue_shard).add(a.next_seq).add(a.expected_next_seq)));
    }
    QEL_TRY_DB(tx.commit());
    return {};
  };
  const auto logger = log::target("qel_model::queue_storage");
  constexpr int kAttempts = 3;
  for (int n = 1; n <= kAttempts; ++n) {
    auto done = attempt();
    if (done) return;
    if (n < kAttempts) {
      logger->warn(
          "failed to advance queue-storage claim cursors after committed state change; retrying error={} lanes={} "
          "attempt={}",
          done.error().message(), merged.size(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(25 * n));
    } else {
      logger->warn(
          "failed to advance queue-storage claim cursors after committed state change error={} lanes={} "
          "attempts={}",
          done.error().message(), merged.size(), kAttempts);
    }
  }
}

}  // namespace qel::queue_storage
