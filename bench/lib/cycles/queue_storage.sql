-- Queue storage as worker runtimes run it: claim with claim_ready_runtime in
-- its own transaction, move the lane's claim cursor after the commit, then
-- complete the claimed jobs the compact way (one completion batch and one
-- closure batch).
BEGIN;
/*claim*/ SELECT count(*) AS n,
       COALESCE(min(c.queue), '') AS q, COALESCE(min(c.lane_priority), 0) AS lp,
       COALESCE(min(c.enqueue_shard), 0) AS sh, COALESCE(max(c.lane_seq) + 1, 0) AS next_seq,
       COALESCE(min(c.claim_slot), 0) AS cs, COALESCE(min(c.ready_slot), 0) AS rs,
       COALESCE(min(c.ready_generation), 0) AS rg,
       COALESCE(array_agg(c.job_id ORDER BY c.lane_seq), '{}') AS job_ids,
       COALESCE(array_agg(c.run_lease ORDER BY c.lane_seq), '{}') AS run_leases,
       COALESCE(array_agg(c.lane_seq ORDER BY c.lane_seq), '{}') AS lane_seqs,
       COALESCE(array_agg(c.attempt ORDER BY c.lane_seq), '{}') AS attempts,
       COALESCE(array_agg(c.receipt_id ORDER BY c.lane_seq), '{}') AS receipt_ids,
       clock_timestamp() AS claimed_at
FROM qel.claim_ready_runtime(:queue, :batch, 0, 0) AS c \gset
COMMIT;
\if :n > 0
/*advance*/ WITH head AS MATERIALIZED (
    SELECT seq_name FROM qel.queue_claim_heads
    WHERE queue = :q AND priority = :lp AND enqueue_shard = :sh FOR UPDATE)
SELECT qel.set_sequence_next(seq_name, :next_seq) FROM head;
BEGIN;
/*complete*/ INSERT INTO qel.receipt_completion_batches
    (ready_slot, ready_generation, claim_slot, queue, priority, enqueue_shard, completed_count,
     job_ids, run_leases, lane_seqs, attempts, attempted_ats, finalized_at)
VALUES (:rs, :rg, :cs, :q, :lp, :sh, :n, :job_ids, :run_leases, :lane_seqs, :attempts,
        array_fill(:claimed_at::timestamptz, ARRAY[:n::int]), clock_timestamp());
INSERT INTO qel.lease_claim_closure_batches
    (claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids, receipt_ranges, closed_at)
SELECT :cs, :rs, :rg, 'completed', :n, ids, (SELECT range_agg(int8range(x, x + 1)) FROM unnest(ids) AS x),
       clock_timestamp()
FROM (SELECT :receipt_ids::bigint[] AS ids) AS s;
COMMIT;
\else
\sleep :idle ms
\endif
