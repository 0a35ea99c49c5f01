-- Deleting queue-storage jobs through the view: wherever the job is, it
-- leaves the view, its unique claim is released, its receipts stay closed
-- and the terminal counts stay equal to the terminal rows.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(26);
\ir ../fixtures/worker.sql
\ir fixtures/queue_storage.sql
SELECT pg_temp.enter_queue_storage() \g /dev/null

-- pg_temp.delete_through_view(id): rows the view reported deleted.
CREATE FUNCTION pg_temp.delete_through_view(p_id BIGINT) RETURNS BIGINT LANGUAGE sql AS $$
    WITH gone AS (DELETE FROM qel.jobs WHERE id = p_id RETURNING id) SELECT count(*) FROM gone
$$;

-- A waiting job: tombstoned, its ready row stays, its claim is released.
CREATE TEMP TABLE waiting ON COMMIT DROP AS
    SELECT id FROM qel.insert_job_compat('w', 'lane', p_unique_key => '\x0a',
                                         p_unique_states => B'01000000');
SELECT is(pg_temp.delete_through_view((SELECT id FROM waiting)), 1::bigint, 'a waiting job is deleted');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.ready_entries WHERE job_id = w.id),
             (SELECT count(*) FROM qel.ready_tombstones WHERE job_id = w.id),
             (SELECT count(*) FROM qel.jobs WHERE id = w.id),
             (SELECT count(*) FROM qel.job_unique_claims WHERE job_id = w.id)
      FROM waiting AS w$$,
    $$VALUES (1::bigint, 1::bigint, 0::bigint, 0::bigint)$$,
    'its ready row stays behind a tombstone and its unique claim is gone');
SELECT is(pg_temp.delete_through_view((SELECT id FROM waiting)), 0::bigint, 'deleting it again deletes nothing');
SELECT is(qel.delete_job_compat(424242), FALSE, 'an unknown id deletes nothing');

-- A scheduled job.
CREATE TEMP TABLE scheduled ON COMMIT DROP AS
    SELECT id FROM qel.insert_job_compat('s', p_state => 'scheduled', p_run_at => now() + interval '1 hour');
SELECT is(pg_temp.delete_through_view((SELECT id FROM scheduled)), 1::bigint, 'a scheduled job is deleted');
SELECT is((SELECT count(*) FROM qel.deferred_jobs), 0::bigint, 'its deferred row is gone');

-- A running job under a lease.
CREATE TEMP TABLE leased ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'leased', 'l', '{}');
SELECT qel_test.claim('qel', 'leased', p_deadline_secs => 60) \g /dev/null
SELECT pg_temp.materialize((SELECT id FROM leased)) \g /dev/null
SELECT is(pg_temp.delete_through_view((SELECT id FROM leased)), 1::bigint, 'a leased job is deleted');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.leases), (SELECT count(*) FROM qel.attempt_state),
             (SELECT string_agg(outcome, ',') FROM qel.lease_claim_closures WHERE job_id = l.id),
             (SELECT closed_at IS NOT NULL FROM qel.lease_claims WHERE job_id = l.id),
             (SELECT count(*) FROM qel.jobs WHERE id = l.id)
      FROM leased AS l$$,
    $$VALUES (0::bigint, 0::bigint, 'rescue', TRUE, 0::bigint)$$,
    'its lease and attempt state are gone and its receipt is closed');

-- Jobs held only by a receipt, the ready row still at the cursor: the
-- receipt is closed, and the ready row is tombstoned so that the job neither
-- comes back as waiting nor runs again.
CREATE TEMP TABLE receipt_only ON COMMIT DROP AS
    SELECT job_id AS id, q.queue
    FROM (VALUES ('by_row'), ('by_batch')) AS q(queue)
    CROSS JOIN LATERAL qel_test.enqueue('qel', q.queue, 'r', '{}');
SELECT qel_test.claim('qel', 'by_row', p_deadline_secs => 60, p_advance => FALSE) \g /dev/null
SELECT qel_test.claim('qel', 'by_batch', p_advance => FALSE) \g /dev/null
SELECT is(pg_temp.delete_through_view(id), 1::bigint, format('a job claimed %s is deleted', queue))
FROM receipt_only ORDER BY queue DESC;
SELECT results_eq(
    $$SELECT (SELECT outcome FROM qel.lease_claim_closures WHERE job_id = r.id),
             (SELECT closed_at IS NOT NULL FROM qel.lease_claims WHERE job_id = r.id)
      FROM receipt_only AS r WHERE queue = 'by_row'$$,
    $$VALUES ('rescue', TRUE)$$, 'the row receipt is closed');
