// JobRow: one job as the system shows it, whichever engine holds it; the
// column readers shared by every job-shaped row; and the JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/query_result.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace qel {

// The callback an attempt waits on, as every job-shaped row carries it.
struct JobCallbackFields {
  std::optional<db::Uuid> callback_id;
  std::optional<Timestamp> callback_timeout_at;
  std::optional<std::string> callback_filter;
  std::optional<std::string> callback_on_complete;
  std::optional<std::string> callback_on_fail;
  std::optional<std::string> callback_transform;
};

struct JobRow : JobCallbackFields {
  std::int64_t id = 0;
  std::string kind;
  std::string queue;
  RawJson args;
  JobState state = JobState::Available;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  Timestamp run_at{};
  std::optional<Timestamp> heartbeat_at;
  std::optional<Timestamp> deadline_at;
  std::optional<Timestamp> attempted_at;
  std::optional<Timestamp> finalized_at;
  Timestamp created_at{};
  std::optional<std::vector<RawJson>> errors;  // NULL and [] are different values
  RawJson metadata;
  std::vector<std::string> tags;
  std::optional<db::Bytes> unique_key;
  // Never read from the database (the column is a BIT(8) mask): always absent.
  std::optional<std::uint8_t> unique_states;
  // callback_id .. callback_transform come from JobCallbackFields.
  std::optional<RawJson> progress;

  // Reads the 26 columns id..progress (not unique_states) by name; extra
  // columns are ignored.
  static db::DbResult<JobRow> from_row(const db::Row& row);

  // The 27 members in field order, written into an open object, which may
  // then continue with members of its own.
  void write_members(JsonWriter& w) const;
  // The same as one object.
  void write_json(JsonWriter& w) const;
  // The object of the 27 members, for embedding into a larger tree.
  Json to_json() const;
  // The command-line form (pretty) and the HTTP form (compact).
  std::string serialize_pretty() const;
  std::string serialize_compact() const;
};

// Column readers shared by every reader of a job-shaped row.
db::DbResult<JobState> read_state_column(const db::Row& row);
// The state from the first column of a one-column result.
db::DbResult<JobState> read_state_scalar(const db::QueryResult& result);
db::DbResult<std::optional<db::Bytes>> read_unique_key_column(const db::Row& row);
db::DbResult<std::vector<std::string>> read_tags_column(const db::Row& row);
db::DbResult<std::optional<std::vector<RawJson>>> read_errors_column(const db::Row& row);
db::DbResult<std::optional<db::Uuid>> read_callback_id_column(const db::Row& row);

// Writers of single members used by other views.
void write_state_field(Json& object, std::optional<JobState> state);
void write_tags_field(Json& object, const std::vector<std::string>& tags);

// The values of job-shaped rows that only jobs have, for the writers of
// util/json_writer.h: states by label, UUIDs as text.
void write_value(JsonWriter& w, JobState v);
void write_value(JsonWriter& w, const db::Uuid& v);

// JSON helpers for the value forms of job-shaped rows.
Json timestamp_json(const std::optional<Timestamp>& t);
Json bytes_json(const std::optional<db::Bytes>& bytes);
Json uuid_json(const std::optional<db::Uuid>& uuid);

}  // namespace qel
