// Reading jobs: one job by id, with its dead-letter facts, and pages of
// jobs newest first, whichever engine holds them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "admin/descriptors.h"
#include "db/pool.h"
#include "queue_storage/dlq_row.h"
#include "error.h"
#include "job/job_row.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

// The largest page any list read returns.
inline constexpr std::int64_t kMaxListLimit = 1000;
inline constexpr std::int64_t kDefaultListLimit = 100;

// The most jobs a search (arguments, error text, creation time) examines
// in one request: no index serves those tests, so each request reads a
// bounded window of the newest jobs below its cursor and says where it
// stopped, and the next request continues from there.
inline constexpr std::int64_t kSearchScanRows = 50'000;

struct ListJobsFilter {
  std::optional<std::int64_t> before_id;  // only ids below it
  std::optional<std::int64_t> limit;      // 100 when absent
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;  // the job's tags contain exactly this one
  std::optional<JobState> state;
  // The search terms, each tested on the jobs of the bounded window:
  std::optional<Json> args;           // the arguments contain this object (JSON containment)
  std::optional<std::string> error;   // the last error's text contains this, case ignored
  std::optional<Timestamp> since;     // created at or after
  std::optional<Timestamp> until;     // created at or before
  std::int64_t scan_rows = kSearchScanRows;  // the window: jobs that pass the other filters

  bool searches() const { return args || error || since || until; }
};

// A page of a search: the jobs found, newest first, and, when the window
// ran out before the page was full, the id to continue below (as
// `before_id`); absent when every job below the cursor was examined or the
// page is full (the page's last id is then the cursor, as for any list).
struct JobSearchPage {
  std::vector<JobDetail> jobs;
  std::optional<std::int64_t> resume_before_id;
};

struct JobLookup {
  JobRow job;
  // The newest dead-letter row's facts; never present in the canonical
  // engine, which has no dead-letter queue.
  std::optional<dlq::DlqInfo> dlq;
};

// The rows of a statement over qel.jobs, in its order, at most `most` of them.
ModelResult<std::vector<JobRow>> read_job_rows(const db::QueryResult& result,
                                               std::int64_t most = std::numeric_limits<std::int64_t>::max());

// At most 1000 jobs, highest id first, each once. Canonical: a limit of 0
// or below returns no rows. Queue storage: the limit is clamped to 1..1000.
// A mixed transition: the jobs of both engines, paged as one list by id,
// the limit clamped as in queue storage.
ModelResult<std::vector<JobRow>> list_jobs(db::Pool& pool, const ListJobsFilter& filter);
// JobNotFound when no job has the id. During a mixed transition the job is
// read from the canonical tables or, when they do not hold it, from the
// substrate.
ModelResult<JobRow> get_job(db::Pool& pool, std::int64_t id);
ModelResult<JobLookup> lookup_job(db::Pool& pool, std::int64_t id);

// The same as job views (the admin API's answers): list_jobs' page, and
// lookup_job's job with its dead-letter facts, each with the descriptors of
// its queue and kind.
ModelResult<std::vector<JobDetail>> list_job_views(db::Pool& pool, const ListJobsFilter& filter);

// The text of a job's last error, as the canonical search reads it
// (`errors[last]->>'error'`): absent without errors or without a string
// there.
std::optional<std::string> last_error_text(const JobRow& job);
ModelResult<JobDetail> job_view(db::Pool& pool, std::int64_t id);

// list_job_views for a filter that searches: the same filters, plus the
// search terms tested on at most `scan_rows` jobs below the cursor.
ModelResult<JobSearchPage> search_job_views(db::Pool& pool, const ListJobsFilter& filter);

// Whether `have` contains `want` as JSON containment defines it: an object
// every member of `want` with a value contained in its own; an array every
// element of `want` contained in some element of its own; a scalar equal
// (a number never equals a string).
bool json_contains(const Json& have, const Json& want);

}  // namespace qel::admin
