/*
 * Reads, pauses, resumes, deletes and manually triggers schedules, and writes one out as JSON.
 * Each Executor overload runs a single SQL statement on the session it is given, so it takes part
 * in a transaction already open there. The Pool overloads borrow a session and forward to the
 * Executor ones. Result rows become CronJobRow through from_row, and a database or decoding error
 * ends the operation early as its result.
 */
#include "cron/schedules.h"

#include "pooled_session.h"

#include <fmt/format.h>

#include "cron/next_fire.h"

namespace qel::cron {

void write_cron_json(JsonWriter& w, const CronJobRow& row, Timestamp now) {
  w.begin_object();
  write_member(w, "name", row.name);
  write_member(w, "cron_expr", row.cron_expr);
  write_member(w, "timezone", row.timezone);
  write_member(w, "kind", row.kind);
  write_member(w, "queue", row.queue);
  write_member(w, "args", row.args);
  write_member(w, "priority", row.priority);
  write_member(w, "max_attempts", row.max_attempts);
  write_member(w, "tags", row.tags);
  write_member(w, "metadata", row.metadata);
  write_member(w, "missed_fire_policy", row.missed_fire_policy);
  write_member(w, "last_enqueued_at", row.last_enqueued_at);
  write_member(w, "created_at", row.created_at);
  write_member(w, "updated_at", row.updated_at);
  write_member(w, "paused_at", row.paused_at);
  write_member(w, "paused_by", row.paused_by);
  // Computed from the expression, zone and `now` at each call, not read from the row; paused_at
  // has no part in it, so a paused schedule shows a time too.
  write_member(w, "next_fire_at", cron_next_fire_at(row.cron_expr, row.timezone, now));
  w.end_object();
}

// Stops at the first column that fails to read and returns that error, so a caller never gets a
// half-filled row. The columns read as std::optional are the ones that may be NULL.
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
  // SELECT * suits from_row, which picks columns by name. If the table's columns change under the
  // prepared statement, Connection::query_prepared prepares it again, but retries only outside a
  // transaction.
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared("SELECT * FROM qel.cron_jobs ORDER BY name", {}));
  std::vector<CronJobRow> rows;
  rows.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    // One undecodable row fails the whole list, and the rows gathered so far are dropped.
    QEL_TRY_DB_ASSIGN(auto row, CronJobRow::from_row(result.row(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

ModelResult<std::uint64_t> delete_cron_job(db::Executor& db, std::string_view name) {
  QEL_TRY_DB_ASSIGN(auto count, db.execute("DELETE FROM qel.cron_jobs WHERE name = $1", db::Params().add(name)));
  return count;
}

ModelResult<std::uint64_t> pause_cron_job(db::Executor& db, std::string_view name,
                                          const std::optional<std::string>& paused_by) {
  // In PostgreSQL now() is the start of the current transaction, so paused_at and updated_at get
  // the same instant, which can be earlier than this call inside a long transaction.
  QEL_TRY_DB_ASSIGN(auto count,
                    db.execute("UPDATE qel.cron_jobs SET paused_at = now(), paused_by = $2, updated_at = now() "
                               "WHERE name = $1",
                               db::Params().add(name).add(paused_by)));
  return count;
}

ModelResult<std::uint64_t> resume_cron_job(db::Executor& db, std::string_view name) {
  QEL_TRY_DB_ASSIGN(auto count, db.execute("UPDATE qel.cron_jobs SET paused_at = NULL, paused_by = NULL, "
                                           "updated_at = now() WHERE name = $1",
                                           db::Params().add(name)));
  return count;
}

// Reads the template and inserts the job in one statement. The lateral join calls the insert
// function for the row found, so an unknown name inserts nothing. In the metadata merge the right
// side wins: {"cron_name": "x", "team": "a"} on schedule "nightly" becomes {"cron_name":
// "nightly", "team": "a", "triggered_manually": true}.
ModelResult<JobRow> trigger_cron_job(db::Executor& db, std::string_view name) {
  // No run time, so the job is due at once; no uniqueness key, so every
  // trigger enqueues.
  QEL_TRY_DB_ASSIGN(
      auto result,
      db.query("WITH cron AS (SELECT name, kind, queue, args, priority, max_attempts, tags, metadata "
               "FROM qel.cron_jobs WHERE name = $1) "
               "SELECT inserted.* FROM cron CROSS JOIN LATERAL qel.insert_job_compat(cron.kind, cron.queue, "
               "cron.args, 'available'::qel.job_state, cron.priority, cron.max_attempts, NULL, "
               "cron.metadata || jsonb_build_object('cron_name', cron.name, 'triggered_manually', true), "
               "cron.tags, NULL, NULL) AS inserted",
               db::Params().add(name)));
  // Must come before row(0) is read, since an unknown name gives a successful result without rows.
  if (result.empty()) return Err{ModelError::Validation{fmt::format("cron job not found: {}", name)}};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return job;
}

// Inside the lambda `db` is an Executor, so the call picks the Executor overload and does not
// recurse.
ModelResult<std::vector<CronJobRow>> list_cron_jobs(db::Pool& pool) {
  return on_pooled_session(pool, [](db::Executor& db) { return list_cron_jobs(db); });
}

ModelResult<std::uint64_t> pause_cron_job(db::Pool& pool, std::string_view name,
                                          const std::optional<std::string>& paused_by) {
  return on_pooled_session(pool, [&](db::Executor& db) { return pause_cron_job(db, name, paused_by); });
}

ModelResult<std::uint64_t> resume_cron_job(db::Pool& pool, std::string_view name) {
  return on_pooled_session(pool, [&](db::Executor& db) { return resume_cron_job(db, name); });
}

ModelResult<JobRow> trigger_cron_job(db::Pool& pool, std::string_view name) {
  return on_pooled_session(pool, [&](db::Executor& db) { return trigger_cron_job(db, name); });
}

}  // namespace qel::cron
