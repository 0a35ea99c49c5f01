// The clean-up after a caller deleted lease rows, in the caller's
// transaction: ready rows read, attempt state deleted, open receipts closed.
#include <fmt/format.h>

#include <map>
#include <tuple>

#include "queue_storage/internal/queue_storage.h"

namespace qel::queue_storage {
namespace {

// A lease finds its ready row by address and job; the lease's priority is
// not part of it, since a claim may have aged it.
using ReadyKey = std::tuple<std::int32_t, std::int64_t, std::string, std::int16_t, std::int64_t, std::int64_t>;

// Both the index of ready rows and the lookup per lease build their keys here, so the two sides
// agree on field order. Generation, lane_seq and job_id share one type, so swapped arguments would
// still compile and simply find nothing.
ReadyKey ready_key(std::int32_t slot, std::int64_t generation, const std::string& queue, std::int16_t shard,
                   std::int64_t lane_seq, std::int64_t job_id) {
  return {slot, generation, queue, shard, lane_seq, job_id};
}

}  // namespace

// Returns one entry per lease, in the order given. The statements run before the results are
// checked, so an error can come back after attempt state is already deleted; only a rollback of
// the caller's transaction restores it.
ModelResult<std::vector<FinishedLease>> QueueStorage::finish_leases(db::Executor& db,
                                                                    std::vector<DeletedLease> leases) const {
  if (leases.empty()) return std::vector<FinishedLease>{};

  // Parallel arrays: index i describes the same lease in each, and unnest zips them back into
  // rows. Every array must get exactly one element per lease, or the fields of different leases
  // would be mixed.
  std::vector<std::int32_t> slots;
  std::vector<std::int64_t> generations, lane_seqs, job_ids, run_leases;
  std::vector<std::string> queues;
  std::vector<std::int16_t> shards;
  std::vector<AttemptRef> attempts;
  for (const DeletedLease& l : leases) {
    slots.push_back(l.ready_slot);
    generations.push_back(l.ready_generation);
    queues.push_back(l.queue);
    shards.push_back(l.enqueue_shard);
    lane_seqs.push_back(l.lane_seq);
    job_ids.push_back(l.job_id);
    run_leases.push_back(l.run_lease);
    attempts.emplace_back(l.job_id, l.run_lease);
  }

  // Rows come back in no fixed order, and a lease without a ready row yields none, which is why
  // the results are indexed by key below. The doubled braces are format escapes: a NULL payload is
  // read as an empty JSON object.
  QEL_TRY_DB_ASSIGN(
      auto ready_result,
      db.query(fmt::format(
                   "WITH refs(ready_slot, ready_generation, queue, enqueue_shard, lane_seq, job_id) AS ("
                   "SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[], $4::smallint[], $5::bigint[], "
                   "$6::bigint[])) "
                   "SELECT ready.ready_slot, ready.ready_generation, ready.job_id, ready.kind, ready.queue, "
                   "ready.args, ready.priority, ready.attempt, ready.run_lease, ready.max_attempts, ready.lane_seq, "
                   "ready.enqueue_shard, ready.run_at, ready.attempted_at, ready.created_at, ready.unique_key, "
                   "ready.unique_states, COALESCE(ready.payload, '{{}}'::jsonb) AS payload "
                   "FROM refs JOIN {} AS ready ON ready.ready_slot = refs.ready_slot "
                   "AND ready.ready_generation = refs.ready_generation AND ready.queue = refs.queue "
                   "AND ready.enqueue_shard = refs.enqueue_shard AND ready.lane_seq = refs.lane_seq "
                   "AND ready.job_id = refs.job_id",
                   qualified("ready_entries")),
               db::Params().add(slots).add(generations).add(queues).add(shards).add(lane_seqs).add(job_ids)));

  // Deletes and reads in one statement, since progress is needed after its row is gone. Matching
  // run_lease as well as job_id spares other attempts: finishing job 7 at run_lease 3 leaves a row
  // for run_lease 4 alone.
  QEL_TRY_DB_ASSIGN(
      auto attempt_result,
      db.query(fmt::format("WITH refs(job_id, run_lease) AS (SELECT * FROM unnest($1::bigint[], $2::bigint[])) "
                           "DELETE FROM {} AS attempt USING refs WHERE attempt.job_id = refs.job_id "
                           "AND attempt.run_lease = refs.run_lease "
                           "RETURNING attempt.job_id, attempt.run_lease, attempt.progress, attempt.callback_filter, "
                           "attempt.callback_on_complete, attempt.callback_on_fail, attempt.callback_transform, "
                           "attempt.callback_result",
                           qualified("attempt_state")),
               db::Params().add(job_ids).add(run_leases)));

  QEL_TRY(rescue_open_receipts(db, attempts));

  std::map<ReadyKey, ReadyEntry> ready_rows;
  for (int i = 0; i < ready_result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, ReadyEntry::from_row(ready_result.row(i)));
    // The key holds its own copy of the queue name, so moving the row afterwards does not disturb
    // it.
    auto key = ready_key(row.ready_slot, row.ready_generation, row.queue, row.enqueue_shard, row.lane_seq, row.job_id);
    ready_rows.emplace(std::move(key), std::move(row));
  }
  std::map<AttemptRef, AttemptStateRow> attempt_states;
  for (int i = 0; i < attempt_result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, AttemptStateRow::from_row(attempt_result.row(i)));
    attempt_states.emplace(AttemptRef{row.job_id, row.run_lease}, std::move(row));
  }

  std::vector<FinishedLease> finished;
  finished.reserve(leases.size());
  for (DeletedLease& lease : leases) {
    auto ready = ready_rows.find(ready_key(lease.ready_slot, lease.ready_generation, lease.queue, lease.enqueue_shard,
                                           lease.lane_seq, lease.job_id));
    // One missing ready row fails the whole call, including leases already assembled in earlier
    // rounds of the loop.
    if (ready == ready_rows.end()) {
      return Err{ModelError::Validation{fmt::format(
          "queue storage ready row missing for deleted lease job {} run_lease {}", lease.job_id, lease.run_lease)}};
    }
    // Fields are copied, not moved, so the indexed row stays intact if another lease has the same
    // key.
    const ReadyEntry& r = ready->second;
    FinishedLease out;
    out.lane_priority = r.priority;
    out.kind = r.kind;
    out.args = r.args;
    out.run_at = r.run_at;
    out.created_at = r.created_at;
    out.unique_key = r.unique_key;
    out.unique_states = r.unique_states;
    out.payload = r.payload;
    // Having no attempt state is not an error; progress then keeps its default.
    if (auto state = attempt_states.find(AttemptRef{lease.job_id, lease.run_lease}); state != attempt_states.end()) {
      out.progress = state->second.progress;
    }
    // Moved last, because the lookups and the error text above still read the lease.
    out.lease = std::move(lease);
    finished.push_back(std::move(out));
  }
  return finished;
}

}  // namespace qel::queue_storage
