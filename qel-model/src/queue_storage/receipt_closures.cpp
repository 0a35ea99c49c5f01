// Receipt claims and their closure evidence. Every path that ends an attempt
// outside the worker leaves evidence behind, because the prune gates of the
// worker runtimes balance receipts against it before reclaiming a slot.
#include <fmt/format.h>

#include <algorithm>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

void sort_unique(std::vector<AttemptRef>& refs) {
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
}

db::Params attempt_arrays(const std::vector<AttemptRef>& refs) {
  std::vector<std::int64_t> job_ids, run_leases;
  job_ids.reserve(refs.size());
  run_leases.reserve(refs.size());
  for (const auto& [job_id, run_lease] : refs) {
    job_ids.push_back(job_id);
    run_leases.push_back(run_lease);
  }
  return db::Params().add(job_ids).add(run_leases);
}

constexpr std::string_view kRefs = "refs(job_id, run_lease) AS (SELECT * FROM unnest($1::bigint[], $2::bigint[]))";

}  // namespace

std::string QueueStorage::open_batch_items_sql(bool terminal_rows_close) const {
  std::string sql = fmt::format(
      "SELECT claim_batches.claim_slot, claim_batches.ready_slot, claim_batches.ready_generation, items.job_id, "
      "items.run_lease, items.receipt_id FROM {batches} AS claim_batches "
      "CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids) "
      "AS items(job_id, run_lease, receipt_id) "
      "JOIN refs ON refs.job_id = items.job_id AND refs.run_lease = items.run_lease "
      "WHERE claim_batches.job_ids && $1::bigint[] "
      "AND NOT EXISTS (SELECT 1 FROM {closures} AS closures WHERE closures.claim_slot = claim_batches.claim_slot "
      "AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease) "
      "AND NOT EXISTS (SELECT 1 FROM {closure_batches} AS closure_batches "
      "WHERE closure_batches.claim_slot = claim_batches.claim_slot "
      "AND closure_batches.receipt_ranges @> items.receipt_id)",
      fmt::arg("batches", qualified("lease_claim_batches")), fmt::arg("closures", qualified("lease_claim_closures")),
      fmt::arg("closure_batches", qualified("lease_claim_closure_batches")));
  if (terminal_rows_close) {
    for (auto [table, alias] :
         {std::pair{"done_entries", "done"}, std::pair{"deferred_jobs", "deferred"}, std::pair{"dlq_entries", "dlq"}}) {
      sql += fmt::format(
          " AND NOT EXISTS (SELECT 1 FROM {0} AS {1} WHERE {1}.job_id = items.job_id AND {1}.run_lease = "
          "items.run_lease)",
          qualified(table), alias);
    }
  }
  return sql;
}

// Shared tails of the closure statements: one compact closure batch per
// (claim_slot, ready_slot, ready_generation) of the batch items in `source`,
// and the closed_at fence of row claims that just received a closure row.
std::string QueueStorage::closure_batches_cte(std::string_view source, std::string_view outcome) const {
  return fmt::format(
      "inserted_batches AS (INSERT INTO {0} (claim_slot, ready_slot, ready_generation, outcome, closed_count, "
      "receipt_ids, receipt_ranges, closed_at) "
      "SELECT claim_slot, ready_slot, ready_generation, {2}, count(*)::int, "
      "array_agg(receipt_id ORDER BY receipt_id), "
      "range_agg(int8range(receipt_id, receipt_id + 1) ORDER BY receipt_id), clock_timestamp() "
      "FROM {1} GROUP BY claim_slot, ready_slot, ready_generation RETURNING claim_slot)",
      qualified("lease_claim_closure_batches"), source, outcome);
}

std::string QueueStorage::mark_closed_cte() const {
  return fmt::format(
      "marked AS (UPDATE {} AS claims SET closed_at = COALESCE(claims.closed_at, inserted.closed_at) "
      "FROM inserted WHERE claims.claim_slot = inserted.claim_slot AND claims.job_id = inserted.job_id "
      "AND claims.run_lease = inserted.run_lease RETURNING claims.job_id)",
      qualified("lease_claims"));
}

ModelResult<void> QueueStorage::lock_receipt_completions(db::Executor& db, std::vector<AttemptRef> refs) const {
  if (refs.empty()) return {};
  sort_unique(refs);
  // All keys in one statement and in ascending key order: two transactions
  // with overlapping attempts then wait for each other instead of deadlocking.
  QEL_TRY_DB(
      db.query("WITH locks AS MATERIALIZED (SELECT DISTINCT pg_catalog.hashtextextended("
               "pg_catalog.format('qel.receipt.complete:%s:%s', input.job_id, input.run_lease), 0) AS lock_key "
               "FROM unnest($1::bigint[], $2::bigint[]) AS input(job_id, run_lease) ORDER BY lock_key) "
               "SELECT pg_catalog.pg_advisory_xact_lock(lock_key) FROM locks",
               attempt_arrays(refs)));
  return {};
}

