// `qel dlq`: list, count, retry, move into and purge the dead-letter queue.
// The queue exists only in queue storage; every subcommand is one model
// operation, which refuses while the canonical engine holds the jobs.
// Actions add what they changed to the dead-letter counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_error.h"
#include "util/time.h"

namespace qel::cli {

struct DlqListOptions {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  std::optional<std::int64_t> before_id;
  std::optional<std::string> before_dlq_at;  // checked by the parser with parse_dlq_at_argument
  std::int64_t limit = 20;
  bool json = false;  // JSON lines instead of the table
};

struct DlqDepthOptions {
  std::optional<std::string> queue;
  bool json = false;  // JSON lines: the total (queue null), then each queue
};

// The filter and guard of retry-bulk and purge.
struct DlqBulkOptions {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  bool all = false;
};

struct DlqMoveOptions {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::string reason = "manual";
  bool all = false;
};

// A --before-dlq-at value: the date, 'T', 't' or a blank, the time with an
// optional fraction, then "Z", a numeric offset or "UTC" (any case),
// optionally after blanks; so the DLQ_AT column's text is accepted as it is.
Result<Timestamp, std::string> parse_dlq_at_argument(std::string_view text);
// How the list writes dlq_at: "2024-05-01 12:00:00.250 UTC".
std::string format_dlq_at(Timestamp t);
// A reason of more than 30 characters as its first 27 and "...".
std::string shorten_reason(std::string_view reason);

CommandResult run_dlq_list(const DlqListOptions& options, const std::optional<std::string>& database_url);
CommandResult run_dlq_depth(const DlqDepthOptions& options, const std::optional<std::string>& database_url);
CommandResult run_dlq_retry(std::int64_t id, const std::optional<std::string>& database_url);
CommandResult run_dlq_retry_bulk(const DlqBulkOptions& options, const std::optional<std::string>& database_url);
CommandResult run_dlq_move(const DlqMoveOptions& options, const std::optional<std::string>& database_url);
CommandResult run_dlq_purge(const DlqBulkOptions& options, const std::optional<std::string>& database_url);

}  // namespace qel::cli
