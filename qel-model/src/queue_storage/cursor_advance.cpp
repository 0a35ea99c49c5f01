// Claim-cursor moves after commit: guarded compare-and-move statements, all
// lanes in one statement, retried a few times and then only logged.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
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
    // A move that ends where the next one starts is one move over both (a
    // run of cancelled rows): whichever of them the cursor stands at, the
    // whole run is passed in one step.
    std::optional<ClaimCursorAdvance> run;
    for (const auto& [expected, next] : lane.guarded) {
      if (run && run->next_seq == expected) {
        run->next_seq = std::max(run->next_seq, next);
        continue;
      }
      if (run) merged.push_back(std::move(*run));
      run = ClaimCursorAdvance{key.queue, key.priority, key.enqueue_shard, next, expected};
    }
    if (run) merged.push_back(std::move(*run));
  }
  return merged;
}

void QueueStorage::advance_claim_cursors(db::Pool& pool, const std::vector<ClaimCursorAdvance>& advances) const {
  const auto merged = merge_cursor_advances(advances);
  if (merged.empty()) return;
  // A head a claimer holds is passed over: that claimer moves the cursor
  // past its own rows, and the next claim passes tombstoned rows at the
  // cursor itself, so waiting for it would only hold up the lane. After
  // merging, at most one guarded move per lane matches the cursor, so the
  // order in which the statement tries them does not matter.
  const std::string sql = fmt::format(
      "WITH moves AS (SELECT * FROM unnest($1::text[], $2::smallint[], $3::smallint[], $4::bigint[], "
      "$5::bigint[]) AS m(queue, priority, enqueue_shard, next_seq, expected_next_seq)), "
      "head AS MATERIALIZED (SELECT heads.queue, heads.priority, heads.enqueue_shard, heads.seq_name FROM {1} AS "
      "heads WHERE (heads.queue, heads.priority, heads.enqueue_shard) IN (SELECT queue, priority, enqueue_shard "
      "FROM moves) ORDER BY heads.queue, heads.priority, heads.enqueue_shard FOR UPDATE SKIP LOCKED) "
      "SELECT count({0}.set_sequence_next(head.seq_name, moves.next_seq)) FROM head JOIN moves "
      "ON moves.queue = head.queue AND moves.priority = head.priority AND moves.enqueue_shard = head.enqueue_shard "
      "WHERE moves.expected_next_seq IS NULL OR {0}.sequence_next_value(head.seq_name) = moves.expected_next_seq",
      sql_schema_, qualified("queue_claim_heads"));
  std::vector<std::string> queues;
  std::vector<std::int16_t> priorities, shards;
  std::vector<std::int64_t> next_seqs;
  std::vector<std::optional<std::int64_t>> expected;
  for (const ClaimCursorAdvance& a : merged) {
    queues.push_back(a.queue);
    priorities.push_back(a.priority);
    shards.push_back(a.enqueue_shard);
    next_seqs.push_back(a.next_seq);
    expected.push_back(a.expected_next_seq);
  }
  const auto params = db::Params().add(queues).add(priorities).add(shards).add(next_seqs).add(expected);
  auto attempt = [&]() -> ModelResult<void> {
    QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
    QEL_TRY_DB(tx.query_prepared(sql, params));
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
