// The batch-operation service over qel.batch_operations: read, list, submit,
// preview, cancel and prune. No operation here changes a job; the runner
// outside this program carries operations out.
//
// Every operation runs its statements on the given executor, each as its own
// statement (no transaction of its own), and is atomic where it is one
// statement (submit, cancel, prune).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch_operations/record.h"
#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"

namespace qel::batch_operations {

// What a preview finds now: the number of candidates the filter selects and
// the (at most) ten with the lowest ids, ascending.
struct BatchOperationPreview {
  std::int64_t total_matched = 0;
  std::vector<JobRow> sample;

  // {"total_matched": ..., "sample": [jobs]}
  Json to_json() const;
  std::string serialize_pretty() const;
};

inline constexpr std::int64_t kPreviewSampleSize = 10;

// "batch operation not found: {id}" when there is no such row.
ModelResult<BatchOperation> get(db::Executor& db, const db::Uuid& id);

// Newest submission first; the limit is 100 when absent, else clamped to 1..1000.
ModelResult<std::vector<BatchOperation>> list(db::Executor& db, std::optional<BatchOperationState> state,
                                              std::optional<std::int64_t> limit);

// Checks the spec, the state filter and (unless allow_all) that the filter
// selects something, before any statement; then records a pending operation
// under a new random id.
ModelResult<BatchOperation> submit(db::Executor& db, const BatchOperationFilter& filter,
                                   const BatchOperationSpec& spec, const std::optional<std::string>& submitted_by,
                                   bool allow_all);

// The same spec and state-filter checks as submit; an empty filter previews
// every candidate. Writes nothing. The candidates are those of the engine
// that holds the jobs; during a mixed transition, of both (the canonical
// tables still hold the jobs enqueued before it). The count and the sample,
// and each of the reads below, follow one routing decision.
ModelResult<BatchOperationPreview> preview(db::Executor& db, const BatchOperationFilter& filter,
                                           const BatchOperationSpec& spec);

// Candidates the filter selects with after_job_id < id <= max_job_id (each
// bound optional).
ModelResult<std::int64_t> count_candidates(db::Executor& db, const BatchOperationFilter& filter,
                                           std::optional<std::int64_t> after_job_id,
                                           std::optional<std::int64_t> max_job_id);

// At most `limit` (at least 1) selected candidates in the window, ascending
// id. In queue storage each candidate is looked up again and kept only when
// it still matches, so a page can be shorter than the limit.
ModelResult<std::vector<JobRow>> candidate_page(db::Executor& db, const BatchOperationFilter& filter,
                                                std::int64_t after_job_id, std::int64_t max_job_id,
                                                std::int64_t limit);

// Pending, scanning or running becomes cancelling; anything else (an unknown
// id included) is refused with "batch operation cannot be cancelled: {id}"
// and changes nothing.
ModelResult<BatchOperation> cancel(db::Executor& db, const db::Uuid& id);

// Deletes at most `limit` (at least 1, no upper bound) finished operations
// whose finalized_at lies before `before`, those that ended first first.
ModelResult<std::uint64_t> prune(db::Executor& db, Timestamp before, std::int64_t limit);

// The same operations, each on a session of its own borrowed from `pool`.
ModelResult<BatchOperation> get(db::Pool& pool, const db::Uuid& id);
ModelResult<std::vector<BatchOperation>> list(db::Pool& pool, std::optional<BatchOperationState> state,
                                              std::optional<std::int64_t> limit);
ModelResult<BatchOperation> submit(db::Pool& pool, const BatchOperationFilter& filter,
                                   const BatchOperationSpec& spec, const std::optional<std::string>& submitted_by,
                                   bool allow_all);
ModelResult<BatchOperationPreview> preview(db::Pool& pool, const BatchOperationFilter& filter,
                                           const BatchOperationSpec& spec);
ModelResult<BatchOperation> cancel(db::Pool& pool, const db::Uuid& id);

}  // namespace qel::batch_operations
