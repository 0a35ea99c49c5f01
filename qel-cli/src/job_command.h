// `qel job`: inspect one job or one of its attempts as JSON, retry or cancel
// one job, retry or discard failed jobs in bulk, and list jobs as a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_error.h"

namespace qel::cli {

struct JobDumpRunOptions {
  std::int64_t id = 0;
  std::optional<std::int16_t> attempt;
};

// Exactly one of the two is present (the parser sees to it).
struct JobRetryFailedOptions {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
};

struct JobListOptions {
  std::optional<std::string> state;
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::int64_t limit = 20;
  bool json = false;  // JSON lines instead of the table
};

using Url = std::optional<std::string>;

CommandResult run_job_dump(std::int64_t id, const Url& database_url);
CommandResult run_job_dump_run(const JobDumpRunOptions& options, const Url& database_url);
CommandResult run_job_retry(std::int64_t id, const Url& database_url);
CommandResult run_job_cancel(std::int64_t id, const Url& database_url);
CommandResult run_job_retry_failed(const JobRetryFailedOptions& options, const Url& database_url);
CommandResult run_job_discard(const std::string& kind, const Url& database_url);
CommandResult run_job_list(const JobListOptions& options, const Url& database_url);

}  // namespace qel::cli
