// Claim-cursor moves after commit: guarded compare-and-move statements, all
// lanes in one statement, retried a few times and then only logged.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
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
  if (merge_cursor_advances(advances).empty()) return;
  auto session = pool.acquire();
  if (!session) {
    log::target("qel_model::queue_storage")
        ->warn("failed to advance queue-storage claim cursors after committed state change error={}",
               session.error().message);
    return;
  }
  advance_claim_cursors(**session, advances);
}

void QueueStorage::advance_claim_cursors(db::Connection& session,
                                         const std::vector<ClaimCursorAdvance>& advances) const {
  const auto merged = merge_cursor_advances(advances);
  if (merged.empty()) return;
  // A head a claimer holds is passed over, and the move is tried again a
  // few times over a moment: waiting for the head would hold up the lane,
  // and a move given up leaves claimers to pass the tombstoned rows at the
  // cursor themselves, a few per claim, each of those claims coming back
  // empty (a drain's run of thousands of rows empties thousands of
  // claims). A claimer that got there first may have passed part of a run:
  // a cursor anywhere inside the run still moves to its end, since every
  // row of a merged run was cancelled by the committed change. After
  // merging, the runs of a lane do not overlap, so at most one matches the
  // cursor and the order in which the statement tries them does not
  // matter; a move made already matches no more when tried again.
  const std::string sql = fmt::format(
      "WITH moves AS (SELECT * FROM unnest($1::text[], $2::smallint[], $3::smallint[], $4::bigint[], "
      "$5::bigint[]) AS m(queue, priority, enqueue_shard, next_seq, expected_next_seq)), "
      "head AS MATERIALIZED (SELECT heads.queue, heads.priority, heads.enqueue_shard, heads.seq_name FROM {1} AS "
      "heads WHERE (heads.queue, heads.priority, heads.enqueue_shard) IN (SELECT queue, priority, enqueue_shard "
      "FROM moves) ORDER BY heads.queue, heads.priority, heads.enqueue_shard FOR UPDATE SKIP LOCKED) "
      "SELECT (SELECT count(*) FROM head), count({0}.set_sequence_next(head.seq_name, moves.next_seq)) "
      "FROM head JOIN moves "
      "ON moves.queue = head.queue AND moves.priority = head.priority AND moves.enqueue_shard = head.enqueue_shard "
      "CROSS JOIN LATERAL (SELECT {0}.sequence_next_value(head.seq_name) AS cursor OFFSET 0) AS lane "
      "WHERE moves.expected_next_seq IS NULL "
      "OR (lane.cursor >= moves.expected_next_seq AND lane.cursor < moves.next_seq)",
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
  std::set<LaneKey> lanes;
  for (const ClaimCursorAdvance& a : merged) lanes.insert(LaneKey{a.queue, a.priority, a.enqueue_shard});
  // The number of the lanes' heads the statement got.
  auto attempt = [&]() -> ModelResult<std::int64_t> {
    QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(session));
    QEL_TRY_DB_ASSIGN(auto result, tx.query_prepared(sql, params));
    QEL_TRY_DB_ASSIGN(auto row, result.first());
    QEL_TRY_DB_ASSIGN(auto locked, row.get<std::int64_t>(0));
    QEL_TRY_DB(tx.commit());
    return locked;
  };
  const auto logger = log::target("qel_model::queue_storage");
  constexpr int kAttempts = 3;
  constexpr int kPassedOver = 25;
  int passed_over = 0;
  for (int n = 1; n <= kAttempts;) {
    auto done = attempt();
    if (done) {
      if (static_cast<std::size_t>(*done) >= lanes.size() || ++passed_over > kPassedOver) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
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
    ++n;
  }
}

}  // namespace qel::queue_storage
