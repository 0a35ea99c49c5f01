// `qel queue`: pause, resume and drain one queue, and the queue overview as
// a table or, with `json`, as JSON lines.
#pragma once

#include <optional>
#include <string>

#include "command_error.h"

namespace qel::cli {

CommandResult run_queue_pause(const std::string& queue, const std::optional<std::string>& database_url);
CommandResult run_queue_resume(const std::string& queue, const std::optional<std::string>& database_url);
CommandResult run_queue_drain(const std::string& queue, const std::optional<std::string>& database_url);
CommandResult run_queue_stats(bool json, const std::optional<std::string>& database_url);

}  // namespace qel::cli
