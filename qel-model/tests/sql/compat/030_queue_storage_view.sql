-- What the view shows of jobs that worker runtimes have claimed, run and
-- finished in queue storage: one row per job, in its current state.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(21);
\ir ../fixtures/worker.sql
\ir fixtures/queue_storage.sql
SELECT pg_temp.enter_queue_storage() \g /dev/null

CREATE FUNCTION pg_temp.job(p_id BIGINT)
RETURNS TABLE (kind TEXT, state TEXT, priority SMALLINT, attempt SMALLINT, run_lease BIGINT, args JSONB)
LANGUAGE sql AS $$
    SELECT kind, state::text, priority, attempt, run_lease, args FROM qel.jobs WHERE id = p_id
$$;

-- A compact claim (no deadline) while the claim cursor has not moved yet:
-- the job shows once, as running.
CREATE TEMP TABLE batch_job ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'work', 'batch_kind', '{"n": 1}');
CREATE TEMP TABLE claimed ON COMMIT DROP AS
    SELECT * FROM qel_test.claim('qel', 'work', p_advance => FALSE);
SELECT ok((SELECT claim_batch_id IS NOT NULL FROM claimed), 'the worker holds a compact receipt only');
SELECT results_eq($$SELECT * FROM pg_temp.job((SELECT id FROM batch_job))$$,
                  $$VALUES ('batch_kind', 'running', 2::smallint, 1::smallint, 1::bigint, '{"n": 1}'::jsonb)$$,
                  'a job held by a compact receipt shows as running');
SELECT results_eq($$SELECT attempted_at, heartbeat_at, callback_id FROM qel.jobs
                    WHERE id = (SELECT id FROM batch_job)$$,
                  $$SELECT claimed_at, NULL::timestamptz, NULL::uuid FROM qel.lease_claim_batches$$,
                  'its attempt started at the claim');
SELECT is((SELECT count(*) FROM qel.jobs WHERE id = (SELECT id FROM batch_job)), 1::bigint,
          'the ready row behind the claim does not show a second time');
SELECT qel_test.advance_cursor('qel', 'work', 2::smallint, 0::smallint, 2) \g /dev/null
SELECT results_eq($$SELECT state FROM pg_temp.job((SELECT id FROM batch_job))$$, $$VALUES ('running')$$,
                  'it stays running once the cursor moved past its ready row');

-- A claim with a deadline writes a row receipt.
CREATE TEMP TABLE row_job ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'timed', 'row_kind', '{"n": 2}');
SELECT results_eq($$SELECT receipt_id IS NOT NULL, claim_batch_id IS NULL
                    FROM qel_test.claim('qel', 'timed', p_deadline_secs => 30)$$,
                  $$VALUES (TRUE, TRUE)$$, 'the worker holds a row receipt');
SELECT results_eq($$SELECT j.state::text, j.deadline_at, j.attempted_at FROM qel.jobs AS j
                    WHERE j.id = (SELECT id FROM row_job)$$,
                  $$SELECT 'running', deadline_at, claimed_at FROM qel.lease_claims$$,
                  'a job held by a row receipt shows as running with its deadline');

-- Aging: the claim runs at an effective priority above the lane's.
CREATE TEMP TABLE aged_job ON COMMIT DROP AS
    SELECT job_id AS id FROM qel_test.enqueue('qel', 'slow', 'aged_kind', '{"n": 3}', 4::smallint,
                                              p_run_at => now() - interval '100 seconds');
SELECT results_eq($$SELECT lane_priority, priority FROM qel_test.claim('qel', 'slow', p_aging_secs => 10)$$,
                  $$VALUES (4::smallint, 1::smallint)$$, 'the claim carries the aged priority');
SELECT results_eq($$SELECT * FROM pg_temp.job((SELECT id FROM aged_job))$$,
                  $$VALUES ('aged_kind', 'running', 1::smallint, 1::smallint, 1::bigint, '{"n": 3}'::jsonb)$$,
                  'an aged claim still reads its ready row');
