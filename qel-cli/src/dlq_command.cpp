/*
 * Carries out the DLQ commands: they open the command pool, call the dlq operations and print the
 * result, while errors return early as a CommandError through QEL_TRY_ASSIGN. List and depth can
 * print JSON lines instead of text. The printed time and the time argument belong together:
 * parse_dlq_at_argument takes the form that format_dlq_at writes, so the footer of one page
 * supplies the cursor for the next. The two must change together.
 */
#include "dlq_command.h"

#include <fmt/format.h>

#include <cctype>

#include "console.h"
#include "database.h"
#include "dlq/actions.h"
#include "dlq/dlq.h"

namespace qel::cli {
namespace {

// Counted in characters. It is both the REASON column's width and the limit in shorten_reason, so
// a shortened reason fits its column exactly.
constexpr size_t kReasonWidth = 30;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Ignores case. The casts are needed because tolower is undefined for negative char values other
// than EOF.
bool ends_with_utc(std::string_view text) {
  if (text.size() < 3) return false;
  const std::string_view tail = text.substr(text.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'u' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 't' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'c';
}

// Only kind, queue and tag narrow a bulk run; the cursor and limit fields keep the filter's
// defaults.
dlq::ListDlqFilter bulk_filter(const DlqBulkOptions& o) {
  dlq::ListDlqFilter filter;
  filter.kind = o.kind;
  filter.queue = o.queue;
  filter.tag = o.tag;
  return filter;
}

// {"queue": ..., "count": ...}; the total has no queue.
Json depth_json(const std::optional<std::string>& queue, std::int64_t count) {
  Json object = Json::object();
  object["queue"] = optional_json(queue);
  object["count"] = count;
  return object;
}

// Has the shape print_json_lines expects of write_row; the newline is added there.
void append_compact(std::string& out, const Json& object) { out += dump_compact(object); }

}  // namespace

// Removes blanks before the zone and turns a UTC suffix into Z before the strict parse: "12:00:00
// UTC" becomes "12:00:00Z", and "12:00:00 +02:00" becomes "12:00:00+02:00". The separator between
// date and time is left as it came.
Result<Timestamp, std::string> parse_dlq_at_argument(std::string_view text) {
  std::string normalized;
  if (ends_with_utc(text)) {
    normalized = std::string(trim_right(text.substr(0, text.size() - 3))) + "Z";
  } else {
    // The designator begins at the last Z or sign; the date's hyphens come
    // before the time and so before any designator.
    const size_t at = text.find_last_of("Zz+-");
    // A YYYY-MM-DD date fills indexes 0 to 9, with its last hyphen at 7, so a match at 10 or below
    // is no zone after a time. Such a text goes to the parser unchanged, which decides on it.
    if (at == std::string_view::npos || at <= 10) return parse_rfc3339(text);
    normalized = std::string(trim_right(text.substr(0, at))) + std::string(text.substr(at));
  }
  return parse_rfc3339(normalized);
}

std::string format_dlq_at(Timestamp t) {
  std::string text = format_rfc3339(t);  // ...T12:00:00.250Z
  if (const size_t tee = text.find('T'); tee != std::string::npos) text[tee] = ' ';
  // Drops the final Z, which the suffix below replaces. This relies on format_rfc3339 ending its
  // text in that one letter; after a numeric offset it would cut off a digit.
  text.pop_back();
  return text + " UTC";
}

// A reason of 30 characters stays whole; one of 31 becomes its first 27 and three dots, 30 again.
std::string shorten_reason(std::string_view reason) {
  if (char_count(reason) <= kReasonWidth) return std::string(reason);
  // The byte where the 28th character begins: multi-byte characters stay whole.
  size_t chars = 0, end = 0;
  for (; end < reason.size(); ++end) {
    const bool starts_char = (static_cast<unsigned char>(reason[end]) & 0xC0) != 0x80;
    // The counter holds the characters already passed, so it is 27 when character 28 starts and
    // the loop stops there. Continuation bytes skip both the count and the test.
    if (starts_char && chars++ == kReasonWidth - 3) break;
  }
  return fmt::format("{}...", reason.substr(0, end));
}

CommandResult run_dlq_list(const DlqListOptions& o, const std::optional<std::string>& database_url) {
  dlq::ListDlqFilter filter;
  filter.kind = o.kind;
  filter.queue = o.queue;
  filter.tag = o.tag;
  filter.before_id = o.before_id;
  // The time is parsed before the pool is opened, so a malformed value fails without a database
  // connection.
  if (o.before_dlq_at) {
    auto at = parse_dlq_at_argument(*o.before_dlq_at);
    if (!at) return Err{CommandError::message(at.error())};
    filter.before_dlq_at = *at;
  }
  filter.limit = o.limit;
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(const auto rows, from_model(dlq::list_dlq(*pool, filter)));
  if (o.json) {
    // Every row's form is built before any is printed: one that cannot be
    // read fails the command with nothing half-written.
    std::vector<Json> objects;
    objects.reserve(rows.size());
    for (const auto& r : rows) {
      QEL_TRY_ASSIGN(auto object, from_model(dlq::dlq_row_json(r)));
      objects.push_back(std::move(object));
    }
    print_json_lines(objects, append_compact);
    return 0;
  }
  if (rows.empty()) {
    fmt::print("DLQ is empty (no matching rows).\n");
    return 0;
  }
  const std::vector<size_t> widths{8, 25, 10, kReasonWidth, 25};
  std::string out = table_line(widths, {"ID", "KIND", "QUEUE", "REASON", "DLQ_AT"});
  for (const auto& r : rows) {
    out += table_line(widths, {std::to_string(r.job_id), r.kind, r.queue, shorten_reason(r.dlq_reason),
                               format_dlq_at(r.dlq_at)});
  }
  // At least one row exists here, so back() is valid. Its id and time together form the next
  // page's cursor, and the line is printed whether or not more rows follow.
  const auto& last = rows.back();
  fmt::print("{}\n{} rows.\nNext page: --before-id {} --before-dlq-at {}\n", out, rows.size(), last.job_id,
             format_dlq_at(last.dlq_at));
  return 0;
}

CommandResult run_dlq_depth(const DlqDepthOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  if (o.queue) {
    QEL_TRY_ASSIGN(const auto count, from_model(dlq::dlq_depth(*pool, o.queue)));
    if (o.json) {
      // The single count is wrapped in a one-element vector, so it prints in the same line form as
      // the full listing.
      print_json_lines(std::vector{depth_json(o.queue, count)}, append_compact);
    } else {
      fmt::print("{}: {}\n", *o.queue, count);
    }
    return 0;
  }
  // The total comes from its own call and is not summed from the counts per queue.
  QEL_TRY_ASSIGN(const auto total, from_model(dlq::dlq_depth(*pool, std::nullopt)));
  QEL_TRY_ASSIGN(const auto by_queue, from_model(dlq::dlq_depth_by_queue(*pool)));
  if (o.json) {
    // The total first, as the table shows it: the one row without a queue.
    std::vector<Json> objects{depth_json(std::nullopt, total)};
    for (const auto& d : by_queue) objects.push_back(depth_json(d.queue, d.count));
    print_json_lines(objects, append_compact);
    return 0;
  }
  std::string out = fmt::format("Total: {}\n", total);
  for (const auto& d : by_queue) out += fmt::format("  {}: {}\n", d.queue, d.count);
  fmt::print("{}", out);
  return 0;
}

CommandResult run_dlq_retry(std::int64_t id, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(const auto job, from_model(dlq::retry_from_dlq(*pool, id, {})));
  // An id that yields no job is reported as a notice with exit status 0, not as a command error.
  if (!job) {
    fmt::print("No DLQ row with id {}\n", id);
    return 0;
  }
  // The escaped bytes are the UTF-8 encoding of a right arrow, kept independent of the source
  // file's character set.
  fmt::print("Retried DLQ job {} \xE2\x86\x92 job state {}\n", id, job_state::as_str(job->state));
  return 0;
}

CommandResult run_dlq_retry_bulk(const DlqBulkOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(const auto count, from_model(dlq::bulk_retry_from_dlq(*pool, bulk_filter(o), o.all)));
  fmt::print("Retried {} DLQ rows.\n", count);
  return 0;
}

CommandResult run_dlq_move(const DlqMoveOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  // The criteria go in as separate arguments rather than through bulk_filter, so no tag is passed.
  QEL_TRY_ASSIGN(const auto count, from_model(dlq::bulk_move_failed_to_dlq(*pool, o.kind, o.queue, o.reason, o.all)));
  fmt::print("Moved {} failed jobs into the DLQ.\n", count);
  return 0;
}

// Uses the same bulk_filter as the bulk retry, so equal options build equal filters for both
// commands.
CommandResult run_dlq_purge(const DlqBulkOptions& o, const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  QEL_TRY_ASSIGN(const auto count, from_model(dlq::purge_dlq(*pool, bulk_filter(o), o.all)));
  fmt::print("Purged {} DLQ rows.\n", count);
  return 0;
}

}  // namespace qel::cli
