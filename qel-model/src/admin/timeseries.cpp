#include "admin/timeseries.h"

#include <fmt/format.h>

#include "admin/internal/current_jobs.h"
#include "routing/routing.h"
#include "job/job_row.h"

namespace qel::admin {

using routing::on_engine;
namespace {

constexpr std::string_view kCounts =
    "SELECT date_trunc('minute', created_at) AS bucket, state, count(*) AS count FROM {} "
    "WHERE created_at >= {} - make_interval(mins => $1) GROUP BY bucket, state ORDER BY bucket";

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
  QEL_TRY_ASSIGN(auto result,
                 on_engine(
                     pool, [&](db::Transaction& tx) { return count(tx, fmt::format(kCounts, "qel.jobs", "now()")); },
                     [&](db::Transaction& tx, const queue_storage::QueueStorage& storage) {
                       return count(tx, current_jobs_prelude(storage) +
                                            fmt::format(kCounts, "current_jobs", "clock_timestamp()"));
                     }));
  std::vector<TimeseriesBucket> out;
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    TimeseriesBucket b;
    QEL_TRY_DB_ASSIGN(b.bucket, row.get<Timestamp>(0));
    QEL_TRY_DB_ASSIGN(b.state, read_state_column(row));
    QEL_TRY_DB_ASSIGN(b.count, row.get<std::int64_t>(2));
    out.push_back(b);
  }
  return out;
}

}  // namespace qel::admin
