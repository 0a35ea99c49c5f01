// The dead-letter queue's reads shared with the rest of the model. The
// queue exists only in queue storage: its rows live in the active
// substrate's dlq_entries. Every read asks for the active substrate first
// and fails while every job is canonical.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "queue_storage/dlq_row.h"
#include "error.h"

namespace qel::dlq {

// Rows of one list page when the filter names no limit, and the most any
// page holds: a page is built in memory, so no caller may ask for a table.
inline constexpr std::int64_t kDefaultListLimit = 100;
inline constexpr std::int64_t kMaxListLimit = 1000;

// The refusal of every dead-letter operation while every job is canonical
// (a Validation error).
ModelError no_dead_letter_queue();

// The job's newest dead-letter row, if any. A stored payload the payload
// reader refuses fails the read.
ModelResult<std::optional<DlqRow>> get_dlq_entry(db::Pool& pool, std::int64_t job_id);
// One page of rows, newest dlq_at first (then highest job id), continuing
// below the filter's cursor. The limit is 100 when absent and kept within
// 0..1000 otherwise (a negative one counts as 0). One refused payload fails
// the whole page.
ModelResult<std::vector<DlqRow>> list_dlq(db::Pool& pool, const ListDlqFilter& filter);

// The number of rows, of one queue when given.
ModelResult<std::int64_t> dlq_depth(db::Pool& pool, const std::optional<std::string>& queue);

struct QueueDepth {
  std::string queue;
  std::int64_t count = 0;
  bool operator==(const QueueDepth&) const = default;
};
// One entry per queue that has rows: largest count first, equal counts by
// queue name ascending.
ModelResult<std::vector<QueueDepth>> dlq_depth_by_queue(db::Pool& pool);

// The JSON form: every member of the job's JSON object (the payload decoded;
// unique_states, heartbeat, deadline and callback members null), then
// "dlq_reason", "dlq_at" and "original_run_lease".
ModelResult<Json> dlq_row_json(const DlqRow& row);

}  // namespace qel::dlq