SELECT pg_temp.materialize((SELECT id FROM aged_job), 'waiting_external', '{"pct": 50}', '{"ok": true}') \g /dev/null
SELECT results_eq($$SELECT * FROM pg_temp.job((SELECT id FROM aged_job))$$,
                  $$VALUES ('aged_kind', 'waiting_external', 1::smallint, 1::smallint, 1::bigint, '{"n": 3}'::jsonb)$$,
                  'an aged lease still reads its ready row');
SELECT results_eq($$SELECT metadata, progress, callback_id IS NOT NULL, heartbeat_at IS NOT NULL
                    FROM qel.jobs WHERE id = (SELECT id FROM aged_job)$$,
                  $$VALUES ('{"_qel_callback_result": {"ok": true}}'::jsonb, '{"pct": 50}'::jsonb, TRUE, TRUE)$$,
                  'a lease shows its attempt state');
SELECT pg_temp.finish((SELECT id FROM aged_job), 'failed') \g /dev/null
SELECT results_eq($$SELECT * FROM pg_temp.job((SELECT id FROM aged_job))$$,
                  $$VALUES ('aged_kind', 'failed', 1::smallint, 1::smallint, 1::bigint, '{"n": 3}'::jsonb)$$,
                  'an aged terminal row still reads its ready row');
SELECT is((SELECT max_attempts FROM qel.jobs WHERE id = (SELECT id FROM aged_job)), 25::smallint,
          'a narrow terminal row takes its wide columns from the ready row');

-- A compact completion shows the job completed.
SELECT pg_temp.complete_compact((SELECT id FROM batch_job)) \g /dev/null
SELECT results_eq($$SELECT state, args FROM pg_temp.job((SELECT id FROM batch_job))$$,
                  $$VALUES ('completed', '{"n": 1}'::jsonb)$$, 'a compact completion shows as completed');

-- Dead-letter rows show with their own state.
INSERT INTO qel.dlq_entries (job_id, kind, queue, args, state, priority, attempt, run_lease,
                             max_attempts, dlq_reason, original_run_lease, payload)
VALUES (9001, 'dead', 'work', '{"n": 4}', 'failed', 2, 3, 3, 3, 'max attempts', 3,
        '{"errors": [{"error": "boom"}], "tags": ["t"]}');
SELECT results_eq($$SELECT state::text, errors, tags, metadata FROM qel.jobs WHERE id = 9001$$,
                  $$VALUES ('failed', ARRAY['{"error": "boom"}'::jsonb], ARRAY['t'], '{}'::jsonb)$$,
                  'a dead-letter row shows with its payload members');

-- One row per job, the same rows through the function.
SELECT is((SELECT count(*) FROM qel.jobs), (SELECT count(DISTINCT id) FROM qel.jobs),
          'no job shows twice');
SELECT is((SELECT count(*) FROM qel.jobs), 4::bigint, 'every job shows');
SELECT set_eq($$SELECT * FROM qel.jobs$$, $$SELECT * FROM qel.jobs_compat()$$,
              'the view and the compatibility function show the same rows');

-- Only one engine at a time: after an abort the canonical rows are back.
DELETE FROM qel.ready_entries; DELETE FROM qel.ready_segments; DELETE FROM qel.lease_claims;
DELETE FROM qel.lease_claim_batches; DELETE FROM qel.ready_claim_attempt_batches;
DELETE FROM qel.done_entries; DELETE FROM qel.dlq_entries; DELETE FROM qel.leases;
DELETE FROM qel.attempt_state; DELETE FROM qel.receipt_completion_batches;
DELETE FROM qel.lease_claim_closure_batches; DELETE FROM qel.queue_terminal_count_deltas;
INSERT INTO qel.jobs_hot (kind) VALUES ('canonical_again');
SELECT lives_ok($$SELECT * FROM qel.storage_abort()$$, 'abort');
SELECT results_eq($$SELECT kind FROM qel.jobs$$, $$VALUES ('canonical_again')$$,
                  'after an abort the view shows the canonical tables again');
SELECT is(qel.jobs_view_substrate(), NULL, 'and reads no substrate any more');

SELECT * FROM finish();
ROLLBACK;
