#include "admin/queues.h"

#include <fmt/format.h>

#include <cmath>

#include "admin/internal/current_jobs.h"
#include "admin/internal/bulk_engine.h"
#include "admin/canonical_jobs.h"
#include "admin/job_rollups.h"
#include "routing/routing.h"
#include "job/job_row.h"
#include "queue_storage/internal/queue_storage.h"

namespace qel::admin {

using routing::on_engine;
namespace {

using queue_storage::ClaimCursorAdvance;
using queue_storage::QueueStorage;

// A runtime instance is live while last_seen_at plus three times its
// snapshot interval's whole seconds (at least 30) has not passed. Compared
// as a number of seconds, so that no interval or timestamp is built from a
// worker's value: a huge interval saturates into "live" instead of
// overflowing into an error.
constexpr std::string_view kRuntimeLive =
    "EXTRACT(EPOCH FROM (now() - runtime.last_seen_at)) <= "
    "GREATEST((GREATEST(runtime.snapshot_interval_ms, 1000) / 1000) * 3, 30)";

// The same window rule for a descriptor row under `alias`.
std::string descriptor_stale(std::string_view alias) {
  return fmt::format(
      "CASE WHEN {0}.last_seen_at IS NULL THEN FALSE ELSE EXTRACT(EPOCH FROM (now() - {0}.last_seen_at)) > "
      "GREATEST((COALESCE({0}.sync_interval_ms, 10000) / 1000) * 3, 30) END AS descriptor_stale",
      alias);
}

// Names that some worker reports under `hashes` (stale workers included),
// and per name the number of distinct hashes among live workers.
std::string reported_names(std::string_view hashes, std::string_view key) {
  return fmt::format(
      "SELECT DISTINCT descriptor.key AS {1} FROM qel.runtime_instances AS runtime "
      "CROSS JOIN LATERAL jsonb_each_text(runtime.{0}) AS descriptor(key, value)",
      hashes, key);
}
std::string live_variants(std::string_view hashes, std::string_view key) {
  return fmt::format(
      "SELECT descriptor.key AS {1}, count(DISTINCT descriptor.value)::bigint AS descriptor_variant_count "
      "FROM qel.runtime_instances AS runtime CROSS JOIN LATERAL jsonb_each_text(runtime.{0}) AS descriptor(key, value) "
      "WHERE {2} GROUP BY descriptor.key",
      hashes, key, kRuntimeLive);
}

std::string descriptor_columns(std::string_view d, std::string_view variants) {
  return fmt::format(
      "{0}.display_name, {0}.description, {0}.owner, {0}.docs_url, COALESCE({0}.tags, ARRAY[]::text[]) AS tags, "
      "COALESCE({0}.extra, '{{}}'::jsonb) AS extra, {0}.last_seen_at AS descriptor_last_seen_at, {2}, "
      "COALESCE({1}.descriptor_variant_count, 0) > 1 AS descriptor_mismatch",
      d, variants, descriptor_stale(d));
}

// What differs between the engines' overview statements: where the jobs
// and their per-queue figures are read from.
struct Sources {
  std::string with;       // "WITH " or the prelude and a comma
  std::string names;      // the first source of all names
  std::string counts;     // a per-queue count table: empty in canonical (the cache is joined)
  std::string lag;        // per queue with available jobs: lag_seconds
  std::string completed;  // per queue: completed_last_hour
};

// The earliest run_at of a queue's available jobs, found by one seek per
// priority (1 to 4) in the dequeue index instead of a scan of every
// available job: the overview must not slow down as the backlog grows.
constexpr std::string_view kCanonicalLag =
    "SELECT q.queue, EXTRACT(EPOCH FROM (now() - first.run_at))::float8 AS lag_seconds FROM all_queues AS q "
    "CROSS JOIN LATERAL (SELECT min(head.run_at) AS run_at FROM (VALUES (1::smallint), (2::smallint), "
    "(3::smallint), (4::smallint)) AS lane(priority) CROSS JOIN LATERAL (SELECT run_at FROM qel.jobs_hot "
    "WHERE queue = q.queue AND priority = lane.priority AND state = 'available' ORDER BY run_at LIMIT 1) AS head) "
    "AS first WHERE first.run_at IS NOT NULL";

// Completions of the last hour per queue or per kind (`key`).
std::string canonical_completed(std::string_view key) {
  return fmt::format("SELECT {0}, count(*)::bigint AS completed_last_hour FROM qel.jobs_hot WHERE state = "
                     "'completed' AND finalized_at > now() - interval '1 hour' GROUP BY {0}",
                     key);
}

// With the rollups installed, the completions of the last hour come from
// them instead of the hot table's completions of a whole hour.
Sources canonical_sources(bool rollups = false) {
  return {"WITH ", "SELECT queue FROM qel.queue_state_counts", "", std::string(kCanonicalLag),
          rollups ? rolled_up_completions("queue") : canonical_completed("queue")};
}

// The substrate's per-queue figures as the CTE `name`, from one pass over
// current_jobs: read once, the prelude is planned inline instead of being
// copied row by row for each of several readers.
std::string substrate_queue_counts(std::string_view name) {
  return fmt::format(
      "{} AS (SELECT queue, "
      "count(*) FILTER (WHERE state = 'scheduled')::bigint AS scheduled, "
      "count(*) FILTER (WHERE state = 'available')::bigint AS available, "
      "count(*) FILTER (WHERE state = 'running')::bigint AS running, "
      "count(*) FILTER (WHERE state = 'retryable')::bigint AS retryable, "
      "count(*) FILTER (WHERE state = 'failed')::bigint AS failed, "
      "count(*) FILTER (WHERE state = 'waiting_external')::bigint AS waiting_external, "
      "min(run_at) FILTER (WHERE state = 'available') AS first_available_at, "
      "count(*) FILTER (WHERE state = 'completed' AND finalized_at > clock_timestamp() - interval '1 hour')"
      "::bigint AS completed_last_hour "
      "FROM current_jobs GROUP BY queue),\n",
      name);
}

constexpr std::string_view kSubstrateLag =
    "SELECT queue, EXTRACT(EPOCH FROM (clock_timestamp() - first_available_at))::float8 AS lag_seconds "
    "FROM {} WHERE first_available_at IS NOT NULL";

// A queue with a job has a row of queue_counts, so its names are those of
// current_jobs.
Sources queued_sources(const QueueStorage& storage) {
  return {current_jobs_prelude(storage) + ",\n", "SELECT queue FROM queue_counts", substrate_queue_counts("queue_counts"),
          fmt::format(kSubstrateLag, "queue_counts"), "SELECT queue, completed_last_hour FROM queue_counts"};
}

// During a mixed transition: the substrate's figures added to those of the
// canonical remainder, which come from the canonical cache and seeks, as
// in the canonical engine.
Sources mixed_sources(const QueueStorage& storage) {
  return {current_jobs_prelude(storage) + ",\n", "SELECT queue FROM queue_counts",
          substrate_queue_counts("substrate_counts") +
              "queue_counts AS (SELECT queue, sum(scheduled)::bigint AS scheduled, sum(available)::bigint AS "
              "available, sum(running)::bigint AS running, sum(retryable)::bigint AS retryable, sum(failed)::bigint AS "
              "failed, sum(waiting_external)::bigint AS waiting_external FROM (SELECT queue, scheduled, available, "
              "running, retryable, failed, waiting_external FROM substrate_counts UNION ALL SELECT queue, scheduled, "
              "available, running, retryable, failed, waiting_external FROM qel.queue_state_counts) AS engines "
              "GROUP BY queue),\n",
          fmt::format("SELECT queue, max(lag_seconds) AS lag_seconds FROM ({} UNION ALL {}) AS lags GROUP BY queue",
                      fmt::format(kSubstrateLag, "substrate_counts"), kCanonicalLag),
          fmt::format("SELECT queue, sum(completed_last_hour)::bigint AS completed_last_hour FROM (SELECT queue, "
                      "completed_last_hour FROM substrate_counts UNION ALL {}) AS completed GROUP BY queue",
                      canonical_completed("queue"))};
}

std::string queue_overview_sql(const Sources& s) {
  const std::string counts = s.counts.empty() ? "qel.queue_state_counts" : "queue_counts";
  return s.with + fmt::format(
                      "{counts_cte}all_queues AS ({names} UNION SELECT queue FROM qel.queue_descriptors UNION SELECT "
                      "queue FROM qel.queue_meta UNION {reported}),\n"
                      "live_queue_descriptor_variants AS ({variants}),\n"
                      "available_lag AS ({lag}),\n"
                      "completed_recent AS ({completed})\n"
                      "SELECT q.queue, {descriptor}, "
                      "COALESCE(qs.scheduled + qs.available + qs.running + qs.retryable + qs.waiting_external, 0) "
                      "AS total_queued, COALESCE(qs.scheduled, 0) AS scheduled, COALESCE(qs.available, 0) AS "
                      "available, COALESCE(qs.retryable, 0) AS retryable, COALESCE(qs.running, 0) AS running, "
                      "COALESCE(qs.failed, 0) AS failed, COALESCE(qs.waiting_external, 0) AS waiting_external, "
                      "COALESCE(cr.completed_last_hour, 0) AS completed_last_hour, al.lag_seconds, "
                      "COALESCE(qm.paused, FALSE) AS paused\n"
                      "FROM all_queues AS q LEFT JOIN {counts} AS qs ON qs.queue = q.queue "
                      "LEFT JOIN qel.queue_descriptors AS qd ON qd.queue = q.queue "
                      "LEFT JOIN live_queue_descriptor_variants AS qdv ON qdv.queue = q.queue "
                      "LEFT JOIN available_lag AS al ON al.queue = q.queue "
                      "LEFT JOIN completed_recent AS cr ON cr.queue = q.queue "
                      "LEFT JOIN qel.queue_meta AS qm ON qm.queue = q.queue ORDER BY q.queue",
                      fmt::arg("names", s.names), fmt::arg("reported", reported_names("queue_descriptor_hashes", "queue")),
                      fmt::arg("variants", live_variants("queue_descriptor_hashes", "queue")),
                      fmt::arg("counts_cte", s.counts), fmt::arg("lag", s.lag), fmt::arg("completed", s.completed),
                      fmt::arg("descriptor", descriptor_columns("qd", "qdv")), fmt::arg("counts", counts));
}

// The per-kind figures of each engine's form of the kind overview: the
// canonical engine's from its caches and rollups when they are installed.
enum class KindFigures { Canonical, RolledUp, Queued, Mixed };

// The substrate's jobs per (kind, queue) pair, from one pass over
// current_jobs, as the CTE `name`.
std::string substrate_kind_pairs(std::string_view name) {
  return fmt::format(
      "{} AS (SELECT kind, queue, count(*) AS jobs, count(*) FILTER (WHERE state = 'completed' AND "
      "finalized_at > clock_timestamp() - interval '1 hour') AS completed FROM current_jobs GROUP BY kind, queue),\n",
      name);
}

std::string kind_overview_sql(const Sources& s, KindFigures figures) {
  const bool queued = figures == KindFigures::Queued || figures == KindFigures::Mixed;
  // In queue storage every figure comes from one pass over current_jobs,
  // as in the queue overview; a kind with a job has a row of kind_counts.
  // During a mixed transition the canonical remainder adds its catalog's
  // reference counts, its (kind, queue) pairs and its completions.
  const std::string names = queued ? "SELECT kind FROM kind_counts"
                                   : "SELECT kind FROM qel.job_kind_catalog WHERE ref_count > 0";
  // In the canonical engine a kind's job count is the catalog's reference
  // count; in queue storage every job of the kind the substrate holds.
  // Queues are counted over the distinct (kind, queue) pairs, a hash
  // aggregate of at most kinds x queues groups: count(DISTINCT queue) sorts
  // every job row and spills to disk on millions of them.
  std::string counts_cte;
  if (figures == KindFigures::Queued) {
    counts_cte = substrate_kind_pairs("pairs") +
                 "kind_counts AS (SELECT kind, sum(jobs)::bigint AS job_count, count(queue)::bigint AS queue_count, "
                 "sum(completed)::bigint AS completed_last_hour FROM pairs GROUP BY kind),\n";
  } else if (figures == KindFigures::Mixed) {
    counts_cte = substrate_kind_pairs("substrate_pairs") +
                 "pairs AS (SELECT kind, queue, sum(jobs)::bigint AS jobs, sum(completed)::bigint AS completed FROM "
                 "(SELECT kind, queue, jobs, completed FROM substrate_pairs UNION ALL SELECT kind, queue, 0, 0 FROM "
                 "qel.jobs_hot GROUP BY kind, queue) AS engines GROUP BY kind, queue),\n"
                 "kind_counts AS (SELECT k.kind, sum(k.jobs)::bigint + COALESCE(max(c.ref_count), 0)::bigint AS "
                 "job_count, count(k.queue)::bigint AS queue_count, sum(k.completed)::bigint AS completed_last_hour "
                 "FROM pairs AS k LEFT JOIN qel.job_kind_catalog AS c ON c.kind = k.kind GROUP BY k.kind UNION ALL "
                 "SELECT c.kind, c.ref_count::bigint, 0, 0 FROM qel.job_kind_catalog AS c WHERE c.ref_count > 0 AND "
                 "NOT EXISTS (SELECT FROM pairs WHERE pairs.kind = c.kind)),\n";
  } else if (figures == KindFigures::RolledUp) {
    counts_cte = fmt::format("queue_counts AS ({}),\n", rolled_up_kind_queues());
  } else {
    counts_cte = "queue_counts AS (SELECT kind, count(queue)::bigint AS queue_count FROM (SELECT kind, queue FROM "
                 "qel.jobs_hot GROUP BY kind, queue) AS pairs GROUP BY kind),\n";
  }
  const std::string counts_join = queued ? "LEFT JOIN kind_counts AS kc ON kc.kind = k.kind"
                                         : "LEFT JOIN qel.job_kind_catalog AS kc ON kc.kind = k.kind "
                                           "LEFT JOIN queue_counts AS qc ON qc.kind = k.kind";
  const std::string count_columns = queued ? "COALESCE(kc.job_count, 0) AS job_count, COALESCE(kc.queue_count, 0) AS "
                                             "queue_count"
                                           : "COALESCE(kc.ref_count, 0) AS job_count, COALESCE(qc.queue_count, 0) AS "
                                             "queue_count";
  std::string completed = "SELECT kind, completed_last_hour FROM kind_counts";
  if (figures == KindFigures::Canonical) completed = canonical_completed("kind");
  if (figures == KindFigures::RolledUp) completed = rolled_up_completions("kind");
  if (figures == KindFigures::Mixed) {
    completed = fmt::format(
        "SELECT kind, sum(completed_last_hour)::bigint AS completed_last_hour FROM (SELECT kind, completed_last_hour "
        "FROM kind_counts UNION ALL {}) AS completed GROUP BY kind",
        canonical_completed("kind"));
  }
  return s.with + fmt::format(
                      "{counts_cte}all_kinds AS ({names} UNION SELECT kind FROM qel.job_kind_descriptors UNION "
                      "{reported}),\n"
                      "live_kind_descriptor_variants AS ({variants}),\n"
                      "completed_recent AS ({completed})\n"
                      "SELECT k.kind, {descriptor}, {count_columns}, "
                      "COALESCE(cr.completed_last_hour, 0) AS completed_last_hour\n"
                      "FROM all_kinds AS k {counts_join} "
                      "LEFT JOIN qel.job_kind_descriptors AS kd ON kd.kind = k.kind "
                      "LEFT JOIN live_kind_descriptor_variants AS kdv ON kdv.kind = k.kind "
                      "LEFT JOIN completed_recent AS cr ON cr.kind = k.kind ORDER BY k.kind",
                      fmt::arg("names", names),
                      fmt::arg("reported", reported_names("job_kind_descriptor_hashes", "kind")),
                      fmt::arg("variants", live_variants("job_kind_descriptor_hashes", "kind")),
                      fmt::arg("counts_cte", counts_cte), fmt::arg("completed", completed),
                      fmt::arg("descriptor", descriptor_columns("kd", "kdv")),
                      fmt::arg("count_columns", count_columns), fmt::arg("counts_join", counts_join));
}

// The descriptor columns every overview row carries.
db::DbResult<DescriptorStatus> read_descriptor(const db::Row& row) {
  DescriptorStatus o;
  QEL_TRY_ASSIGN(o.descriptor, Descriptor::from_row(row));
  QEL_TRY_ASSIGN(o.last_seen_at, row.get<std::optional<Timestamp>>("descriptor_last_seen_at"));
  QEL_TRY_ASSIGN(o.stale, row.get<bool>("descriptor_stale"));
  QEL_TRY_ASSIGN(o.mismatch, row.get<bool>("descriptor_mismatch"));
  return o;
}

db::DbResult<QueueOverview> read_queue_overview(const db::Row& row) {
  QueueOverview o;
  QEL_TRY_ASSIGN(o.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(o.descriptor, read_descriptor(row));
  QEL_TRY_ASSIGN(o.total_queued, row.get<std::int64_t>("total_queued"));
  QEL_TRY_ASSIGN(o.scheduled, row.get<std::int64_t>("scheduled"));
  QEL_TRY_ASSIGN(o.available, row.get<std::int64_t>("available"));
  QEL_TRY_ASSIGN(o.retryable, row.get<std::int64_t>("retryable"));
  QEL_TRY_ASSIGN(o.running, row.get<std::int64_t>("running"));
  QEL_TRY_ASSIGN(o.failed, row.get<std::int64_t>("failed"));
  QEL_TRY_ASSIGN(o.waiting_external, row.get<std::int64_t>("waiting_external"));
  QEL_TRY_ASSIGN(o.completed_last_hour, row.get<std::int64_t>("completed_last_hour"));
  QEL_TRY_ASSIGN(o.lag_seconds, row.get<std::optional<double>>("lag_seconds"));
  QEL_TRY_ASSIGN(o.paused, row.get<bool>("paused"));
  return o;
}

db::DbResult<KindOverview> read_kind_overview(const db::Row& row) {
  KindOverview o;
  QEL_TRY_ASSIGN(o.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(o.descriptor, read_descriptor(row));
  QEL_TRY_ASSIGN(o.job_count, row.get<std::int64_t>("job_count"));
  QEL_TRY_ASSIGN(o.queue_count, row.get<std::int64_t>("queue_count"));
  QEL_TRY_ASSIGN(o.completed_last_hour, row.get<std::int64_t>("completed_last_hour"));
  return o;
}

template <class T, class Read>
ModelResult<std::vector<T>> rows_of(const db::QueryResult& result, Read read) {
  std::vector<T> out;
  out.reserve(result.rows());
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto o, read(result.row(i)));
    out.push_back(std::move(o));
  }
  return out;
}

template <class T, class Read>
ModelResult<std::vector<T>> fetch(db::Executor& db, const std::string& sql, Read read) {
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql, db::Params()));
  return rows_of<T>(result, read);
}

