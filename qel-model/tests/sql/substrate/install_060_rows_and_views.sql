-- What the installed shapes accept and refuse, and how terminal_jobs reads
-- both forms of terminal history.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(18);

-- Checks.
SELECT throws_ok(
    $$INSERT INTO qel.ready_segments (ready_slot, ready_generation, queue, priority, first_lane_seq, next_lane_seq, first_run_at)
      VALUES (0, 0, 'mail', 2, 5, 5, now())$$,
    '23514', NULL, 'a segment must cover at least one lane');
SELECT throws_ok(
    $$INSERT INTO qel.deferred_jobs (job_id, kind, queue, state, priority, run_at)
      VALUES (1, 'k', 'mail', 'available', 2, now())$$,
    '23514', 'new row for relation "deferred_jobs" violates check constraint "deferred_jobs_state_check"',
    'deferred jobs are scheduled or retryable only');
SELECT lives_ok(
    $$INSERT INTO qel.deferred_jobs (job_id, kind, queue, state, priority, run_at)
      VALUES (1, 'k', 'mail', 'retryable', 2, now())$$,
    'a retryable deferred job is accepted');
SELECT throws_ok(
    format($$INSERT INTO qel.lease_claim_batches (claim_slot, ready_slot, ready_generation, queue, priority, claimed_count,
                job_ids, run_leases, receipt_ids, lane_seqs, attempts, max_attempts, receipt_ranges)
              VALUES (0, 0, 0, 'mail', 2, %s, %L, '{1,1}', '{7,8}', '{1,2}', '{1,1}', '{25,25}', '{[7,9)}')$$,
           cnt, jobs),
    '23514', NULL, description)
FROM (VALUES (2, '{1}', 'a claim batch whose count differs from one of its arrays is refused'),
             (0, '{}', 'an empty claim batch is refused')) AS c(cnt, jobs, description);
SELECT throws_ok(
    $$INSERT INTO qel.lease_claim_closure_batches (claim_slot, outcome, closed_count, receipt_ids, receipt_ranges)
      VALUES (0, 'completed', 0, '{}', '{}')$$,
    '23514', NULL, 'a closure batch without receipts is refused');
SELECT throws_ok(
    $$INSERT INTO qel.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority, enqueue_shard, terminal_delta)
      VALUES (0, 0, 'mail', 2, 0, 0)$$,
    '23514', 'new row for relation "queue_terminal_count_deltas_0" violates check constraint "queue_terminal_count_deltas_nonzero"',
    'a zero delta is refused');
SELECT throws_ok(
    $$INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority, completed_count,
          job_ids, run_leases, lane_seqs, attempts, attempted_ats)
      VALUES (0, 0, 0, 'mail', 2, 2, '{1,2}', '{1,1}', '{1,2}', '{1,1}', ARRAY[now()])$$,
    '23514', NULL, 'a completion batch whose arrays disagree is refused');

-- Keys.
SELECT lives_ok(
    $$INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, enqueue_shard)
      VALUES (3, 0, 31, 'k', 'mail', 2, 1, 0), (3, 0, 32, 'k', 'mail', 2, 1, 1)$$,
    'ready rows of equal slot, queue, priority and lane in different shards do not collide');
SELECT lives_ok(
    $$INSERT INTO qel.ready_tombstones (ready_slot, ready_generation, queue, priority, lane_seq, job_id)
      VALUES (3, 0, 'mail', 2, 7, 41), (3, 1, 'mail', 2, 7, 42)$$,
    'tombstones of one lane in two generations of a slot are separate rows');
SELECT lives_ok(
    $$INSERT INTO qel.attempt_state (job_id, run_lease) VALUES (50, 1), (50, 2);
      INSERT INTO qel.lease_claims (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue, priority,
                                    attempt, max_attempts, lane_seq)
      VALUES (0, 50, 1, 0, 0, 'mail', 2, 1, 25, 1), (1, 50, 2, 0, 0, 'mail', 2, 2, 25, 2), (0, 50, 2, 0, 0, 'mail', 2, 2, 25, 3);
      INSERT INTO qel.lease_claim_closures (claim_slot, job_id, run_lease, outcome)
      VALUES (0, 50, 1, 'cancelled'), (0, 50, 2, 'cancelled')$$,
    'two attempts of one job keep separate attempt-state, claim and closure rows');
SELECT is((SELECT count(DISTINCT receipt_id) FROM qel.lease_claims WHERE job_id = 50), 3::bigint,
          'claims in different slots take distinct receipt ids from the one sequence');

-- terminal_jobs, done_entries branch.
INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, max_attempts, lane_seq,
                               run_at, attempted_at, created_at, unique_key, unique_states, payload)
VALUES (5, 2, 60, 'send', 'mail', '{"to": "a"}', 2, 7, 10, '2030-01-01Z', '2030-01-01 00:01Z', '2029-12-31Z',
        '\x01', '00010000', '{"tags": ["x"]}');
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, state, priority, attempt, run_lease,
                              lane_seq, finalized_at)
