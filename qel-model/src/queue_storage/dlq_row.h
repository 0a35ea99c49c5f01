// The records of the dead-letter queue: one row of a substrate's
// dlq_entries, the dead-letter facts shown beside a job, and the filter of
// listing, bulk retry and purge. The queue lives in the substrate, so its
// rows belong to the engine; the dead-letter services (dlq/) and the admin
// reads name them by their dlq:: names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/query_result.h"
#include "job/job_state.h"
#include "queue_storage/internal/job_fields.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

// One dlq_entries row, read by column name. unique_states is read when the
// result has that column (the moves and retries select it, so a retried job
// keeps its uniqueness rule) and is absent otherwise.
struct DlqRow : JobFields {
  JobState state = JobState::Failed;
  Timestamp finalized_at{};
  std::string dlq_reason;
  Timestamp dlq_at{};
  std::int64_t original_run_lease = 0;

  static db::DbResult<DlqRow> from_row(const db::Row& row);
};

// The dead-letter facts attached to a job view under "dlq".
struct DlqInfo {
  std::string reason;
  Timestamp dlq_at{};
  std::int64_t original_run_lease = 0;

  static DlqInfo from_row(const DlqRow& row);
  // {"reason": ..., "dlq_at": RFC 3339, "original_run_lease": ...}
  Json to_json() const;
};

// The filter of listing, bulk retry and purge. All absent selects every row.
struct ListDlqFilter {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  std::optional<std::int64_t> before_id;
  std::optional<Timestamp> before_dlq_at;
  std::optional<std::int64_t> limit;  // read by listing only
};

}  // namespace qel::queue_storage

namespace qel::dlq {
using queue_storage::DlqInfo;
using queue_storage::DlqRow;
using queue_storage::ListDlqFilter;
}  // namespace qel::dlq
