#include "admin/job_history.h"

#include <array>

#include <fmt/format.h>

#include "admin/internal/current_jobs.h"
#include "admin/job_rollups.h"
#include "job/job_row.h"
#include "routing/routing.h"

namespace qel::admin {

using routing::on_engine;

namespace {

struct RangeFacts {
  HistoryRange range;
  std::string_view name;
  std::int32_t bucket_minutes;
  std::int32_t buckets;
};

constexpr std::array<RangeFacts, 3> kRanges{{
    {HistoryRange::Hour, "1h", 1, 60},
    {HistoryRange::Day, "24h", 15, 96},
    {HistoryRange::Week, "7d", 60, 168},
}};

const RangeFacts& facts(HistoryRange range) {
  for (const auto& f : kRanges) {
    if (f.range == range) return f;
  }
  return kRanges.front();
}

// Parameters of every statement: $1 the bucket's minutes, $2 the number of
// buckets, $3 the queue and $4 the kind (NULL for any).
//
// The bucket of a timestamp: whole spans since 2000-01-01 UTC, as the
// outcome history buckets them.
std::string bucket_of(std::string_view at) {
  return fmt::format("date_bin(make_interval(mins => $1), {}, timestamptz '2000-01-01 00:00:00+00')", at);
}

std::string window_start() { return fmt::format("({} - make_interval(mins => $1 * ($2 - 1)))", bucket_of("now()")); }

constexpr std::string_view kNarrowed = "($3::text IS NULL OR queue = $3) AND ($4::text IS NULL OR kind = $4)";

// Rows (bucket, state, jobs) of the canonical engine: from the outcome
// history where it is installed, else from the ended jobs the tables still
// hold (retries are then not seen).
std::string canonical_outcomes(bool history) {
  if (history) {
    return fmt::format(
        "SELECT bucket, state, jobs FROM qel_admin.job_outcomes WHERE span_minutes = $1 AND bucket >= {0} AND {1} "
        "UNION ALL SELECT {2}, state, jobs FROM qel_admin.job_outcome_pending WHERE minute >= {0} AND {1}",
        window_start(), kNarrowed, bucket_of("minute"));
  }
  return fmt::format(
      "SELECT {0}, state, 1::bigint FROM qel.jobs_hot WHERE state IN ('completed', 'failed', 'cancelled') "
      "AND finalized_at >= {1} AND {2}",
      bucket_of("finalized_at"), window_start(), kNarrowed);
}

// The ended jobs of the substrate in the window, at most kHistoryScanRows
// of them: a common table expression `ended` to follow the prelude.
std::string storage_ended() {
  return fmt::format(
      ", ended AS (SELECT {0} AS bucket, state, 1::bigint AS jobs FROM current_jobs "
      "WHERE state IN ('completed', 'failed', 'cancelled') AND finalized_at >= {1} AND {2} LIMIT {3})\n",
      bucket_of("finalized_at"), window_start(), kNarrowed, kHistoryScanRows);
}

std::string grouped(std::string_view rows) {
  return fmt::format("SELECT bucket, state, sum(jobs)::bigint AS jobs FROM ({}) AS h GROUP BY bucket, state ORDER BY bucket, state", rows);
}

struct Counted {
  db::QueryResult window;  // (from, until)
  db::QueryResult rows;    // (bucket, state, jobs)
};

}  // namespace

std::optional<HistoryRange> parse_history_range(std::string_view text) {
  for (const auto& f : kRanges) {
    if (f.name == text) return f.range;
  }
  return std::nullopt;
}

std::string_view history_range_name(HistoryRange range) { return facts(range).name; }
std::int32_t history_bucket_minutes(HistoryRange range) { return facts(range).bucket_minutes; }
std::int32_t history_bucket_count(HistoryRange range) { return facts(range).buckets; }

Json JobHistory::to_json() const {
  Json o = Json::object();
  o["range"] = std::string(history_range_name(range));
  o["bucket_minutes"] = history_bucket_minutes(range);
  o["from"] = format_rfc3339(from);
  o["until"] = format_rfc3339(until);
  o["complete"] = complete;
  Json list = Json::array();
  for (const auto& b : buckets) {
    Json e = Json::object();
    e["start"] = format_rfc3339(b.start);
    e["completed"] = b.completed;
    e["failed"] = b.failed;
    e["retried"] = b.retried;
    e["cancelled"] = b.cancelled;
    list.push_back(std::move(e));
  }
  o["buckets"] = std::move(list);
  return o;
}

ModelResult<JobHistory> job_history(db::Pool& pool, const HistoryQuery& query) {
  const auto params = db::Params()
                          .add(history_bucket_minutes(query.range))
                          .add(history_bucket_count(query.range))
                          .add(query.queue)
                          .add(query.kind);
  auto count = [&](db::Transaction& tx, const std::string& sql) -> ModelResult<Counted> {
    QEL_TRY_DB_ASSIGN(auto window, tx.query(fmt::format("SELECT {}, now()", window_start()), params));
    QEL_TRY_DB_ASSIGN(auto rows, tx.query(sql, params));
    return Counted{std::move(window), std::move(rows)};
  };
  bool storage_read = false;
  QEL_TRY_ASSIGN(
      auto counted,
      on_engine(
          pool,
          [&](db::Transaction& tx) -> ModelResult<Counted> {
            QEL_TRY_ASSIGN(const bool history, job_outcomes_installed(tx));
            return count(tx, grouped(canonical_outcomes(history)));
          },
          [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
            storage_read = true;
            return count(tx, current_jobs_prelude(storage) + storage_ended() + grouped("SELECT * FROM ended"));
          },
          // The canonical remainder's outcomes beside the substrate's.
          [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) -> ModelResult<Counted> {
            storage_read = true;
            QEL_TRY_ASSIGN(const bool history, job_outcomes_installed(tx));
            return count(tx, current_jobs_prelude(storage) + storage_ended() +
                                 grouped(fmt::format("SELECT * FROM ended UNION ALL {}", canonical_outcomes(history))));
          }));
  JobHistory out;
  out.range = query.range;
  {
    QEL_TRY_DB_ASSIGN(const auto row, counted.window.first());
    QEL_TRY_DB_ASSIGN(out.from, row.get<Timestamp>(0));
    QEL_TRY_DB_ASSIGN(out.until, row.get<Timestamp>(1));
  }
  std::int64_t ended = 0;
  for (int i = 0; i < counted.rows.rows(); ++i) {
    const auto row = counted.rows.row(i);
    QEL_TRY_DB_ASSIGN(const auto start, row.get<Timestamp>(0));
    QEL_TRY_DB_ASSIGN(const auto state, read_state_column(row));
    QEL_TRY_DB_ASSIGN(const auto jobs, row.get<std::int64_t>(2));
    if (out.buckets.empty() || out.buckets.back().start != start) out.buckets.push_back(HistoryBucket{.start = start});
    auto& b = out.buckets.back();
    switch (state) {
      case JobState::Completed: b.completed += jobs; break;
      case JobState::Failed: b.failed += jobs; break;
      case JobState::Retryable: b.retried += jobs; break;
      case JobState::Cancelled: b.cancelled += jobs; break;
      default: break;
    }
    ended += jobs;
  }
  // Only the substrate's own rows are read with a cap (the history of the
  // canonical engine is already bounded by its buckets).
  out.complete = !storage_read || ended < kHistoryScanRows;
  return out;
}

}  // namespace qel::admin
