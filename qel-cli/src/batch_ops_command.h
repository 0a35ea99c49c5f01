// `qel batch-ops`: list, show, preview, submit, cancel and purge durable
// batch operations. The commands record, read and delete rows; the runner in
// the worker runtimes carries the operations out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_error.h"
#include "db/types.h"
#include "util/time.h"

namespace qel::cli {

struct BatchOpsListOptions {
  std::optional<std::string> state;
  std::int64_t limit = 20;
  bool json = false;  // JSON lines instead of one pretty array
};

struct BatchOpsSpecOptions {
  std::string op_kind;
  std::string spec;
  std::string filter = "{}";
};

struct BatchOpsSubmitOptions {
  BatchOpsSpecOptions spec;
  bool all = false;
  std::optional<std::string> submitted_by;
};

struct BatchOpsPurgeOptions {
  std::string before;  // checked by the parser with parse_rfc3339
  std::int64_t limit = 1000;
};

// The parser's checks of an ID value and of a date-time value.
Result<db::Uuid, std::string> parse_uuid_argument(const std::string& text);

CommandResult run_batch_ops_list(const BatchOpsListOptions& options, const std::optional<std::string>& database_url);
CommandResult run_batch_ops_get(const std::string& id, const std::optional<std::string>& database_url);
CommandResult run_batch_ops_preview(const BatchOpsSpecOptions& options,
                                    const std::optional<std::string>& database_url);
CommandResult run_batch_ops_submit(const BatchOpsSubmitOptions& options,
                                   const std::optional<std::string>& database_url);
CommandResult run_batch_ops_cancel(const std::string& id, const std::optional<std::string>& database_url);
CommandResult run_batch_ops_purge(const BatchOpsPurgeOptions& options, const std::optional<std::string>& database_url);

}  // namespace qel::cli
