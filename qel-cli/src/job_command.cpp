/*
 * Runs the job subcommands. Each opens a pool, makes one call into the admin layer and prints the
 * result to standard output; a failing step returns its error first, so a success line appears
 * only after the operation succeeded. The bulk retry and the listing do a little more: one words
 * its outcome from several counts, the other checks the state filter and chooses between JSON
 * lines and a table.
 */
#include "job_command.h"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

#include "admin/job_actions.h"
#include "admin/job_dump.h"
#include "admin/job_json.h"
#include "admin/job_reads.h"
#include "console.h"
#include "database.h"

namespace qel::cli {
namespace {

// Builds the summary from what was matched and what was really retried: 5 matched and 3 retried
// gives "Retried 3 failed jobs (matched 5; 2 raced or pruned)". Equal counts drop the bracket, and
// an absent or zero pruned count drops the last part.
std::string retry_failed_line(const admin::RetryFailedOutcome& outcome) {
  const std::uint64_t retried = outcome.retried.size();
  std::string line = fmt::format("Retried {} failed jobs", retried);
  if (outcome.matched != retried) {
    // The subtraction is unsigned and would wrap to a huge number if more were retried than
    // matched, so that case shows 0.
    line += fmt::format(" (matched {}; {} raced or pruned)", outcome.matched,
                        outcome.matched > retried ? outcome.matched - retried : 0);
  }
  if (outcome.pruned_failed_count && *outcome.pruned_failed_count > 0) {
    line += fmt::format("; {} failed rows have been pruned past retention and are no longer retryable",
                        *outcome.pruned_failed_count);
  }
  return line;
}

}  // namespace

CommandResult run_job_dump(std::int64_t id, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto dump, from_model(admin::dump_job(*pool, id)));
  std::string out;
  admin::append_job_dump_json(out, dump);
  out += '\n';
  // The JSON is passed as an argument because its braces would be read as format fields in the
  // format string itself.
  fmt::print("{}", out);
  return 0;
}

CommandResult run_job_dump_run(const JobDumpRunOptions& o, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto dump, from_model(admin::dump_job_run(*pool, o.id, o.attempt)));
  print_json(dump.to_json());
  return 0;
}

CommandResult run_job_retry(std::int64_t id, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(admin::retry_job(*pool, id)));
  fmt::print("Retried job {}\n", id);
  return 0;
}

CommandResult run_job_cancel(std::int64_t id, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY(from_model(admin::cancel_job(*pool, id)));
  fmt::print("Cancelled job {}\n", id);
  return 0;
}

CommandResult run_job_retry_failed(const JobRetryFailedOptions& o, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  // The choice below dereferences queue whenever kind is absent, so having neither must stop here.
  // If both were set, kind would win.
  if (!o.kind && !o.queue) throw std::logic_error("retry-failed without --kind or --queue");
  QEL_TRY_ASSIGN(auto outcome, from_model(o.kind ? admin::retry_failed_by_kind(*pool, *o.kind)
                                            : admin::retry_failed_by_queue(*pool, *o.queue)));
  fmt::print("{}\n", retry_failed_line(outcome));
  return 0;
}

CommandResult run_job_discard(const std::string& kind, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(auto n, from_model(admin::discard_failed(*pool, kind)));
  fmt::print("Discarded {} failed jobs of kind '{}'\n", n, kind);
  return 0;
}

CommandResult run_job_list(const JobListOptions& o, const Url& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  admin::ListJobsFilter filter;
  if (o.state) {
    // An unknown state name is reported on standard error with exit code 1, before any jobs are
    // queried.
    auto state = job_state::from_str(*o.state);
    if (!state) {
      std::cerr << state.error() << "\n";
      return 1;
    }
    filter.state = *state;
  }
  filter.kind = o.kind;
  filter.queue = o.queue;
  filter.limit = o.limit;
  QEL_TRY_ASSIGN(auto jobs, from_model(admin::list_jobs(*pool, filter)));
  // This comes before the empty check so that "No jobs found." never lands in output meant for a
  // JSON reader.
  if (o.json) {
    print_json_lines(jobs, [](std::string& out, const JobRow& j) { admin::append_job_json(out, j); });
    return 0;
  }
  if (jobs.empty()) {
    fmt::print("No jobs found.\n");
    return 0;
  }
  // One width per column: a new column needs an entry here, in the header and in the row below.
  const std::vector<size_t> widths{8, 25, 10, 10, 5, 5};
  std::string out = table_line(widths, {"ID", "KIND", "QUEUE", "STATE", "ATT", "MAX"});
  for (const auto& j : jobs) {
    out += table_line(widths, {std::to_string(j.id), j.kind, j.queue, std::string(job_state::as_str(j.state)),
                               std::to_string(j.attempt), std::to_string(j.max_attempts)});
  }
  // The number counts the rows returned under the filter and its limit, not all the jobs there
  // are.
  fmt::print("{}\n{} jobs listed.\n", out, jobs.size());
  return 0;
}

}  // namespace qel::cli
