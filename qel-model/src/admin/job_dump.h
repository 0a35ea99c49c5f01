// Inspection snapshots of one job for the command line: the whole job with
// a summary and a timeline rebuilt from its row, and one attempt, the
// current one from the row or an earlier one from the error history (no
// table of runs is kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "queue_storage/dlq_row.h"
#include "error.h"
#include "job/job_row.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

// One element of a job's `errors` array, read leniently: workers and the
// fail callback write them, and a malformed one must never fail a dump.
struct ErrorHistoryEntry {
  std::optional<std::int16_t> attempt;
  std::optional<std::string> error;
  std::optional<Timestamp> at;
  bool terminal = false;
  RawJson raw;  // the element as stored

  // Nothing for a value that is not a JSON object.
  static std::optional<ErrorHistoryEntry> from_json(const RawJson& value);
};

struct TimelineEntry {
  Timestamp timestamp{};
  std::string label;
  std::optional<JobState> state;
  std::optional<std::string> detail;
  bool is_error = false;
};

// Oldest first; entries at the same instant keep the order they were made in.
std::vector<TimelineEntry> job_timeline(const JobRow& job);

struct JobDumpSummary {
  std::int16_t original_priority = 0;
  bool can_retry = false;
  bool can_cancel = false;
  std::uint64_t error_count = 0;
  std::optional<RawJson> latest_error;
};

struct JobDump {
  JobRow job;
  JobDumpSummary summary;
  std::vector<TimelineEntry> timeline;
  std::optional<dlq::DlqInfo> dlq;

  static JobDump build(JobRow job, std::optional<dlq::DlqInfo> dlq);
  // "job", "summary", "timeline" and, only with a dead-letter row, "dlq".
  Json to_json() const;
  void write_json(JsonWriter& w) const { w.value(to_json()); }
};

// JobNotFound when no job has the id.
ModelResult<JobDump> dump_job(db::Pool& pool, std::int64_t id);

enum class AttemptSource { CurrentJobRow, ErrorHistory };
std::string_view as_str(AttemptSource source);

struct CallbackSnapshot : JobCallbackFields {
  // Nothing when all six callback columns are NULL.
  static std::optional<CallbackSnapshot> from_job(const JobRow& job);
};

struct AttemptDump {
  std::int64_t job_id = 0;
  std::string kind;
  std::string queue;
  std::int16_t selected_attempt = 0;
  std::int16_t current_attempt = 0;
  std::int64_t current_run_lease = 0;
  std::optional<std::int64_t> selected_run_lease;
  AttemptSource source = AttemptSource::CurrentJobRow;
  JobState state = JobState::Available;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::string> error;
  std::optional<bool> terminal;
  std::optional<RawJson> progress;
  std::optional<RawJson> metadata;
  std::optional<CallbackSnapshot> callback;
  std::optional<RawJson> raw_error_entry;
  std::vector<std::string> notes;

  // One member per field, in field order; absent values as null.
  Json to_json() const;
};

// The attempt `attempt` of the job, or its current one. JobNotFound for an
// unknown id; Validation for an attempt below 0, above the current one, or
// earlier but missing from the error history.
ModelResult<AttemptDump> dump_job_run(db::Pool& pool, std::int64_t id, std::optional<std::int16_t> attempt);

}  // namespace qel::admin
