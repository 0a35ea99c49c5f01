// The cron schedules of qel.cron_jobs, as this program reads and removes them.
// Worker runtimes create, evaluate and fire schedules; the same table serves
// both storage engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"
#include "util/json.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace qel::cron {

// One row of qel.cron_jobs. Timestamps are UTC.
struct CronJobRow {
  std::string name;
  std::string cron_expr;
  std::string timezone;
  std::string kind;
  std::string queue;
  RawJson args;
  std::int16_t priority = 0;
  std::int16_t max_attempts = 0;
  std::vector<std::string> tags;
  RawJson metadata;
  std::string missed_fire_policy;  // "coalesce" or "catch_up"
  std::optional<Timestamp> last_enqueued_at;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> paused_at;  // absent: the schedule is active
  std::optional<std::string> paused_by;

  // Reads the sixteen columns by name; their order in the table does not matter.
  static db::DbResult<CronJobRow> from_row(const db::Row& row);
};

// A schedule as every reader of this program shows it (the admin API's
// list, the command line's JSON lines): its sixteen members in column
// order, then "next_fire_at", when it would fire next after `now` (paused
// or not; null when it never would).
void write_cron_json(JsonWriter& w, const CronJobRow& row, Timestamp now);

// Every schedule, in the database's text order of name. All or nothing.
ModelResult<std::vector<CronJobRow>> list_cron_jobs(db::Executor& db);

// Deletes the schedule of that exact name; the number of rows deleted (0 or
// 1). An unknown name is no error.
ModelResult<std::uint64_t> delete_cron_job(db::Executor& db, std::string_view name);

// Pauses the schedule: paused_at and updated_at become now, paused_by the
// given text (NULL when absent); pausing again replaces both. The number of
// rows changed (0 or 1).
ModelResult<std::uint64_t> pause_cron_job(db::Executor& db, std::string_view name,
                                          const std::optional<std::string>& paused_by);

// Clears paused_at and paused_by and sets updated_at; the number of rows
// changed (0 or 1). Resuming an active schedule still counts.
ModelResult<std::uint64_t> resume_cron_job(db::Executor& db, std::string_view name);

// Enqueues one job from the schedule's template now, through the insert
// that whichever engine is active takes jobs by, with "cron_name" and
// "triggered_manually" added to its metadata. A paused schedule triggers
// too, and the schedule's own columns are not touched. An unknown name is
// the Validation error "cron job not found: {name}".
ModelResult<JobRow> trigger_cron_job(db::Executor& db, std::string_view name);

// The same operations, each on a session of its own borrowed from `pool`.
ModelResult<std::vector<CronJobRow>> list_cron_jobs(db::Pool& pool);
ModelResult<std::uint64_t> pause_cron_job(db::Pool& pool, std::string_view name,
                                          const std::optional<std::string>& paused_by);
ModelResult<std::uint64_t> resume_cron_job(db::Pool& pool, std::string_view name);
ModelResult<JobRow> trigger_cron_job(db::Pool& pool, std::string_view name);

}  // namespace qel::cron
