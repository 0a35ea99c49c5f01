// Operator actions on jobs: retrying or cancelling one job, retrying every
// failed job of a kind or a queue, and discarding the failed jobs of a kind,
// whichever engine holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/descriptors.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"

namespace qel::admin {

// A failed, cancelled or waiting job back to available with attempt 0; its
// errors, metadata, tags, priority and run lease stay. JobNotFound for an
// unknown id or a job in another state.
ModelResult<JobRow> retry_job(db::Pool& pool, std::int64_t id);
// Cancels a job that has not ended; a running or waiting job's worker hears
// "qel:cancel" with its run lease at commit. JobNotFound for an unknown id
// or an ended job.
ModelResult<JobRow> cancel_job(db::Pool& pool, std::int64_t id);
// The same, answered with the changed job's view (without dead-letter
// facts), read after the commit (see views_after_change).
ModelResult<JobDetail> retry_job_view(db::Pool& pool, std::int64_t id);
ModelResult<JobDetail> cancel_job_view(db::Pool& pool, std::int64_t id);

struct RetryFailedOutcome {
  std::vector<JobRow> retried;  // in the order the engine returned them
  // Failed jobs found; more than retried when some changed in between.
  std::uint64_t matched = 0;
  // Retry by queue in queue storage only: failed rows pruned past retention.
  std::optional<std::uint64_t> pruned_failed_count;
};

ModelResult<RetryFailedOutcome> retry_failed_by_kind(db::Pool& pool, const std::string& kind);
ModelResult<RetryFailedOutcome> retry_failed_by_queue(db::Pool& pool, const std::string& queue);
// Deletes the failed jobs of the kind (in queue storage, its dead-letter
// rows too); returns how many.
ModelResult<std::uint64_t> discard_failed(db::Pool& pool, const std::string& kind);

}  // namespace qel::admin