VALUES (5, 2, 60, 'send', 'mail', 'failed', 2, 1, 1, 10, '2030-01-01 00:02Z'),
       (5, 2, 61, 'send', 'mail', 'cancelled', 2, 0, 0, -1, '2030-01-01 00:03Z');
SELECT results_eq(
    $$SELECT job_id, state, args, max_attempts, run_at, attempted_at, created_at, unique_key, unique_states, payload
      FROM qel.terminal_jobs WHERE job_id = 60$$,
    $$VALUES (60::bigint, 'failed'::qel.job_state, '{"to": "a"}'::jsonb, 7::smallint, '2030-01-01Z'::timestamptz,
              '2030-01-01 00:01Z'::timestamptz, '2029-12-31Z'::timestamptz, '\x01'::bytea, '00010000', '{"tags": ["x"]}'::jsonb)$$,
    'a narrow terminal row reads its wide columns from its ready row');
SELECT results_eq(
    $$SELECT args, max_attempts, run_at, created_at, payload FROM qel.terminal_jobs WHERE job_id = 61$$,
    $$VALUES ('{}'::jsonb, 25::smallint, '2030-01-01 00:03Z'::timestamptz, '2030-01-01 00:03Z'::timestamptz, '{}'::jsonb)$$,
    'without a ready row it reads the defaults and its finalization time');
UPDATE qel.done_entries SET args = '{"own": true}', max_attempts = 3 WHERE job_id = 60;
SELECT results_eq($$SELECT args, max_attempts FROM qel.terminal_jobs WHERE job_id = 60$$,
                  $$VALUES ('{"own": true}'::jsonb, 3::smallint)$$,
                  'a terminal row''s own wide columns win');

-- terminal_jobs, completion-batch branch: items 70 and 71 have ready rows,
-- 72 has none; 71 is tombstoned.
INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, run_at, created_at)
VALUES (6, 4, 70, 'send', 'mail', 2, 1, '2030-02-01Z', '2030-01-31Z'),
       (6, 4, 71, 'send', 'mail', 2, 2, '2030-02-01Z', '2030-01-31Z');
INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority, completed_count,
                                            job_ids, run_leases, lane_seqs, attempts, attempted_ats, finalized_at)
VALUES (6, 4, 1, 'mail', 2, 3, '{70,71,72}', '{1,1,1}', '{1,2,3}', '{1,1,1}',
        ARRAY['2030-02-01 00:01Z', '2030-02-01 00:02Z', '2030-02-01 00:03Z']::timestamptz[], '2030-02-01 00:05Z');
INSERT INTO qel.receipt_completion_tombstones (ready_slot, ready_generation, job_id, run_lease, queue, priority, lane_seq)
VALUES (6, 4, 71, 1, 'mail', 2, 2);
SELECT results_eq(
    $$SELECT ready_slot, ready_generation, job_id, kind, state, attempt, run_lease, lane_seq, run_at, attempted_at,
             finalized_at, created_at, payload
      FROM qel.terminal_jobs WHERE job_id IN (70, 71, 72)$$,
    $$VALUES (6, 4::bigint, 70::bigint, 'send', 'completed'::qel.job_state, 1::smallint, 1::bigint, 1::bigint,
              '2030-02-01Z'::timestamptz, '2030-02-01 00:01Z'::timestamptz, '2030-02-01 00:05Z'::timestamptz,
              '2030-01-31Z'::timestamptz, '{}'::jsonb)$$,
    'a completion item reads as a completed job; a tombstoned one and one without ready row do not appear');
-- A job that aged while it waited ends with a better priority than its
-- lane's; both branches still find its ready row. Lane 5 of priority 4 and
-- lane 5 of priority 1 both exist, so only the job id tells them apart.
INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, lane_seq, run_at,
                               created_at)
VALUES (7, 1, 80, 'send', 'mail', '{"aged": true}', 4, 5, '2030-03-01Z', '2030-03-01Z'),
       (7, 1, 81, 'send', 'mail', '{"other": true}', 1, 5, '2030-03-01Z', '2030-03-01Z'),
       (7, 1, 82, 'send', 'mail', '{"aged": "completed"}', 4, 6, '2030-03-01Z', '2030-03-01Z');
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, state, priority, attempt, run_lease,
                              lane_seq, finalized_at)
VALUES (7, 1, 80, 'send', 'mail', 'failed', 1, 1, 1, 5, '2030-03-01 00:01Z');
INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority, completed_count,
                                            job_ids, run_leases, lane_seqs, attempts, attempted_ats, finalized_at)
VALUES (7, 1, 1, 'mail', 1, 1, '{82}', '{1}', '{6}', '{1}', ARRAY['2030-03-01 00:01Z']::timestamptz[],
        '2030-03-01 00:02Z');
SELECT results_eq($$SELECT args FROM qel.terminal_jobs WHERE job_id = 80$$,
                  $$VALUES ('{"aged": true}'::jsonb)$$,
                  'an aged terminal row reads the args of its own ready row');
SELECT results_eq($$SELECT args FROM qel.terminal_jobs WHERE job_id = 82$$,
                  $$VALUES ('{"aged": "completed"}'::jsonb)$$,
                  'an aged completion item still appears with its args');
SELECT * FROM finish();
ROLLBACK;
