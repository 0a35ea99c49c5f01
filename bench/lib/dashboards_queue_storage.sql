-- Fills the default substrate of a database in queue storage with :rows jobs
-- in the dashboard benchmark's mix, over 20 queues (one lane each) and 50
-- kinds, written straight into the substrate's tables the way producers and
-- worker runtimes leave them (never through qel.jobs):
--   60% completed the compact way (claimed in tens, one completion batch and
--       one closure batch per claim),
--   15% waiting in their lane,
--   10% deferred (half scheduled, half retryable),
--    5% failed: half terminal rows, half dead-letter rows,
--    5% cancelled (terminal rows),
--    5% running under open compact claims.
-- Jobs are created over the last three hours in id order. Needs the worker
-- fixture (qel_test).
\set ON_ERROR_STOP 1
SELECT qel_test.create_lane('qel', 'queue_' || q, 2::smallint, 0::smallint) FROM generate_series(0, 19) AS q \g /dev/null

-- fate by (g / 20) % 40, so that every queue holds every fate.
CREATE TEMP TABLE bench_jobs AS
SELECT g AS job_id, 'queue_' || (g % 20) AS queue, 'kind_' || (g % 50) AS kind,
       CASE WHEN (g / 20) % 40 < 24 THEN 'completed'
            WHEN (g / 20) % 40 < 30 THEN 'available'
            WHEN (g / 20) % 40 < 32 THEN 'scheduled'
            WHEN (g / 20) % 40 < 34 THEN 'retryable'
            WHEN (g / 20) % 40 < 35 THEN 'failed'
            WHEN (g / 20) % 40 < 36 THEN 'dead'
            WHEN (g / 20) % 40 < 38 THEN 'cancelled'
            ELSE 'running' END AS fate,
       now() - interval '3 hours' * ((:rows - g)::float8 / :rows) AS created_at
FROM generate_series(1, :rows) AS g;

-- Lane positions: terminal rows first (their ready rows long reclaimed),
-- then the compact completions, the open claims and the waiting jobs.
CREATE TEMP TABLE bench_lane AS
SELECT j.*, row_number() OVER (PARTITION BY queue ORDER BY
         CASE fate WHEN 'failed' THEN 0 WHEN 'cancelled' THEN 0 WHEN 'completed' THEN 1 WHEN 'running' THEN 2 ELSE 3 END,
         job_id) AS lane_seq
FROM bench_jobs AS j WHERE fate IN ('completed', 'running', 'available', 'failed', 'cancelled');

INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt,
                               run_lease, max_attempts, lane_seq, enqueue_shard, run_at, created_at, payload)
SELECT 0, 0, job_id, kind, queue, jsonb_build_object('n', job_id), 2, 0, 0, 25, lane_seq, 0, created_at, created_at,
       '{"metadata": {"source": "bench"}, "tags": ["bench"], "errors": [], "progress": null}'
FROM bench_lane WHERE fate IN ('completed', 'running', 'available') ORDER BY queue, lane_seq;
INSERT INTO qel.ready_segments (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq,
                                next_lane_seq, first_run_at)
SELECT 0, 0, queue, 2, 0, min(lane_seq), max(lane_seq) + 1, min(created_at)
FROM bench_lane WHERE fate IN ('completed', 'running', 'available') GROUP BY queue, (lane_seq - 1) / 1000;

INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, attempt,
                              run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at,
                              created_at, payload)
SELECT 0, 0, job_id, kind, queue, jsonb_build_object('n', job_id), fate::qel.job_state, 2, 1, 1, 25, lane_seq, 0,
       created_at, created_at, created_at + interval '1 minute', created_at,
       '{"metadata": {"source": "bench"}, "tags": ["bench"], "errors": [], "progress": null}'
FROM bench_lane WHERE fate IN ('failed', 'cancelled');

INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at,
                               created_at, payload)
SELECT job_id, kind, queue, jsonb_build_object('n', job_id), fate::qel.job_state, 2,
       CASE fate WHEN 'retryable' THEN 1 ELSE 0 END, CASE fate WHEN 'retryable' THEN 1 ELSE 0 END, 25,
       now() + interval '1 day', created_at,
       '{"metadata": {"source": "bench"}, "tags": ["bench"], "errors": [], "progress": null}'
FROM bench_jobs WHERE fate IN ('scheduled', 'retryable');

INSERT INTO qel.dlq_entries (job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, run_at,
                             attempted_at, finalized_at, created_at, payload, dlq_reason, dlq_at, original_run_lease)
