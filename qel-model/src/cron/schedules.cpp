#include "cron/schedules.h"

namespace qel::cron {

db::DbResult<CronJobRow> CronJobRow::from_row(const db::Row& row) {
  CronJobRow r;
  QEL_TRY_ASSIGN(r.name, row.get<std::string>("name"));
  QEL_TRY_ASSIGN(r.cron_expr, row.get<std::string>("cron_expr"));
  QEL_TRY_ASSIGN(r.timezone, row.get<std::string>("timezone"));
  QEL_TRY_ASSIGN(r.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(r.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(r.args, row.get<RawJson>("args"));
  QEL_TRY_ASSIGN(r.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(r.max_attempts, row.get<std::int16_t>("max_attempts"));
  QEL_TRY_ASSIGN(r.tags, row.get<std::vector<std::string>>("tags"));
  QEL_TRY_ASSIGN(r.metadata, row.get<RawJson>("metadata"));
  QEL_TRY_ASSIGN(r.missed_fire_policy, row.get<std::string>("missed_fire_policy"));
  QEL_TRY_ASSIGN(r.last_enqueued_at, row.get<std::optional<Timestamp>>("last_enqueued_at"));
  QEL_TRY_ASSIGN(r.created_at, row.get<Timestamp>("created_at"));
  QEL_TRY_ASSIGN(r.updated_at, row.get<Timestamp>("updated_at"));
  QEL_TRY_ASSIGN(r.paused_at, row.get<std::optional<Timestamp>>("paused_at"));
  QEL_TRY_ASSIGN(r.paused_by, row.get<std::optional<std::string>>("paused_by"));
  return r;
}

ModelResult<std::vector<CronJobRow>> list_cron_jobs(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto result, db.query("SELECT * FROM qel.cron_jobs ORDER BY name"));
  std::vector<CronJobRow> rows;
  rows.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, CronJobRow::from_row(result.row(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

ModelResult<std::uint64_t> delete_cron_job(db::Executor& db, std::string_view name) {
  QEL_TRY_DB_ASSIGN(auto count, db.execute("DELETE FROM qel.cron_jobs WHERE name = $1", db::Params().add(name)));
  return count;
}

}  // namespace qel::cron
