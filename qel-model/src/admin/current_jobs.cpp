#include "admin/current_jobs.h"

#include <fmt/format.h>

namespace qel::admin {

std::string current_jobs_prelude(const queue_storage::QueueStorage& s) {
  // Each lane's claim cursor is read once (the OFFSET keeps the planner
  // from calling the sequence reader once per ready row, which costs
  // seconds on a million rows).
  // A later attempt of the ready row's job, wherever it is recorded: the
  // row was claimed and its lane's cursor has not been moved past it yet.
  std::string later_attempt;
  for (const char* table : {"leases", "lease_claims", "done_entries", "deferred_jobs", "dlq_entries"}) {
    later_attempt += fmt::format(
        "\n      AND NOT EXISTS (SELECT 1 FROM {} AS later WHERE later.job_id = ready.job_id "
        "AND later.run_lease > ready.run_lease)",
        s.qualified(table));
  }
  later_attempt += fmt::format(
      "\n      AND NOT EXISTS (SELECT 1 FROM {} AS claim_batches CROSS JOIN LATERAL "
      "unnest(claim_batches.job_ids, claim_batches.run_leases) AS items(job_id, run_lease) "
      "WHERE claim_batches.ready_slot = ready.ready_slot AND claim_batches.ready_generation = ready.ready_generation "
      "AND claim_batches.queue = ready.queue AND claim_batches.enqueue_shard = ready.enqueue_shard "
      "AND items.job_id = ready.job_id AND items.run_lease > ready.run_lease)",
      s.qualified("lease_claim_batches"));

  // An attempt recorded nowhere but in its receipt.
  auto attempt_not_written = [&](std::string_view job, std::string_view lease) {
    std::string out;
    for (const char* table : {"leases", "done_entries", "deferred_jobs", "dlq_entries"}) {
      out += fmt::format("\n      AND NOT EXISTS (SELECT 1 FROM {} AS other WHERE other.job_id = {} AND other.run_lease = {})",
                         s.qualified(table), job, lease);
    }
    return out;
  };

  return fmt::format(
      "\nWITH current_available AS (\n"
      "    SELECT ready.job_id, ready.kind, ready.queue, 'available'::qel.job_state AS state, ready.created_at,\n"
      "           ready.run_at, NULL::timestamptz AS finalized_at\n"
      "    FROM {ready} AS ready\n"
      "    JOIN (SELECT queue, priority, enqueue_shard, {schema}.sequence_next_value(seq_name) AS claim_cursor\n"
      "          FROM {heads} OFFSET 0) AS claims ON claims.queue = ready.queue\n"
      "     AND claims.priority = ready.priority AND claims.enqueue_shard = ready.enqueue_shard\n"
      "    WHERE ready.lane_seq >= claims.claim_cursor\n"
      "      AND NOT EXISTS (SELECT 1 FROM {tombs} AS tomb WHERE tomb.ready_slot = ready.ready_slot\n"
      "          AND tomb.ready_generation = ready.ready_generation AND tomb.queue = ready.queue\n"
      "          AND tomb.priority = ready.priority AND tomb.enqueue_shard = ready.enqueue_shard\n"
      "          AND tomb.lane_seq = ready.lane_seq){later}\n"
      "),\n"
      "current_jobs AS (\n"
      "    SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM current_available\n"
      "    UNION ALL\n"
      "    SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {deferred}\n"
      "    UNION ALL\n"
      "    SELECT leases.job_id, ready.kind, leases.queue, leases.state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    FROM {leases} AS leases\n"
      "    JOIN {ready} AS ready ON ready.ready_slot = leases.ready_slot\n"
      "     AND ready.ready_generation = leases.ready_generation AND ready.queue = leases.queue\n"
      "     AND ready.enqueue_shard = leases.enqueue_shard AND ready.job_id = leases.job_id\n"
      "     AND ready.lane_seq = leases.lane_seq\n"
      "    UNION ALL\n"
      "    SELECT claims.job_id, ready.kind, ready.queue, 'running'::qel.job_state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    FROM {claims} AS claims\n"
      "    JOIN {ready} AS ready ON ready.ready_slot = claims.ready_slot\n"
      "     AND ready.ready_generation = claims.ready_generation AND ready.queue = claims.queue\n"
      "     AND ready.enqueue_shard = claims.enqueue_shard AND ready.lane_seq = claims.lane_seq\n"
      "     AND ready.job_id = claims.job_id\n"
      "    WHERE NOT {claim_closed}{claim_unwritten}\n"
      "    UNION ALL\n"
      "    SELECT items.job_id, ready.kind, ready.queue, 'running'::qel.job_state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    FROM {batches} AS claim_batches\n"
      "    CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids,\n"
      "                              claim_batches.lane_seqs) AS items(job_id, run_lease, receipt_id, lane_seq)\n"
      "    JOIN {ready} AS ready ON ready.ready_slot = claim_batches.ready_slot\n"
      "     AND ready.ready_generation = claim_batches.ready_generation AND ready.queue = claim_batches.queue\n"
      "     AND ready.enqueue_shard = claim_batches.enqueue_shard AND ready.lane_seq = items.lane_seq\n"
      "     AND ready.job_id = items.job_id\n"
      "    WHERE NOT EXISTS (SELECT 1 FROM {closures} AS closures WHERE closures.claim_slot = claim_batches.claim_slot\n"
      "          AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease)\n"
      "      AND NOT EXISTS (SELECT 1 FROM {closure_batches} AS closure_batches\n"
      "          WHERE closure_batches.claim_slot = claim_batches.claim_slot\n"
      "          AND closure_batches.receipt_ranges @> items.receipt_id){batch_unwritten}\n"
      "    UNION ALL\n"
      "    SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {terminal}\n"
      "    UNION ALL\n"
      "    SELECT job_id, kind, queue, 'failed'::qel.job_state, created_at, run_at, finalized_at FROM {dlq}\n"
      ")\n",
      fmt::arg("ready", s.qualified("ready_entries")), fmt::arg("heads", s.qualified("queue_claim_heads")),
      fmt::arg("schema", s.qualified("").substr(0, s.qualified("").size() - 1)),
      fmt::arg("tombs", s.qualified("ready_tombstones")), fmt::arg("later", later_attempt),
      fmt::arg("deferred", s.qualified("deferred_jobs")), fmt::arg("leases", s.qualified("leases")),
      fmt::arg("claims", s.qualified("lease_claims")), fmt::arg("claim_closed", s.claim_closed_predicate("claims")),
      fmt::arg("claim_unwritten", attempt_not_written("claims.job_id", "claims.run_lease")),
      fmt::arg("batches", s.qualified("lease_claim_batches")),
      fmt::arg("closures", s.qualified("lease_claim_closures")),
      fmt::arg("closure_batches", s.qualified("lease_claim_closure_batches")),
      fmt::arg("batch_unwritten", attempt_not_written("items.job_id", "items.run_lease")),
      fmt::arg("terminal", s.qualified("terminal_jobs")), fmt::arg("dlq", s.qualified("dlq_entries")));
}

}  // namespace qel::admin
