// How attempts ended over the last hour, day or week, in buckets of 1, 15
// or 60 minutes: the charts of completions and failures.
//
// The canonical engine reads the program's outcome history (a week of
// outcomes per minute, kept when the jobs are pruned), so a read costs the
// number of buckets times the queues and kinds that had outcomes in them,
// whatever the number of jobs. Queue storage keeps no such history yet: it
// counts its ended jobs of the window from their own rows, at most
// kHistoryScanRows of them, and says when it stopped there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

enum class HistoryRange { Hour, Day, Week };

// "1h", "24h" or "7d"; nothing for any other text.
std::optional<HistoryRange> parse_history_range(std::string_view text);
std::string_view history_range_name(HistoryRange range);
// 1, 15 and 60.
std::int32_t history_bucket_minutes(HistoryRange range);
// 60, 96 and 168: the buckets of a range, the last one holding now.
std::int32_t history_bucket_count(HistoryRange range);

inline constexpr std::int64_t kHistoryScanRows = 200'000;

struct HistoryQuery {
  HistoryRange range = HistoryRange::Hour;
  std::optional<std::string> queue;
  std::optional<std::string> kind;
};

struct HistoryBucket {
  Timestamp start;
  std::int64_t completed = 0;
  std::int64_t failed = 0;     // attempts that ended the job failed (dead letters too)
  std::int64_t retried = 0;    // attempts that failed with attempts left
  std::int64_t cancelled = 0;
};

struct JobHistory {
  HistoryRange range = HistoryRange::Hour;
  Timestamp from;   // the first bucket's start
  Timestamp until;  // when the read was made
  // Whether every outcome of the window was counted: false when queue
  // storage stopped at kHistoryScanRows rows.
  bool complete = true;
  std::vector<HistoryBucket> buckets;  // only buckets with outcomes, oldest first

  // {"range", "bucket_minutes", "from", "until", "complete",
  //  "buckets": [{"start", "completed", "failed", "retried", "cancelled"}]}
  Json to_json() const;
};

ModelResult<JobHistory> job_history(db::Pool& pool, const HistoryQuery& query);

}  // namespace qel::admin