// ---- counts by state ----

constexpr std::string_view kCanonicalCounts =
    "SELECT v.state, v.total FROM (SELECT COALESCE(sum(scheduled), 0)::bigint AS scheduled, "
    "COALESCE(sum(available), 0)::bigint AS available, COALESCE(sum(running), 0)::bigint AS running, "
    "COALESCE(sum(completed), 0)::bigint AS completed, COALESCE(sum(retryable), 0)::bigint AS retryable, "
    "COALESCE(sum(failed), 0)::bigint AS failed, COALESCE(sum(cancelled), 0)::bigint AS cancelled, "
    "COALESCE(sum(waiting_external), 0)::bigint AS waiting_external FROM qel.queue_state_counts) AS s "
    "CROSS JOIN LATERAL (VALUES ('scheduled'::qel.job_state, s.scheduled), "
    "('available'::qel.job_state, s.available), ('running'::qel.job_state, s.running), "
    "('completed'::qel.job_state, s.completed), ('retryable'::qel.job_state, s.retryable), "
    "('failed'::qel.job_state, s.failed), ('cancelled'::qel.job_state, s.cancelled), "
    "('waiting_external'::qel.job_state, s.waiting_external)) AS v(state, total)";

ModelResult<std::map<JobState, std::int64_t>> counts_canonical(const db::QueryResult& result) {
  std::map<JobState, std::int64_t> out;
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    QEL_TRY_DB_ASSIGN(auto state, read_state_column(row));
    QEL_TRY_DB_ASSIGN(auto total, row.get<std::int64_t>("total"));
    out[state] = total;
  }
  return out;
}

