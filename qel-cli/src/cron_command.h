// `qel cron`: list the cron schedules as a table (or JSON lines, with
// `json`), remove one by name.
#pragma once

#include <optional>
#include <string>

#include "command_error.h"

namespace qel::cli {

struct CronRemoveOptions {
  std::string name;
};

CommandResult run_cron_list(bool json, const std::optional<std::string>& database_url);
CommandResult run_cron_remove(const CronRemoveOptions& options, const std::optional<std::string>& database_url);

}  // namespace qel::cli