SELECT results_eq(
    $$SELECT outcome, closed_count, receipt_ids FROM qel.lease_claim_closure_batches$$,
    $$SELECT 'rescue', 1, receipt_ids FROM qel.lease_claim_batches$$,
    'the compact receipt is closed by a closure batch');
SELECT results_eq(
    $$SELECT count(*) FROM qel.ready_tombstones JOIN receipt_only USING (queue)
      WHERE ready_tombstones.job_id = receipt_only.id$$,
    $$VALUES (2::bigint)$$, 'both ready rows are tombstoned');
SELECT is_empty($$SELECT * FROM qel.jobs JOIN receipt_only USING (id)$$, 'neither job shows any more');
SELECT is_empty($$SELECT * FROM qel_test.claim('qel', 'by_row') UNION ALL
                  SELECT * FROM qel_test.claim('qel', 'by_batch')$$,
                'neither job can be claimed again');

-- A job with two terminal rows (an older attempt left behind): both go, each
-- with its own closure and its own -1 delta.
CREATE TEMP TABLE finished ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'done', 'f', '{"n": 5}', 3::smallint,
                                              p_run_at => now() - interval '60 seconds');
SELECT qel_test.claim('qel', 'done', p_deadline_secs => 60, p_aging_secs => 30) \g /dev/null
SELECT pg_temp.finish((SELECT id FROM finished)) \g /dev/null
INSERT INTO qel.lease_claims (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue,
                              priority, attempt, max_attempts, lane_seq, enqueue_shard)
SELECT 1, id, 7, 0, 0, 'done', 3, 7, 25, -id, 0 FROM finished;
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state,
                              priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard,
                              run_at, finalized_at, created_at)
SELECT 0, 0, id, 'f', 'done', '{}', 'cancelled', 3, 7, 7, 25, -id, 0, now(), now(), now() FROM finished;
INSERT INTO qel.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority,
                                             enqueue_shard, counter_bucket, terminal_delta)
SELECT 0, 0, 'done', 3, 0, mod(id, 256), 1 FROM finished;
SELECT results_eq($$SELECT state::text, priority FROM qel.jobs WHERE id = (SELECT id FROM finished)$$,
                  $$VALUES ('cancelled', 3::smallint)$$, 'the newest attempt shows');
SELECT results_eq($$SELECT * FROM pg_temp.terminal_balance()$$, $$VALUES (2::bigint, 2::bigint)$$,
                  'two terminal rows, counted twice');
SELECT is(pg_temp.delete_through_view((SELECT id FROM finished)), 1::bigint, 'the finished job is deleted');
SELECT results_eq($$SELECT * FROM pg_temp.terminal_balance()$$, $$VALUES (0::bigint, 0::bigint)$$,
                  'the counts still equal the terminal rows');
SELECT results_eq(
    $$SELECT priority, counter_bucket, terminal_delta FROM qel.queue_terminal_count_deltas
      WHERE terminal_delta < 0 ORDER BY priority$$,
    $$SELECT p::smallint, mod(id, 256)::smallint, -1::bigint FROM finished, (VALUES (1), (3)) AS v(p)$$,
    'one -1 delta per removed row, keyed like the row it removes');
SELECT results_eq(
    $$SELECT run_lease, outcome FROM qel.lease_claim_closures
      WHERE job_id = (SELECT id FROM finished) ORDER BY run_lease$$,
    $$VALUES (1::bigint, 'terminal_removed'), (7::bigint, 'terminal_removed')$$,
    'one closure per removed row keeps both receipts closed');
SELECT is_empty($$SELECT * FROM qel.jobs WHERE id = (SELECT id FROM finished)$$, 'the finished job is gone');

-- A compact completion and a dead-letter entry.
CREATE TEMP TABLE compact ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'compact', 'c', '{}');
SELECT qel_test.claim('qel', 'compact') \g /dev/null
SELECT pg_temp.complete_compact((SELECT id FROM compact)) \g /dev/null
SELECT is(pg_temp.delete_through_view((SELECT id FROM compact)), 1::bigint, 'a compact completion is deleted');
SELECT is((SELECT count(*) FROM qel.receipt_completion_tombstones WHERE job_id = (SELECT id FROM compact)),
          1::bigint, 'it is hidden by a completion tombstone');
INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, original_run_lease)
VALUES (9002, 'dead', 'work', 2, 'max attempts', 1);
SELECT is(pg_temp.delete_through_view(9002), 1::bigint, 'a dead-letter entry is deleted');

SELECT is((SELECT count(*) FROM qel.jobs), 0::bigint, 'nothing is left in the view');

SELECT * FROM finish();
ROLLBACK;