ModelResult<std::map<JobState, std::int64_t>> counts_queued(db::Executor& db, const QueueStorage& storage) {
  // Every count but the terminal ones reads the prelude, so that a job is
  // counted once and an attempt held only by its receipt counts as running.
  QEL_TRY_DB_ASSIGN(
      auto result,
      db.query_prepared(current_jobs_prelude(storage) +
                 fmt::format(
                     ", live AS (SELECT "
                     "count(*) FILTER (WHERE state = 'scheduled')::bigint AS scheduled, "
                     "count(*) FILTER (WHERE state = 'available')::bigint AS available, "
                     "count(*) FILTER (WHERE state = 'running')::bigint AS running, "
                     "count(*) FILTER (WHERE state = 'retryable')::bigint AS retryable, "
                     "count(*) FILTER (WHERE state = 'waiting_external')::bigint AS waiting_external "
                     "FROM current_jobs WHERE state IN ('scheduled', 'available', 'running', 'retryable', "
                     "'waiting_external'))\n"
                     "SELECT COALESCE(live.scheduled, 0) AS scheduled, COALESCE(live.available, 0) AS available, "
                     "COALESCE(live.running, 0) AS running, "
                     "COALESCE((SELECT count(*) FROM {terminal} WHERE state = 'completed'), 0)::bigint AS completed, "
                     "COALESCE(live.retryable, 0) AS retryable, "
                     "(COALESCE((SELECT count(*) FROM {done} WHERE state = 'failed'), 0) + "
                     "COALESCE((SELECT count(*) FROM {dlq}), 0))::bigint AS failed, "
                     "COALESCE((SELECT count(*) FROM {done} WHERE state = 'cancelled'), 0)::bigint AS cancelled, "
                     "COALESCE(live.waiting_external, 0) AS waiting_external FROM live",
                     fmt::arg("terminal", storage.qualified("terminal_jobs")),
                     fmt::arg("done", storage.qualified("done_entries")),
                     fmt::arg("dlq", storage.qualified("dlq_entries"))),
                 db::Params()));
  QEL_TRY_DB_ASSIGN(auto row, result.first());
  std::map<JobState, std::int64_t> out;
  for (const JobState state : kAllJobStates) {
    QEL_TRY_DB_ASSIGN(out[state], row.get<std::int64_t>(std::string(job_state::as_str(state))));
  }
  return out;
}

