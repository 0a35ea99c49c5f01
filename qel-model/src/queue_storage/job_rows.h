// A job that holds an attempt, as read from a lease (or from the receipt of
// a claim whose lease is not written yet) joined with its ready row and its
// attempt state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

struct LeasedJobRow {
  std::int64_t job_id = 0;
  std::string kind;
  std::string queue;
  RawJson args;
  JobState state = JobState::Running;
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
  std::optional<db::Bytes> unique_key;
  std::optional<db::Uuid> callback_id;
  std::optional<Timestamp> callback_timeout_at;
  std::optional<std::string> callback_filter;
  std::optional<std::string> callback_on_complete;
  std::optional<std::string> callback_on_fail;
  std::optional<std::string> callback_transform;
  RawJson payload;
  std::optional<RawJson> progress;         // the attempt's live progress
  std::optional<RawJson> callback_result;  // what a callback delivered

  // By column name; further columns (slot fields, unique_states) are ignored.
  static db::DbResult<LeasedJobRow> from_row(const db::Row& row);
};

}  // namespace qel::queue_storage