SELECT job_id, kind, queue, jsonb_build_object('n', job_id), 2, 25, 25, 25, created_at, created_at,
       created_at + interval '1 minute', created_at,
       '{"metadata": {"source": "bench"}, "tags": ["bench"], "errors": [], "progress": null}',
       'max_attempts_exceeded', created_at + interval '1 minute', 25
FROM bench_jobs WHERE fate = 'dead';

-- Claims of 10 in lane order, receipts numbered in claim order.
CREATE TEMP TABLE bench_claimed AS
SELECT l.*, (l.lane_seq - 1) / 10 AS claim_no, nextval('qel.lease_claim_receipt_id_seq') AS receipt_id
FROM (SELECT * FROM bench_lane WHERE fate IN ('completed', 'running') ORDER BY lane_seq, queue) AS l;
INSERT INTO qel.ready_claim_attempt_batches (ready_slot, ready_generation, queue, priority, enqueue_shard,
                                             claim_slot, first_lane_seq, next_lane_seq, claimed_count,
                                             lane_ranges, claimed_at)
SELECT 0, 0, queue, 2, 0, 0, min(lane_seq), max(lane_seq) + 1, count(*),
       range_agg(int8range(lane_seq, lane_seq + 1)), max(created_at) + interval '10 seconds'
FROM bench_claimed GROUP BY queue, claim_no ORDER BY claim_no, queue;
INSERT INTO qel.lease_claim_batches (claim_slot, ready_slot, ready_generation, queue, priority, enqueue_shard,
                                     claimed_count, job_ids, run_leases, receipt_ids, lane_seqs, attempts,
                                     max_attempts, receipt_ranges, deadline_at, claimed_at)
SELECT 0, 0, 0, queue, 2, 0, count(*), array_agg(job_id ORDER BY lane_seq),
       array_agg(1::bigint ORDER BY lane_seq), array_agg(receipt_id ORDER BY lane_seq),
       array_agg(lane_seq::bigint ORDER BY lane_seq), array_agg(1::smallint ORDER BY lane_seq),
       array_agg(25::smallint ORDER BY lane_seq), range_agg(int8range(receipt_id, receipt_id + 1)), NULL,
       max(created_at) + interval '10 seconds'
FROM bench_claimed GROUP BY queue, claim_no ORDER BY claim_no, queue;
INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority,
                                            enqueue_shard, completed_count, job_ids, run_leases, lane_seqs,
                                            attempts, attempted_ats, finalized_at)
SELECT 0, 0, 0, queue, 2, 0, count(*), array_agg(job_id ORDER BY lane_seq),
       array_agg(1::bigint ORDER BY lane_seq), array_agg(lane_seq::bigint ORDER BY lane_seq),
       array_agg(1::smallint ORDER BY lane_seq), array_agg(created_at + interval '10 seconds' ORDER BY lane_seq),
       max(created_at) + interval '1 minute'
FROM bench_claimed WHERE fate = 'completed' GROUP BY queue, claim_no ORDER BY claim_no, queue;
INSERT INTO qel.lease_claim_closure_batches (claim_slot, ready_slot, ready_generation, outcome, closed_count,
                                             receipt_ids, receipt_ranges, closed_at)
SELECT 0, 0, 0, 'completed', count(*), array_agg(receipt_id ORDER BY receipt_id),
       range_agg(int8range(receipt_id, receipt_id + 1)), max(created_at) + interval '1 minute'
FROM bench_claimed WHERE fate = 'completed' GROUP BY queue, claim_no ORDER BY claim_no, queue;

-- Each lane's end after its last job, its claim cursor at its first waiting job.
SELECT setval('qel.job_id_seq', :rows + 1) \g /dev/null
SELECT qel.set_sequence_next(e.seq_name, lanes.next_seq), qel.set_sequence_next(c.seq_name, lanes.cursor)
FROM (SELECT queue, max(lane_seq) + 1 AS next_seq,
             COALESCE(min(lane_seq) FILTER (WHERE fate = 'available'), max(lane_seq) + 1) AS cursor
      FROM bench_lane GROUP BY queue) AS lanes
JOIN qel.queue_enqueue_heads AS e ON e.queue = lanes.queue AND e.priority = 2 AND e.enqueue_shard = 0
JOIN qel.queue_claim_heads AS c ON c.queue = lanes.queue AND c.priority = 2 AND c.enqueue_shard = 0 \g /dev/null