// ---- drain ----

ModelResult<std::uint64_t> drain_canonical(db::Executor& tx, const std::string& queue) {
  static const std::string drain =
      change_canonical_jobs("queue = $1 AND state IN ('available', 'scheduled', 'retryable', 'waiting_external')",
                            kCancelValues, CanonicalTables::Both);
  QEL_TRY_DB_ASSIGN(auto n, tx.execute(drain, db::Params().add(queue)));
  return n;
}

ModelResult<std::uint64_t> drain_queued(db::Executor& tx, const QueueStorage& storage, const std::string& queue,
                                          std::vector<ClaimCursorAdvance>& advances) {
  // The queue's own lanes and rows, not every current job of the substrate;
  // the cancel decides on each candidate, and leaves alone a job that a
  // claim has started meanwhile, as the canonical drain does.
  QEL_TRY_ASSIGN(const auto ids, storage.queue_waiting_candidates(tx, queue));
  QEL_TRY_ASSIGN(auto cancelled, cancel_queued_jobs(tx, storage, ids, advances, true));
  return static_cast<std::uint64_t>(cancelled.size());
}

}  // namespace

void DescriptorStatus::write_members(Json& o) const {
  descriptor.write_members(o);
  o["descriptor_last_seen_at"] = timestamp_json(last_seen_at);
  o["descriptor_stale"] = stale;
  o["descriptor_mismatch"] = mismatch;
}

