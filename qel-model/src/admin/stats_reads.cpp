#include "admin/stats_reads.h"

#include <fmt/format.h>

#include "admin/routing.h"
#include "job/job_row.h"

namespace qel::admin {
namespace {

constexpr std::string_view kCanonicalCounts =
    "SELECT v.state, v.total FROM ("
    "SELECT COALESCE(sum(scheduled), 0)::bigint AS scheduled, COALESCE(sum(available), 0)::bigint AS available, "
    "COALESCE(sum(running), 0)::bigint AS running, COALESCE(sum(completed), 0)::bigint AS completed, "
    "COALESCE(sum(retryable), 0)::bigint AS retryable, COALESCE(sum(failed), 0)::bigint AS failed, "
    "COALESCE(sum(cancelled), 0)::bigint AS cancelled, COALESCE(sum(waiting_external), 0)::bigint AS "
    "waiting_external "
    "FROM qel.queue_state_counts"
    ") s,"
    "LATERAL (VALUES ('scheduled'::qel.job_state, s.scheduled), ('available'::qel.job_state, s.available), "
    "('running'::qel.job_state, s.running), ('completed'::qel.job_state, s.completed), "
    "('retryable'::qel.job_state, s.retryable), ('failed'::qel.job_state, s.failed), "
    "('cancelled'::qel.job_state, s.cancelled), ('waiting_external'::qel.job_state, s.waiting_external)"
    ") AS v(state, total)";

// {0}: the quoted substrate schema.
constexpr std::string_view kQueueStorageCounts =
    "SELECT "
    "COALESCE((SELECT count(*)::bigint FROM {0}.deferred_jobs WHERE state = 'scheduled'), 0) AS scheduled, "
    "COALESCE(("
    "SELECT count(*)::bigint FROM {0}.ready_entries AS ready JOIN {0}.queue_claim_heads AS claims "
    "ON claims.queue = ready.queue AND claims.priority = ready.priority AND claims.enqueue_shard = ready.enqueue_shard "
    "WHERE ready.lane_seq >= {0}.sequence_next_value(claims.seq_name) AND NOT EXISTS ("
    "SELECT 1 FROM {0}.ready_tombstones AS tomb WHERE tomb.queue = ready.queue AND tomb.priority = ready.priority "
    "AND tomb.enqueue_shard = ready.enqueue_shard AND tomb.lane_seq = ready.lane_seq "
    "AND tomb.ready_slot = ready.ready_slot AND tomb.ready_generation = ready.ready_generation)"
    "), 0) AS available, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.leases WHERE state = 'running'), 0) AS running, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.terminal_jobs WHERE state = 'completed'), 0) AS completed, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.deferred_jobs WHERE state = 'retryable'), 0) AS retryable, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.done_entries WHERE state = 'failed'), 0) "
    "+ COALESCE((SELECT count(*)::bigint FROM {0}.dlq_entries), 0) AS failed, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.done_entries WHERE state = 'cancelled'), 0) AS cancelled, "
    "COALESCE((SELECT count(*)::bigint FROM {0}.leases WHERE state = 'waiting_external'), 0) AS waiting_external";

// The substrate schema as SQL text, or nothing while the jobs are canonical.
ModelResult<std::optional<std::string>> active_sql_schema(db::Executor& db) {
  QEL_TRY_ASSIGN(auto storage, registered_queue_storage(db));
  if (!storage) return std::optional<std::string>{};
  // qualified("x") is the quoted schema, a full stop and the name.
  auto table = storage->qualified("x");
  return std::optional(table.substr(0, table.size() - 2));
}

ModelResult<std::vector<std::string>> names(db::Pool& pool, std::string_view canonical, std::string_view column) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto schema, active_sql_schema(conn.get()));
  std::string sql = schema ? fmt::format("{} SELECT DISTINCT {} FROM current_jobs ORDER BY {}", current_jobs_sql(*schema),
                                         column, column)
                           : std::string(canonical);
  QEL_TRY_DB_ASSIGN(auto result, conn->query(sql));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto name, result.row(i).get<std::string>(0));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::string current_jobs_sql(const std::string& s) {
  return fmt::format(
      "\nWITH current_available AS (\n"
      "SELECT ready.job_id, ready.kind, ready.queue, 'available'::qel.job_state AS state, ready.created_at, "
      "ready.run_at, NULL::timestamptz AS finalized_at\n"
      "FROM {0}.ready_entries AS ready\n"
      "JOIN {0}.queue_claim_heads AS claims ON claims.queue = ready.queue AND claims.priority = ready.priority AND "
      "claims.enqueue_shard = ready.enqueue_shard\n"
      "WHERE ready.lane_seq >= {0}.sequence_next_value(claims.seq_name)\n"
      "AND NOT EXISTS (SELECT 1 FROM {0}.ready_tombstones AS tomb WHERE tomb.ready_slot = ready.ready_slot AND "
      "tomb.ready_generation = ready.ready_generation AND tomb.queue = ready.queue AND tomb.priority = "
      "ready.priority AND tomb.enqueue_shard = ready.enqueue_shard AND tomb.lane_seq = ready.lane_seq)\n"
      "), current_jobs AS (\n"
      "SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM current_available\n"
      "UNION ALL SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {0}.deferred_jobs\n"
      "UNION ALL SELECT leases.job_id, ready.kind, leases.queue, leases.state, ready.created_at, ready.run_at, "
      "NULL::timestamptz AS finalized_at FROM {0}.leases AS leases JOIN {0}.ready_entries AS ready ON "
      "ready.ready_slot = leases.ready_slot AND ready.ready_generation = leases.ready_generation AND ready.queue = "
      "leases.queue AND ready.priority = leases.priority AND ready.enqueue_shard = leases.enqueue_shard AND "
      "ready.lane_seq = leases.lane_seq\n"
      "UNION ALL SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {0}.terminal_jobs\n"
      "UNION ALL SELECT job_id, kind, queue, 'failed'::qel.job_state AS state, created_at, run_at, finalized_at "
      "FROM {0}.dlq_entries\n"
      ")\n",
      s);
}

ModelResult<StateCounts> state_counts(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto schema, active_sql_schema(conn.get()));
  StateCounts counts;
  if (!schema) {
    QEL_TRY_DB_ASSIGN(auto result, conn->query(kCanonicalCounts));
    for (int i = 0; i < result.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(auto state, read_state_column(result.row(i)));
      QEL_TRY_DB_ASSIGN(auto total, result.row(i).get<std::int64_t>(1));
      counts[state] = total;
    }
    return counts;
  }
  QEL_TRY_DB_ASSIGN(auto result, conn->query(fmt::format(kQueueStorageCounts, *schema)));
  QEL_TRY_DB_ASSIGN(auto row, result.first());
  for (size_t i = 0; i < kAllJobStates.size(); ++i) {
    QEL_TRY_DB_ASSIGN(auto total, row.get<std::int64_t>(static_cast<int>(i)));
    counts[kAllJobStates[i]] = total;
  }
  return counts;
}

ModelResult<std::vector<std::string>> distinct_kinds(db::Pool& pool) {
  return names(pool, "SELECT kind FROM qel.job_kind_catalog WHERE ref_count > 0 ORDER BY kind", "kind");
}

ModelResult<std::vector<std::string>> distinct_queues(db::Pool& pool) {
  return names(pool, "SELECT queue FROM qel.job_queue_catalog WHERE ref_count > 0 ORDER BY queue", "queue");
}

}  // namespace qel::admin