ModelResult<void> QueueStorage::close_receipt_claims(db::Executor& db, std::vector<AttemptRef> refs,
                                                     std::string_view outcome) const {
  if (refs.empty() || !config_.lease_claim_receipts) return {};
  sort_unique(refs);
  QEL_TRY(lock_receipt_completions(db, refs));

  const std::string sql = fmt::format(
      "WITH {refs}, "
      "locked_claims AS (SELECT claims.claim_slot, claims.job_id, claims.run_lease FROM {claims} AS claims "
      "JOIN refs ON refs.job_id = claims.job_id AND refs.run_lease = claims.run_lease "
      "WHERE NOT {closed} FOR UPDATE OF claims), "
      "locked_batch_claims AS ({batch_items} FOR UPDATE OF claim_batches), "
      "closing_claims AS (SELECT claim_slot, job_id, run_lease, $3::text AS outcome, clock_timestamp() AS closed_at "
      "FROM locked_claims), "
      "inserted AS (INSERT INTO {closures} (claim_slot, job_id, run_lease, outcome, closed_at) "
      "SELECT claim_slot, job_id, run_lease, outcome, closed_at FROM closing_claims "
      "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING "
      "RETURNING claim_slot, job_id, run_lease, closed_at), "
      "{inserted_batches}, {marked} "
      "SELECT (SELECT count(*) FROM marked) + (SELECT count(*) FROM inserted_batches) AS closed",
      fmt::arg("refs", kRefs), fmt::arg("claims", qualified("lease_claims")),
      fmt::arg("closed", claim_closed_predicate("claims")), fmt::arg("batch_items", open_batch_items_sql(true)),
      fmt::arg("closures", qualified("lease_claim_closures")),
      fmt::arg("inserted_batches", closure_batches_cte("locked_batch_claims", "$3")),
      fmt::arg("marked", mark_closed_cte()));
  QEL_TRY_DB(db.query(sql, attempt_arrays(refs).add(outcome)));
  return {};
}

ModelResult<void> QueueStorage::rescue_open_receipts(db::Executor& db, const std::vector<AttemptRef>& refs) const {
  // The same attempt may come twice (two lease rows of one attempt). Each
  // receipt must be closed once: a closure batch that listed one twice
  // would count two closures for one receipt and could let a slot with an
  // open receipt be pruned. So the attempts are made distinct here.
  const std::string sql = fmt::format(
      "WITH refs(job_id, run_lease) AS (SELECT DISTINCT * FROM unnest($1::bigint[], $2::bigint[])), "
      "row_claims AS (SELECT claims.claim_slot, claims.job_id, claims.run_lease, 'rescue'::text AS outcome, "
      "clock_timestamp() AS closed_at FROM {claims} AS claims "
      "JOIN refs ON refs.job_id = claims.job_id AND refs.run_lease = claims.run_lease), "
      "batch_claims AS ({batch_items}), "
      "inserted AS (INSERT INTO {closures} (claim_slot, job_id, run_lease, outcome, closed_at) "
      "SELECT claim_slot, job_id, run_lease, outcome, closed_at FROM row_claims "
      "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING "
      "RETURNING claim_slot, job_id, run_lease, closed_at), "
      "{inserted_batches}, {marked} "
      "SELECT (SELECT count(*) FROM marked) + (SELECT count(*) FROM inserted_batches) AS closed",
      fmt::arg("claims", qualified("lease_claims")), fmt::arg("batch_items", open_batch_items_sql(false)),
      fmt::arg("closures", qualified("lease_claim_closures")),
      fmt::arg("inserted_batches", closure_batches_cte("batch_claims", "'rescue'")),
      fmt::arg("marked", mark_closed_cte()));
  QEL_TRY_DB(db.query(sql, attempt_arrays(refs)));
  return {};
}

ModelResult<void> QueueStorage::close_removed_terminal_claims(db::Executor& db,
                                                              const std::vector<DoneEntry>& rows) const {
  std::vector<AttemptRef> refs;
  refs.reserve(rows.size());
  for (const DoneEntry& r : rows) refs.emplace_back(r.job_id, r.run_lease);
  return close_removed_attempt_claims(db, std::move(refs));
}

ModelResult<void> QueueStorage::close_removed_attempt_claims(db::Executor& db, std::vector<AttemptRef> refs) const {
  if (refs.empty() || !config_.lease_claim_receipts) return {};
  // Only attempts that have row claims need a lock and a closure. Narrowing
  // first keeps a move of many rows from taking one advisory lock per row,
  // which would overflow the server's lock table. No claim can appear for
  // an attempt that already ended.
  sort_unique(refs);
  QEL_TRY_DB_ASSIGN(auto claimed,
                    db.query(fmt::format("WITH {} SELECT DISTINCT refs.job_id, refs.run_lease FROM refs "
                                         "WHERE EXISTS (SELECT 1 FROM {} AS claims WHERE claims.job_id = "
                                         "refs.job_id AND claims.run_lease = refs.run_lease)",
                                         kRefs, qualified("lease_claims")),
                             attempt_arrays(refs)));
  refs.clear();
  for (int i = 0; i < claimed.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(const auto job_id, claimed.row(i).get<std::int64_t>(0));
    QEL_TRY_DB_ASSIGN(const auto run_lease, claimed.row(i).get<std::int64_t>(1));
    refs.emplace_back(job_id, run_lease);
  }
  if (refs.empty()) return {};
  QEL_TRY(lock_receipt_completions(db, refs));
  // A terminal or dead-letter row is itself closure evidence; once it is
  // deleted, only a closure row keeps the attempt's row claims from
  // reopening.
  const std::string sql = fmt::format(
      "WITH {refs}, "
      "inserted AS (INSERT INTO {closures} (claim_slot, job_id, run_lease, outcome, closed_at) "
      "SELECT claims.claim_slot, claims.job_id, claims.run_lease, 'terminal_removed', clock_timestamp() "
      "FROM {claims} AS claims JOIN refs ON refs.job_id = claims.job_id AND refs.run_lease = claims.run_lease "
      "ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING "
      "RETURNING claim_slot, job_id, run_lease, closed_at), "
      "{marked} SELECT count(*) FROM marked",
      fmt::arg("refs", kRefs), fmt::arg("closures", qualified("lease_claim_closures")),
      fmt::arg("claims", qualified("lease_claims")), fmt::arg("marked", mark_closed_cte()));
  QEL_TRY_DB(db.query(sql, attempt_arrays(refs)));
  return {};
}

}  // namespace qel::queue_storage
