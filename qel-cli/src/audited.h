// Commands that change the queue leave their row in the audit trail, as the
// admin server's actions do. The actor is the operating-system user running
// the command (principal_kind "os_user"), so a row of the command line is
// never mistaken for a principal of the server.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "command_error.h"
#include "util/json.h"

namespace qel::cli {

// Runs `run` with its audit row written inside the first transaction the
// command commits, so that a change rolled back leaves no row; a command
// that ends in an error or a non-zero status marks its row failed. A
// database without the program's schema (or unreachable here, in which case
// the command reports its own error) runs the command without a row.
CommandResult run_audited(const std::optional<std::string>& database_url, const std::string& action, Json target,
                          const std::function<CommandResult()>& run);

// Writes the row after the command, in a transaction of its own: for a
// command that may create the audit trail itself (migrate).
void record_after(const std::optional<std::string>& database_url, const std::string& action, Json target,
                  const CommandResult& result);

}  // namespace qel::cli
