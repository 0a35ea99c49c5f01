#include "admin/internal/current_jobs.h"

#include <fmt/format.h>

#include <optional>

namespace qel::admin {
namespace {

using queue_storage::QueueStorage;

// Where a ready row lies among the compact claim and completion batches:
// found through the batches' lane-span indexes instead of by reading every
// batch of the row's ring slot.
std::string batch_holds_ready_row(std::string_view batch) {
  return fmt::format(
      "{0}.ready_slot = ready.ready_slot AND qel.queue_storage_lane_span({0}.ready_slot, {0}.ready_generation, "
      "{0}.queue, {0}.enqueue_shard, {0}.lane_seqs) @> qel.queue_storage_lane_position(ready.ready_slot, "
      "ready.ready_generation, ready.queue, ready.enqueue_shard, ready.lane_seq)",
      batch);
}

// Without `ids`, every job of the substrate; with it, only those jobs, each
// source narrowed by its job id (ready and terminal rows read once into
// window_ready and window_done, the batches reached from those ready rows).
std::string current_jobs_ctes(const QueueStorage& s, std::optional<std::string_view> ids) {
  const bool narrowed = ids.has_value();
  auto only = [&](std::string_view column) {
    return narrowed ? fmt::format(" AND {} = ANY({})", column, *ids) : std::string();
  };
  const std::string ready = narrowed ? "window_ready" : s.qualified("ready_entries");

  // Which trace of a job stands for it: the queue-storage rule.
  const queue_storage::CurrentAttemptRule& rule = s.current_attempt();

  const std::string batches = s.qualified("lease_claim_batches");
  const std::string batch_items =
      "CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids,\n"
      "                              claim_batches.lane_seqs) AS items(job_id, run_lease, receipt_id, lane_seq)\n";
  const std::string batch_from =
      narrowed ? fmt::format("FROM {ready} AS ready\n    JOIN {batches} AS claim_batches ON {holds}\n    {items}",
                             fmt::arg("ready", ready), fmt::arg("batches", batches),
                             fmt::arg("holds", batch_holds_ready_row("claim_batches")), fmt::arg("items", batch_items))
               : fmt::format("FROM {batches} AS claim_batches\n    {items}    JOIN {ready} AS ready ON TRUE\n",
                             fmt::arg("ready", ready), fmt::arg("batches", batches), fmt::arg("items", batch_items));

  // The terminal rows: the view terminal_jobs, or the same two forms of
  // terminal history over the narrowed rows.
  const std::string terminal =
      narrowed
          ? fmt::format(
                "SELECT d.job_id, d.kind, d.queue, d.state, COALESCE(d.created_at, r.created_at, d.finalized_at),\n"
                "           COALESCE(d.run_at, r.run_at, d.finalized_at), d.finalized_at\n"
                "    FROM window_done AS d\n"
                "    LEFT JOIN window_ready AS r ON r.ready_slot = d.ready_slot AND r.ready_generation = d.ready_generation\n"
                "     AND r.queue = d.queue AND r.enqueue_shard = d.enqueue_shard AND r.lane_seq = d.lane_seq\n"
                "     AND r.job_id = d.job_id\n"
                "    UNION ALL\n"
                "    SELECT items.job_id, ready.kind, b.queue, 'completed'::qel.job_state, ready.created_at, ready.run_at,\n"
                "           b.finalized_at\n"
                "    FROM window_ready AS ready\n"
                "    JOIN {batches} AS b ON {holds}\n"
                "    CROSS JOIN LATERAL unnest(b.job_ids, b.run_leases, b.lane_seqs) AS items(job_id, run_lease, lane_seq)\n"
                "    WHERE b.ready_generation = ready.ready_generation AND b.queue = ready.queue\n"
                "      AND b.enqueue_shard = ready.enqueue_shard AND items.lane_seq = ready.lane_seq\n"
                "      AND items.job_id = ready.job_id\n"
                "      AND NOT EXISTS (SELECT 1 FROM {tombs} AS t WHERE t.ready_slot = b.ready_slot\n"
                "          AND t.ready_generation = b.ready_generation AND t.job_id = items.job_id\n"
                "          AND t.run_lease = items.run_lease)",
                fmt::arg("batches", s.qualified("receipt_completion_batches")),
                fmt::arg("holds", batch_holds_ready_row("b")),
                fmt::arg("tombs", s.qualified("receipt_completion_tombstones")))
          : fmt::format("SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {}",
                        s.qualified("terminal_jobs"));

  const std::string windows =
      narrowed ? fmt::format("window_ready AS MATERIALIZED (SELECT * FROM {ready} WHERE job_id = ANY({ids})),\n"
                             "window_done AS MATERIALIZED (SELECT * FROM {done} WHERE job_id = ANY({ids})),\n",
                             fmt::arg("ready", s.qualified("ready_entries")),
                             fmt::arg("done", s.qualified("done_entries")), fmt::arg("ids", *ids))
               : std::string();
  // Only the lanes of the narrowed ready rows need their cursors.
  const std::string lanes =
      narrowed ? " WHERE (queue, priority, enqueue_shard) IN (SELECT queue, priority, enqueue_shard FROM window_ready)"
               : "";

  // For the few ready rows of a window, each row's tombstone is looked for
  // in its own slot's partition alone: kept as a subquery per row (OFFSET 0
  // stops the planner turning it into a join), its slot is a parameter that
  // prunes the other partitions. As a join, the planner, sure of a handful
  // of rows, rescanned every partition once per ready row.
  const std::string& not_cancelled = narrowed ? rule.ready_not_cancelled_fenced : rule.ready_not_cancelled;

  // Each lane's claim cursor is read once, in a CTE of its own: called per
  // ready row the sequence reader costs seconds on a million rows, and as
  // it is volatile, a CTE that calls it is materialised, which for
  // current_available would copy every available job before counting it.
  return fmt::format(
      "{windows}"
      "lane_cursors AS MATERIALIZED (\n"
      "    SELECT queue, priority, enqueue_shard, {schema}.sequence_next_value(seq_name) AS claim_cursor\n"
      "    FROM {heads}{lanes}\n"
      "),\n"
      "current_available AS (\n"
      "    SELECT ready.job_id, ready.kind, ready.queue, 'available'::qel.job_state AS state, ready.created_at,\n"
      "           ready.run_at, NULL::timestamptz AS finalized_at\n"
      "    FROM {ready} AS ready\n"
      "    JOIN lane_cursors AS claims ON claims.queue = ready.queue\n"
      "     AND claims.priority = ready.priority AND claims.enqueue_shard = ready.enqueue_shard\n"
      "    WHERE ready.lane_seq >= claims.claim_cursor\n"
      "      AND {not_cancelled}\n"
      "      AND {not_superseded}\n"
      "),\n"
      "current_jobs AS (\n"
      "    SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM current_available\n"
      "    UNION ALL\n"
      "    SELECT job_id, kind, queue, state, created_at, run_at, finalized_at FROM {deferred} AS deferred\n"
      "    WHERE TRUE{deferred_only}\n"
      "    UNION ALL\n"
      "    SELECT leases.job_id, ready.kind, leases.queue, leases.state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    FROM {leases} AS leases\n"
      "    JOIN {ready} AS ready ON ready.ready_slot = leases.ready_slot\n"
      "     AND ready.ready_generation = leases.ready_generation AND ready.queue = leases.queue\n"
      "     AND ready.enqueue_shard = leases.enqueue_shard AND ready.job_id = leases.job_id\n"
      "     AND ready.lane_seq = leases.lane_seq\n"
      "    WHERE TRUE{leases_only}\n"
      "    UNION ALL\n"
      "    SELECT claims.job_id, ready.kind, ready.queue, 'running'::qel.job_state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    FROM {claims} AS claims\n"
      "    JOIN {ready} AS ready ON ready.ready_slot = claims.ready_slot\n"
      "     AND ready.ready_generation = claims.ready_generation AND ready.queue = claims.queue\n"
      "     AND ready.enqueue_shard = claims.enqueue_shard AND ready.lane_seq = claims.lane_seq\n"
      "     AND ready.job_id = claims.job_id\n"
      "    WHERE {claim_current}{claims_only}\n"
      "    UNION ALL\n"
      "    SELECT items.job_id, ready.kind, ready.queue, 'running'::qel.job_state, ready.created_at, ready.run_at,\n"
      "           NULL::timestamptz\n"
      "    {batch_from}"
      "    WHERE ready.ready_slot = claim_batches.ready_slot\n"
      "      AND ready.ready_generation = claim_batches.ready_generation AND ready.queue = claim_batches.queue\n"
      "      AND ready.enqueue_shard = claim_batches.enqueue_shard AND ready.lane_seq = items.lane_seq\n"
      "      AND ready.job_id = items.job_id\n"
      "      AND {batch_current}\n"
      "    UNION ALL\n"
      "    {terminal}\n"
      "    UNION ALL\n"
      "    SELECT job_id, kind, queue, 'failed'::qel.job_state, created_at, run_at, finalized_at FROM {dlq} AS dlq\n"
      "    WHERE TRUE{dlq_only}\n"
      ")\n",
      fmt::arg("windows", windows), fmt::arg("ready", ready), fmt::arg("heads", s.qualified("queue_claim_heads")),
      fmt::arg("lanes", lanes), fmt::arg("schema", s.qualified("").substr(0, s.qualified("").size() - 1)),
      fmt::arg("not_cancelled", not_cancelled), fmt::arg("not_superseded", rule.ready_not_superseded),
      fmt::arg("deferred", s.qualified("deferred_jobs")), fmt::arg("deferred_only", only("deferred.job_id")),
      fmt::arg("leases", s.qualified("leases")), fmt::arg("leases_only", only("leases.job_id")),
      fmt::arg("claims", s.qualified("lease_claims")), fmt::arg("claim_current", rule.row_claim_current),
      fmt::arg("claims_only", only("claims.job_id")), fmt::arg("batch_from", batch_from),
      fmt::arg("batch_current", rule.batch_item_current),
      fmt::arg("terminal", terminal), fmt::arg("dlq", s.qualified("dlq_entries")), fmt::arg("dlq_only", only("dlq.job_id")));
}

}  // namespace

std::string current_jobs_prelude(const QueueStorage& s) { return "\nWITH " + current_jobs_ctes(s, std::nullopt); }

std::string current_jobs_of(const QueueStorage& s, std::string_view ids) { return current_jobs_ctes(s, ids); }

}  // namespace qel::admin
