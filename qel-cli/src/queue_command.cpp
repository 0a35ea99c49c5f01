/*
 * Runs the queue subcommands. Each opens a pool and makes one admin call, whose failure returns
 * before anything is printed. Pausing, resuming and draining confirm with one line, while the
 * overview goes out as JSON lines or as a table built in memory and printed at once.
 */
#include "queue_command.h"

#include <fmt/format.h>

#include "admin/queues.h"
#include "console.h"
#include "database.h"

namespace qel::cli {
CommandResult run_queue_pause(const std::string& queue, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  // The fixed text "cli" goes along with every pause made here, whoever runs the command.
  QEL_TRY(from_model(admin::pause_queue(*pool, queue, std::string("cli"))));
  fmt::print("Paused queue '{}'\n", queue);
  return 0;
}

CommandResult run_queue_resume(const std::string& queue, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(admin::resume_queue(*pool, queue)));
  fmt::print("Resumed queue '{}'\n", queue);
  return 0;
}

CommandResult run_queue_drain(const std::string& queue, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto n, from_model(admin::drain_queue(*pool, queue)));
  fmt::print("Drained {} jobs from queue '{}'\n", n, queue);
  return 0;
}

CommandResult run_queue_stats(bool json, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto queues, from_model(admin::queue_overviews(*pool)));
  // JSON is handled before the empty check, so a reader of JSON lines never meets "No queues
  // found."
  if (json) {
    print_json_lines(queues, [](std::string& out, const admin::QueueOverview& q) { out += dump_compact(q.to_json()); });
    return 0;
  }
  if (queues.empty()) {
    fmt::print("No queues found.\n");
    return 0;
  }
  const std::vector<size_t> widths{15, 10, 10, 10, 15, 10, 8};
  std::string out = table_line(widths, {"QUEUE", "AVAIL", "RUNNING", "FAILED", "COMPLETED/1H", "LAG(s)", "PAUSED"});
  for (const auto& q : queues) {
    // Cells must follow the order of the header and widths above. A queue without a lag value
    // shows "-", which keeps it apart from a measured "0.0"; 12.34 seconds shows as "12.3".
    out += table_line(widths, {q.queue, std::to_string(q.available), std::to_string(q.running),
                               std::to_string(q.failed), std::to_string(q.completed_last_hour),
                               q.lag_seconds ? fmt::format("{:.1f}", *q.lag_seconds) : "-", q.paused ? "yes" : "no"});
  }
  fmt::print("{}", out);
  return 0;
}

}  // namespace qel::cli
