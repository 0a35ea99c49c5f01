/*
 * Each command borrows one database session, runs one cron operation on it and prints the outcome;
 * a failed connection or operation returns as a CommandError before anything is printed.
 */
#include "cron_command.h"

#include <fmt/format.h>

#include "console.h"
#include "cron/schedules.h"
#include "database.h"

namespace qel::cli {

CommandResult run_cron_list(bool json, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  auto rows = cron::list_cron_jobs(session.get());
  if (!rows) return Err{CommandError::model(rows.error())};
  if (json) {
    // The clock is read once, so the JSON objects of all rows are written against the same
    // instant.
    const Timestamp now = now_utc();
    print_json_lines(*rows, [now](std::string& out, const cron::CronJobRow& r) {
      JsonWriter w(out);
      cron::write_cron_json(w, r, now);
    });
    return 0;
  }
  // An empty listing prints a sentence here, whereas the JSON branch above prints nothing.
  if (rows->empty()) {
    fmt::print("No cron job schedules found.\n");
    return 0;
  }
  const std::vector<size_t> widths{25, 20, 12, 12, 25, 10};
  std::string out = table_line(widths, {"NAME", "CRON", "TIMEZONE", "MISSED", "KIND", "QUEUE"});
  for (const auto& r : *rows) {
    out += table_line(widths, {r.name, r.cron_expr, r.timezone, r.missed_fire_policy, r.kind, r.queue});
  }
  fmt::print("{}\n{} schedules listed.\n", out, rows->size());
  return 0;
}

CommandResult run_cron_remove(const CronRemoveOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto session, open_command_session(database_url));
  auto deleted = cron::delete_cron_job(session.get(), o.name);
  if (!deleted) return Err{CommandError::model(deleted.error())};
  // An unknown name is not an error: the count is 0, a notice is printed and the exit status stays
  // 0.
  if (*deleted > 0) {
    fmt::print("Removed cron schedule '{}'\n", o.name);
  } else {
    fmt::print("No cron schedule found with name '{}'\n", o.name);
  }
  return 0;
}

}  // namespace qel::cli
