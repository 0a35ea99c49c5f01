// The errors of the newest failures grouped by their first line: what the
// dashboard shows first in an incident.
//
// A bounded read in both engines: the newest kTopErrorsScanJobs failed and
// as many retryable jobs (dead letters count as failed), read as the jobs
// list pages them, whatever the number of jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

inline constexpr std::int64_t kTopErrorsScanJobs = 5'000;  // per state
inline constexpr std::size_t kTopErrorGroups = 20;
inline constexpr std::size_t kErrorLineBytes = 200;

struct TopErrorsQuery {
  Timestamp since;  // failures at or after it count
  std::optional<std::string> queue;
  std::optional<std::string> kind;
};

struct ErrorGroup {
  // The last error's first line, cut to kErrorLineBytes on a character
  // boundary; nothing for jobs without an error text.
  std::optional<std::string> error;
  std::int64_t count = 0;
  std::int64_t sample_job_id = 0;  // the newest job of the group
  Timestamp last_seen;
};

struct TopErrors {
  Timestamp since;
  std::int64_t examined = 0;  // jobs read
  // False when a state had more than kTopErrorsScanJobs jobs: older ones
  // were not read.
  bool complete = true;
  std::vector<ErrorGroup> groups;  // most frequent first, at most kTopErrorGroups

  // {"since", "examined", "complete", "groups": [{"error", "count",
  //  "sample_job_id", "last_seen"}]}
  Json to_json() const;
};

// The first line of an error text, cut as ErrorGroup::error says.
std::string error_first_line(std::string_view text);

ModelResult<TopErrors> top_errors(db::Pool& pool, const TopErrorsQuery& query);

}  // namespace qel::admin
