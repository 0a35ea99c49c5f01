// Which trace of a job is its current attempt in queue storage.
//
// A job leaves traces in several tables at once: its ready row stays behind
// a claim, a claimed attempt may exist only as a receipt until its worker
// writes a lease, a finished attempt keeps its ready row. The rule that
// decides which of them stands for the job is written once, as one SQL
// template over the substrate's tables, and every reader and action that
// needs it (find, cancel, the administration prelude current_jobs and the
// job-list candidates) embeds its rendered conditions:
//   - a ready row waits while no tombstone marks it cancelled where it
//     waited and no later attempt of its job is recorded anywhere (and its
//     lane's claim cursor has not passed it, which the caller compares);
//   - a receipt (a row claim or an item of a compact claim batch) is open
//     while no closure of its own covers it, and it is the attempt's only
//     trace while no lease, terminal, deferred or dead-letter row of that
//     attempt exists;
//   - a lease, a deferred, a terminal and a dead-letter row each stand for
//     their job as they are.
#pragma once

#include <string>
#include <string_view>

namespace qel::queue_storage {

// The rendered rule for one substrate. Every condition reads the ready row
// as `ready`, a row claim (lease_claims) as `claims`, and an item of a
// compact claim batch as `items` (job_id, run_lease, receipt_id) unnested
// from the batch `claim_batches`.
struct CurrentAttemptRule {
  // `ready` was not cancelled where it waited (no tombstone). The fenced
  // form keeps the tombstone lookup a subquery per row (OFFSET 0), so that
  // each row's slot prunes the other partitions: for a few rows only.
  std::string ready_not_cancelled;
  std::string ready_not_cancelled_fenced;
  // No later attempt of `ready`'s job is recorded anywhere: the row has not
  // been claimed by an attempt whose cursor move is still to come.
  std::string ready_not_superseded;
  // The same over rows narrowed to the jobs at hand: lease_rows,
  // row_claims, done_rows, deferred_rows, dlq_rows, claim_batch_rows (the
  // claim batches of the ready rows' lanes) and claim_batch_items (job_id:
  // the jobs those batches hold).
  std::string ready_not_superseded_narrowed;
  // The receipt is open and its attempt has no other trace: the job runs
  // under this receipt alone.
  std::string row_claim_current;
  std::string batch_item_current;
  // The same over a lookup's rows already narrowed to its jobs, named
  // lease_rows, row_claims, done_rows, deferred_rows, dlq_rows and
  // closure_rows (find_job's common table expressions).
  std::string row_claim_current_narrowed;
  std::string batch_item_current_narrowed;
  // The receipt is open and its attempt has not ended (no terminal,
  // deferred or dead-letter row): a cancel ends it, together with a lease
  // its worker may have written for it meanwhile.
  std::string row_claim_cancellable;
  std::string batch_item_cancellable;
  // The whole rule as one statement: every job of the substrate with the
  // state and run lease of its current attempt (job_id, state, run_lease),
  // one row per job.
  std::string current_attempts;
};

// The rule for the substrate whose schema is the quoted identifier `schema`.
// The handle renders it once per schema name and keeps it with the rest of
// its SQL (QueueStorage::current_attempt).
CurrentAttemptRule render_current_attempt_rule(std::string_view schema);

}  // namespace qel::queue_storage
