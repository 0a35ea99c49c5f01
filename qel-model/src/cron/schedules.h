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
#include "error.h"
#include "util/json.h"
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

// Every schedule, in the database's text order of name. All or nothing.
ModelResult<std::vector<CronJobRow>> list_cron_jobs(db::Executor& db);

// Deletes the schedule of that exact name; the number of rows deleted (0 or
// 1). An unknown name is no error.
ModelResult<std::uint64_t> delete_cron_job(db::Executor& db, std::string_view name);

}  // namespace qel::cron
