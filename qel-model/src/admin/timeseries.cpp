/*
 * Counts jobs by creation minute and current state over a window reaching back from now.
 * job_timeseries lets on_engine choose among three queries, each taking the window length as its
 * one parameter: the canonical engine's, from rollups where installed; queue storage's; or the sum
 * of both engines. The rows are then read into buckets and put in a fixed order.
 */
#include "admin/timeseries.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "admin/canonical_jobs.h"
#include "admin/internal/current_jobs.h"
#include "admin/job_rollups.h"
#include "routing/routing.h"
#include "job/job_row.h"

namespace qel::admin {

using routing::on_engine;
namespace {

// The jobs of `from` per minute and state, measured back from `until`.
std::string counts(std::string_view from, std::string_view until) {
  // The window cuts at the exact instant, not at a whole minute, so the oldest bucket may be
  // partial. With 2 minutes back from 10:07:10 the cutoff is 10:05:10: a job created at 10:05:42
  // counts in bucket 10:05, one created at 10:05:03 does not.
  return fmt::format(
      "SELECT date_trunc('minute', created_at) AS bucket, state, count(*) AS count FROM {} "
      "WHERE created_at >= {} - make_interval(mins => $1) GROUP BY bucket, state",
      from, until);
}

}  // namespace

Json TimeseriesBucket::to_json() const {
  Json o = Json::object();
  o["bucket"] = format_rfc3339(bucket);
  o["state"] = std::string(job_state::as_str(state));
  o["count"] = count;
  return o;
}

ModelResult<std::vector<TimeseriesBucket>> job_timeseries(db::Pool& pool, std::int32_t minutes) {
  auto count = [&](db::Transaction& tx, const std::string& sql) -> ModelResult<db::QueryResult> {
    QEL_TRY_DB_ASSIGN(auto result, tx.query(sql, db::Params().add(minutes)));
    return result;
  };
  // These two texts are built once and shared by later calls, which works because the window
  // length is bound as $1 and not written into them.
  static const std::string canonical = counts(canonical_jobs(), "now()");
  static const std::string rolled_up = rolled_up_timeseries("now() - make_interval(mins => $1)") + " ORDER BY bucket";
  QEL_TRY_ASSIGN(
      auto result,
      on_engine(
          pool,
          [&](db::Transaction& tx) -> ModelResult<db::QueryResult> {
            QEL_TRY_ASSIGN(const bool rollups, job_rollups_installed(tx));
            return count(tx, rollups ? rolled_up : canonical + " ORDER BY bucket");
          },
          [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
            return count(tx, current_jobs_prelude(storage) + counts("current_jobs", "clock_timestamp()") +
                                 " ORDER BY bucket");
          },
          // Both engines' jobs of a minute and state in one row.
          [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
            // PostgreSQL sums bigint into numeric, so the cast restores the type that the count is
            // read as below. Both halves use the same $1, hence one bound value.
            return count(tx, fmt::format("{} SELECT bucket, state, sum(count)::bigint AS count FROM ({} UNION ALL {}) "
                                         "AS engines GROUP BY bucket, state ORDER BY bucket",
                                         current_jobs_prelude(storage), canonical,
                                         counts("current_jobs", "clock_timestamp()")));
          }));
  std::vector<TimeseriesBucket> out;
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    TimeseriesBucket b;
    // Minute and count are read by position, so each query variant must keep them in columns 0 and
    // 2.
    QEL_TRY_DB_ASSIGN(b.bucket, row.get<Timestamp>(0));
    QEL_TRY_DB_ASSIGN(b.state, read_state_column(row));
    QEL_TRY_DB_ASSIGN(b.count, row.get<std::int64_t>(2));
    out.push_back(b);
  }
  // The engines hand back a minute's states in whatever order their plan
  // produced; the job-state order keeps a polled chart and a diffed answer
  // from shuffling between identical reads.
  std::stable_sort(out.begin(), out.end(), [](const TimeseriesBucket& a, const TimeseriesBucket& b) {
    return std::tie(a.bucket, a.state) < std::tie(b.bucket, b.state);
  });
  return out;
}

}  // namespace qel::admin