Json QueueOverview::to_json() const {
  Json o = Json::object();
  o["queue"] = queue;
  descriptor.write_members(o);
  o["total_queued"] = total_queued;
  o["scheduled"] = scheduled;
  o["available"] = available;
  o["retryable"] = retryable;
  o["running"] = running;
  o["failed"] = failed;
  o["waiting_external"] = waiting_external;
  o["completed_last_hour"] = completed_last_hour;
  o["lag_seconds"] = lag_seconds && std::isfinite(*lag_seconds) ? Json(*lag_seconds) : Json(nullptr);
  o["paused"] = paused;
  return o;
}

Json KindOverview::to_json() const {
  Json o = Json::object();
  o["kind"] = kind;
  descriptor.write_members(o);
  o["job_count"] = job_count;
  o["queue_count"] = queue_count;
  o["completed_last_hour"] = completed_last_hour;
  return o;
}

ModelResult<std::vector<QueueOverview>> queue_overviews(db::Pool& pool) {
  static const std::string canonical = queue_overview_sql(canonical_sources());
  static const std::string rolled_up = queue_overview_sql(canonical_sources(true));
  return on_engine(
      pool,
      [](db::Transaction& tx) -> ModelResult<std::vector<QueueOverview>> {
        QEL_TRY_ASSIGN(const bool rollups, job_rollups_installed(tx));
        return fetch<QueueOverview>(tx, rollups ? rolled_up : canonical, read_queue_overview);
      },
      [](db::Transaction& tx, const QueueStorage& storage) {
        return fetch<QueueOverview>(tx, queue_overview_sql(queued_sources(storage)), read_queue_overview);
      },
      [](db::Transaction& tx, const QueueStorage& storage) {
        return fetch<QueueOverview>(tx, queue_overview_sql(mixed_sources(storage)), read_queue_overview);
      });
}

