// The actions that change the dead-letter queue: retry of one row, bulk
// retry, bulk move of failed jobs in, and purge. Each runs only while a
// queue-storage substrate is the active engine.
//
// Each action is the one place that counts what it did, on `metrics` (the
// process-wide instruments unless a caller holds its own): after its commit
// only, and only when rows changed. Callers never count these again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"
#include "metrics/metrics.h"
#include "queue_storage/dlq_row.h"

namespace qel::dlq {

// The changes a retry applies to the job it brings back.
struct DlqRetryOverrides {
  std::optional<Timestamp> run_at;  // counts only when after now
  std::optional<std::string> queue;
  std::optional<std::int16_t> priority;
};

// The bounds every enqueue holds a job to (those of the compatibility
// insert): a queue name of at most 200 characters, a priority of 1 to 4.
// A Validation error names the first override that breaks them.
ModelResult<void> validate_overrides(const DlqRetryOverrides& overrides);

// Deletes the job's dead-letter row and enqueues the job again, in one
// transaction: scheduled at run_at when that lies in the future, else
// available at once with its queue woken at commit. Attempt 0; progress
// dropped; errors, metadata and tags kept. Nothing when no row has the id.
// Overrides are checked before any statement, so a bad one changes nothing.
// Counts one retried row under the row's own queue (not an override's).
ModelResult<std::optional<JobRow>> retry_from_dlq(db::Pool& pool, std::int64_t job_id,
                                                  const DlqRetryOverrides& overrides,
                                                  const Metrics& metrics = Metrics::global());

// Retries every row the filter selects (its limit is not used), in one
// transaction whatever their number. Without allow_all the filter must name
// a kind, queue or tag; that is checked before any statement. Counts the
// rows under the filter's queue.
ModelResult<std::uint64_t> bulk_retry_from_dlq(db::Pool& pool, const ListDlqFilter& filter, bool allow_all,
                                               const Metrics& metrics = Metrics::global());

// Moves the failed terminal jobs of the kind and queue into the dead-letter
// queue with the reason. Without allow_all a kind or a queue is required.
// Counts the rows under the reason and the given kind and queue.
ModelResult<std::uint64_t> bulk_move_failed_to_dlq(db::Pool& pool, const std::optional<std::string>& kind,
                                                   const std::optional<std::string>& queue, const std::string& reason,
                                                   bool allow_all, const Metrics& metrics = Metrics::global());

// Deletes every row the filter selects (its limit is not used) and releases
// the uniqueness claims they held, in one transaction whatever their number.
// Without allow_all the filter must name a kind, queue or tag. Counts the
// rows under the filter's queue.
ModelResult<std::uint64_t> purge_dlq(db::Pool& pool, const ListDlqFilter& filter, bool allow_all,
                                     const Metrics& metrics = Metrics::global());

// Deletes the job's dead-letter row and releases its uniqueness claim, as
// the purge does; whether there was a row. Counts one purged row under the
// row's own queue.
ModelResult<bool> purge_dlq_entry(db::Pool& pool, std::int64_t job_id, const Metrics& metrics = Metrics::global());

}  // namespace qel::dlq
