// A job that holds an attempt, as read from a lease (or from the receipt of
// a claim whose lease is not written yet) joined with its ready row and its
// attempt state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "job/job_row.h"
#include "job/job_state.h"
#include "queue_storage/internal/job_fields.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

struct LeasedJobRow : JobFields, JobCallbackFields {
  JobState state = JobState::Running;
  std::optional<Timestamp> heartbeat_at;
  std::optional<Timestamp> deadline_at;
  std::optional<Timestamp> finalized_at;
  std::optional<RawJson> progress;         // the attempt's live progress
  std::optional<RawJson> callback_result;  // what a callback delivered

  // By column name; further columns (slot fields, unique_states) are
  // ignored, so unique_states stays absent.
  static db::DbResult<LeasedJobRow> from_row(const db::Row& row);
};

}  // namespace qel::queue_storage