ModelResult<std::vector<KindOverview>> job_kind_overviews(db::Pool& pool) {
  static const std::string canonical = kind_overview_sql(canonical_sources(), KindFigures::Canonical);
  static const std::string rolled_up = kind_overview_sql(canonical_sources(), KindFigures::RolledUp);
  return on_engine(
      pool,
      [](db::Transaction& tx) -> ModelResult<std::vector<KindOverview>> {
        QEL_TRY_ASSIGN(const bool rollups, job_rollups_installed(tx));
        return fetch<KindOverview>(tx, rollups ? rolled_up : canonical, read_kind_overview);
      },
      [](db::Transaction& tx, const QueueStorage& storage) {
        return fetch<KindOverview>(tx, kind_overview_sql(queued_sources(storage), KindFigures::Queued),
                                   read_kind_overview);
      },
      [](db::Transaction& tx, const QueueStorage& storage) {
        return fetch<KindOverview>(tx, kind_overview_sql(mixed_sources(storage), KindFigures::Mixed),
                                   read_kind_overview);
      });
}

ModelResult<std::map<JobState, std::int64_t>> job_state_counts(db::Pool& pool) {
  return on_engine(
      pool,
      [](db::Transaction& tx) -> ModelResult<std::map<JobState, std::int64_t>> {
        QEL_TRY_DB_ASSIGN(auto result, tx.query_prepared(kCanonicalCounts, db::Params()));
        return counts_canonical(result);
      },
      [](db::Transaction& tx, const QueueStorage& storage) { return counts_queued(tx, storage); },
      // Both engines' counts: the canonical cache still follows the
      // canonical tables, and a job is in one engine only.
      [](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::map<JobState, std::int64_t>> {
        QEL_TRY_DB_ASSIGN(auto result, tx.query_prepared(kCanonicalCounts, db::Params()));
        QEL_TRY_ASSIGN(auto counts, counts_canonical(result));
        QEL_TRY_ASSIGN(const auto queued, counts_queued(tx, storage));
        for (const auto& [state, total] : queued) counts[state] += total;
        return counts;
      });
}

ModelResult<void> pause_queue(db::Pool& pool, const std::string& queue, const std::optional<std::string>& paused_by) {
  QEL_TRY_DB(pool.execute("INSERT INTO qel.queue_meta (queue, paused, paused_at, paused_by) VALUES ($1, TRUE, now(), "
                          "$2) ON CONFLICT (queue) DO UPDATE SET paused = TRUE, paused_at = now(), paused_by = $2",
                          db::Params().add(queue).add(paused_by)));
  return {};
}

ModelResult<void> resume_queue(db::Pool& pool, const std::string& queue) {
  QEL_TRY_DB(pool.execute("UPDATE qel.queue_meta SET paused = FALSE WHERE queue = $1", db::Params().add(queue)));
  return {};
}

ModelResult<std::uint64_t> drain_queue(db::Pool& pool, const std::string& queue) {
  return cancel_on_engine(
      pool, [&](db::Transaction& tx) { return drain_canonical(tx, queue); },
      [&](db::Transaction& tx, const QueueStorage& storage, std::vector<ClaimCursorAdvance>& advances) {
        return drain_queued(tx, storage, queue, advances);
      },
      [&](db::Transaction& tx, const QueueStorage& storage,
          std::vector<ClaimCursorAdvance>& advances) -> ModelResult<std::uint64_t> {
        QEL_TRY_ASSIGN(const auto canonical, drain_canonical(tx, queue));
        QEL_TRY_ASSIGN(const auto queued, drain_queued(tx, storage, queue, advances));
        return canonical + queued;
      });
}

}  // namespace qel::admin
