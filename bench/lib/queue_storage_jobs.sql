-- Fills the default substrate of a database in queue storage with :rows jobs
-- of the queue 'bench' over 16 lanes (enqueue shards 0 to 15), the way
-- producers and worker runtimes leave them: half completed the compact way
-- (claimed in batches of 10, one completion batch and one closure batch per
-- claim), a tenth running under open compact claims, the rest waiting. Job
-- ids interleave across the lanes as concurrent producers would leave them.
-- Needs the worker fixture (qel_test).
\set ON_ERROR_STOP 1
INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('bench', 16)
ON CONFLICT (queue) DO UPDATE SET enqueue_shards = EXCLUDED.enqueue_shards;
SELECT qel_test.create_lane('qel', 'bench', 2::smallint, s::smallint) FROM generate_series(0, 15) AS s \g /dev/null

CREATE TEMP TABLE bench_layout AS
SELECT s AS shard, n AS lane_seq, (n - 1) * 16 + s + 1 AS job_id,
       CASE WHEN n <= (:rows / 16) * 5 / 10 THEN 'done'
            WHEN n <= (:rows / 16) * 6 / 10 THEN 'running'
            ELSE 'waiting' END AS fate
FROM generate_series(0, 15) AS s, generate_series(1, :rows / 16) AS n;

INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt,
                               run_lease, max_attempts, lane_seq, enqueue_shard, run_at, created_at, payload)
SELECT 0, 0, job_id, 'bench_kind_' || (job_id % 20), 'bench', jsonb_build_object('n', job_id), 2, 0, 0, 25,
       lane_seq, shard, now() - interval '1 hour', now() - interval '1 hour',
       '{"metadata": {"source": "bench"}, "tags": ["bench"], "errors": [], "progress": null}'
FROM bench_layout ORDER BY job_id;
-- Producers wrote groups of 100 jobs per lane.
INSERT INTO qel.ready_segments (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq,
                                next_lane_seq, first_run_at)
SELECT 0, 0, 'bench', 2, shard, min(lane_seq), max(lane_seq) + 1, now() - interval '1 hour'
FROM bench_layout GROUP BY shard, (lane_seq - 1) / 100;

-- Claims of 10 in lane order, receipts numbered in claim order.
CREATE TEMP TABLE bench_claimed AS
SELECT l.*, (l.lane_seq - 1) / 10 AS claim_no, nextval('qel.lease_claim_receipt_id_seq') AS receipt_id
FROM (SELECT * FROM bench_layout WHERE fate <> 'waiting' ORDER BY lane_seq, shard) AS l;
INSERT INTO qel.ready_claim_attempt_batches (ready_slot, ready_generation, queue, priority, enqueue_shard,
                                             claim_slot, first_lane_seq, next_lane_seq, claimed_count,
                                             lane_ranges, claimed_at)
SELECT 0, 0, 'bench', 2, shard, 0, min(lane_seq), max(lane_seq) + 1, count(*),
       range_agg(int8range(lane_seq, lane_seq + 1)), now() - interval '30 minutes'
FROM bench_claimed GROUP BY shard, claim_no ORDER BY claim_no, shard;
INSERT INTO qel.lease_claim_batches (claim_slot, ready_slot, ready_generation, queue, priority, enqueue_shard,
                                     claimed_count, job_ids, run_leases, receipt_ids, lane_seqs, attempts,
                                     max_attempts, receipt_ranges, deadline_at, claimed_at)
SELECT 0, 0, 0, 'bench', 2, shard, count(*), array_agg(job_id ORDER BY lane_seq),
       array_agg(1::bigint ORDER BY lane_seq), array_agg(receipt_id ORDER BY lane_seq),
       array_agg(lane_seq::bigint ORDER BY lane_seq), array_agg(1::smallint ORDER BY lane_seq),
       array_agg(25::smallint ORDER BY lane_seq), range_agg(int8range(receipt_id, receipt_id + 1)), NULL,
       now() - interval '30 minutes'
FROM bench_claimed GROUP BY shard, claim_no ORDER BY claim_no, shard;
INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority,
                                            enqueue_shard, completed_count, job_ids, run_leases, lane_seqs,
                                            attempts, attempted_ats, finalized_at)
SELECT 0, 0, 0, 'bench', 2, shard, count(*), array_agg(job_id ORDER BY lane_seq),
       array_agg(1::bigint ORDER BY lane_seq), array_agg(lane_seq::bigint ORDER BY lane_seq),
       array_agg(1::smallint ORDER BY lane_seq), array_agg(now() - interval '30 minutes' ORDER BY lane_seq),
       now() - interval '20 minutes'
FROM bench_claimed WHERE fate = 'done' GROUP BY shard, claim_no ORDER BY claim_no, shard;
INSERT INTO qel.lease_claim_closure_batches (claim_slot, ready_slot, ready_generation, outcome, closed_count,
                                             receipt_ids, receipt_ranges, closed_at)
SELECT 0, 0, 0, 'completed', count(*), array_agg(receipt_id ORDER BY receipt_id),
       range_agg(int8range(receipt_id, receipt_id + 1)), now() - interval '20 minutes'
FROM bench_claimed WHERE fate = 'done' GROUP BY shard, claim_no ORDER BY claim_no, shard;

SELECT setval('qel.job_id_seq', :rows + 1) \g /dev/null
SELECT qel.set_sequence_next(e.seq_name, :rows / 16 + 1),
       qel.set_sequence_next(c.seq_name, (:rows / 16) * 6 / 10 + 1)
FROM qel.queue_enqueue_heads AS e
JOIN qel.queue_claim_heads AS c USING (queue, priority, enqueue_shard)
WHERE e.queue = 'bench' \g /dev/null
