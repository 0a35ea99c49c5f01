// The dead-letter queue's reads shared with the rest of the model. The
// queue exists only in queue storage: its rows live in the active
// substrate's dlq_entries.
#pragma once

#include <cstdint>
#include <optional>

#include "db/pool.h"
#include "dlq/dlq_row.h"
#include "error.h"
#include "queue_storage/queue_storage.h"

namespace qel::dlq {

// The handle of the active substrate; a Validation error while every job
// is canonical.
ModelResult<queue_storage::QueueStorage> require_queue_storage(db::Executor& db);

// The job's newest dead-letter row, if any.
ModelResult<std::optional<DlqRow>> get_dlq_entry(db::Pool& pool, std::int64_t job_id);

}  // namespace qel::dlq
